// The boot test's checker: a static program that the guest's service
// manager runs as units of the test, beside the example units installed as
// a user would. Each stage acts as a user or an application would (systemctl
// start, stop, status, power-off) and judges what happened from the
// kernel's trace (smbus writes, signals, process exits, from power-on) and
// the chip's registers read back through i2c-dev. Every line for the host
// starts with "boot: "; the power-off stage, the last, ends with
// "boot: summary: ...". What the tool must write comes from tests/expected.h;
// which words the units run, from the units as the manager loaded them.
//
// Stages, by scenario (led_boot.scenario= on the kernel command line):
//   commands: effect at boot, stop, stop again, start again, ready,
//             ready again, verify, power-off
//   in-boot:  early effect (as the application the ready unit waits for),
//             ready in boot, verify, power-off
#include "expected.h"
#include "proc.h"
#include "vm/guest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using guest::format;
using guest::now;
using guest::read_file;
using guest::registers;

constexpr const char *effect_unit = "led-boot.service";
constexpr const char *ready_unit = "led-ready.service";
constexpr const char *trace_file = "/sys/kernel/tracing/trace";
constexpr const char *state_dir = "/run/led-boot-check";
constexpr int chip = board::chip_address;
constexpr int channels = board::channels_per_colour;
// A gap between two groups of an effect may exceed its pause by this much:
// the guest is emulated and boots beside the effect. Only a stalled effect
// goes past it.
constexpr double gap_slack = 2.0;
// Bounds of the waits for an effect's groups and for a command; a broken
// unit fails the stage at once instead (the effect gone, the unit inactive).
constexpr double group_wait_slack = 30;
constexpr int command_timeout = 120;

struct stage_name {
    const char *scenario;
    const char *stages[10];
};
constexpr stage_name expected_stages[] = {
    {"commands",
     {"effect at boot", "stop", "stop again", "start again", "ready", "ready again", "verify",
      "start for power-off", "power-off"}},
    {"in-boot", {"early effect", "ready in boot", "verify", "start for power-off", "power-off"}},
};

int console = -1;

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// One write per report, so that the manager's own console lines do not cut
// into it; every line of it starts with the prefix.
void say(const std::string &text)
{
    std::string line = "boot: ";
    for (char c : trimmed(text))
        line += c == '\n' ? std::string("\nboot:     ") : std::string(1, c);
    line += "\n";
    if (console < 0)
        console = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (console >= 0 && write(console, line.data(), line.size()) < 0)
        console = -1;
}

bool append_file(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = s.find_first_not_of(" \n", at)) != std::string::npos) {
        const size_t end = s.find_first_of(" \n", at);
        out.push_back(s.substr(at, end - at));
        at = end;
    }
    return out;
}

struct command_result {
    int status; // exit status, or -1 when it did not end in time
    std::string out;
};

// Runs a command with standard output and error on one pipe, and kills it
// (by its pid) if it has not ended within the bound.
command_result run(const std::vector<std::string> &argv, int timeout = command_timeout)
{
    command_result res{-1, ""};
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return res;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    const double deadline = now() + timeout;
    pollfd p{out[0], POLLIN, 0};
    for (;;) {
        const double left = deadline - now();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        res.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        res.out += format("[killed after %d s]", timeout);
        return res;
    }
    waitpid(pid, &status, 0);
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

std::string property(const char *unit, const char *name)
{
    return trimmed(run({"systemctl", "show", "-p", name, "--value", unit}).out);
}

double monotonic_property(const char *unit, const char *name)
{
    return strtod(property(unit, name).c_str(), nullptr) / 1e6;
}

// The words a unit's ExecStart= runs, as the manager loaded them:
// "{ path=led ; argv[]=led g breathe ; ... }".
std::vector<std::string> exec_start(const char *unit)
{
    const std::string line = property(unit, "ExecStart");
    const size_t at = line.find("argv[]=");
    if (at == std::string::npos)
        return {};
    const size_t end = line.find(" ;", at);
    return words(line.substr(at + 7, end == std::string::npos ? end : end - at - 7));
}

// One traced event: a write-byte-data transaction (with its result), a
// signal sent, or a process that ended.
struct event {
    enum kind_t { write, signal, exit } kind;
    int pid; // the process that wrote, sent the signal, or ended
    double time;
    int reg, value, result; // write
    int sig, target;        // signal
    bool to_led;            // signal: the target is a process named led
};

// The writes to the chip, the signals and the process ends the kernel has
// traced since `from`.
std::vector<event> read_trace(double from)
{
    std::vector<event> found;
    for (const guest::trace_event &t : guest::read_trace_events(trace_file)) {
        if (t.time < from)
            continue;
        switch (t.kind) {
        case guest::trace_event::smbus_write:
            if (t.addr == chip && t.value >= 0)
                found.push_back({event::write, t.pid, t.time, t.reg, t.value, 1, 0, 0, false});
            break;
        case guest::trace_event::smbus_result:
            // The result belongs to the last open write of the same process.
            for (auto it = found.rbegin(); it != found.rend(); ++it)
                if (it->kind == event::write && it->pid == t.pid && it->result == 1) {
                    it->result = t.result;
                    break;
                }
            break;
        case guest::trace_event::signal:
            found.push_back(
                {event::signal, t.pid, t.time, 0, 0, 0, t.sig, t.target, t.comm == "led"});
            break;
        case guest::trace_event::process_exit:
            if (t.target == t.pid)
                found.push_back({event::exit, t.pid, t.time, 0, 0, 0, 0, 0, false});
            break;
        default:
            break;
        }
    }
    return found;
}

std::vector<event> writes_of(const std::vector<event> &events)
{
    std::vector<event> out;
    for (const event &e : events)
        if (e.kind == event::write)
            out.push_back(e);
    return out;
}

std::string describe(const event &e)
{
    return format("pid %d reg 0x%02x <- 0x%02x res %d at %.3f", e.pid, e.reg, e.value, e.result,
                  e.time);
}

// What a stage found wrong; empty when it passed.
using faults = std::vector<std::string>;

// The effect and the ready command as the units run them.
struct words_of_units {
    const board::colour *colour;
    const board::state *effect;
    const board::colour *ready_colour;
    const board::state *ready;
    std::string effect_cmdline; // as systemctl status lists the effect
};

bool load_units(words_of_units *u, faults *f)
{
    const std::vector<std::string> e = exec_start(effect_unit);
    const std::vector<std::string> r = exec_start(ready_unit);
    if (e.size() != 3 || r.size() != 3) {
        f->push_back(format("ExecStart= of %s and %s: %zu and %zu words, expected led COLOUR "
                            "STATE",
                            effect_unit, ready_unit, e.size(), r.size()));
        return false;
    }
    u->colour = board::colour_by_word(e[1].c_str());
    u->effect = board::state_by_word(e[2].c_str());
    u->ready_colour = board::colour_by_word(r[1].c_str());
    u->ready = board::state_by_word(r[2].c_str());
    u->effect_cmdline = e[0] + " " + e[1] + " " + e[2];
    if (!u->colour || !u->effect || !u->effect->detaches || !u->ready_colour || !u->ready ||
        u->ready->detaches) {
        f->push_back(format("%s runs \"%s\", %s \"%s %s\": expected an effect and a steady "
                            "state",
                            effect_unit, u->effect_cmdline.c_str(), ready_unit, r[1].c_str(),
                            r[2].c_str()));
        return false;
    }
    return true;
}

// Compares writes [from, from + want.size()) with the expected ones, all by
// one process; returns that process, or 0.
int check_sequence(const std::vector<event> &w, size_t from,
                   const std::vector<board::reg_write> &want, const char *what, faults *f)
{
    if (w.size() < from + want.size()) {
        f->push_back(
            format("%s: %zu writes traced, %zu expected", what, w.size() - from, want.size()));
        return 0;
    }
    const int pid = w[from].pid;
    for (size_t i = 0; i < want.size(); ++i) {
        const event &e = w[from + i];
        if (e.pid != pid || e.reg != want[i].reg || e.value != want[i].value || e.result != 0) {
            f->push_back(format("%s, write %zu: %s, expected pid %d reg 0x%02x <- 0x%02x res 0",
                                what, i + 1, describe(e).c_str(), pid, want[i].reg, want[i].value));
            return 0;
        }
    }
    return pid;
}

template <size_t n>
std::vector<board::reg_write> as_vector(const std::array<board::reg_write, n> &a)
{
    return {a.begin(), a.end()};
}

// An effect's writes from `from`: the prelude, then groups of the colour's
// channels with the effect's levels from the start of its cycle, a pause
// between groups. A last group may be cut short by the end of the process.
struct effect_run {
    int pid;
    size_t groups;   // complete groups
    double first;    // time of its first write
    double shortest; // gaps between groups
    double longest;
};

effect_run check_effect(const std::vector<event> &w, size_t from, const words_of_units &u,
                        faults *f)
{
    effect_run r{0, 0, 0, 1e9, 0};
    r.pid = check_sequence(w, from, as_vector(board::prelude(*u.colour)), "effect prelude", f);
    if (!r.pid)
        return r;
    r.first = w[from].time;
    const double pause = board::effect_pause_us(u.effect->kind) / 1e6;
    for (size_t i = from + board::prelude_writes; i < w.size() && w[i].pid == r.pid; ++i) {
        const size_t n = i - from - board::prelude_writes;
        const size_t group = n / channels;
        const int reg = u.colour->channels[n % channels];
        const int level = board::effect_level(u.effect->kind, group);
        if (w[i].reg != reg || w[i].value != level || w[i].result != 0) {
            f->push_back(format("effect group %zu, write %zu: %s, expected reg 0x%02x <- 0x%02x",
                                group + 1, n % channels + 1, describe(w[i]).c_str(), reg, level));
            break;
        }
        if (n % channels == 0 && group > 0) {
            const double gap = w[i].time - w[i - 1].time;
            r.shortest = std::min(r.shortest, gap);
            r.longest = std::max(r.longest, gap);
            if (gap < pause || gap > pause + gap_slack)
                f->push_back(format("effect: gap before group %zu %.3f s, expected %.3f..%.3f s",
                                    group + 1, gap, pause, pause + gap_slack));
        }
        if (n % channels == channels - 1)
            r.groups = group + 1;
    }
    return r;
}

bool alive(int pid)
{
    const auto st = ledproc::stat_of(pid);
    return st && !st->ended();
}

std::string status_of(const char *unit, int lines = 0)
{
    return run({"systemctl", "status", "--no-pager", format("--lines=%d", lines), unit}).out;
}

void expect_in_status(const char *unit, const std::string &status, const std::string &text,
                      faults *f)
{
    if (status.find(text) == std::string::npos)
        f->push_back(format("systemctl status %s does not show \"%s\":\n%s", unit, text.c_str(),
                            status.c_str()));
}

// The unit's effect as it runs: the unit active (exited) with the effect as
// the one process of its control group, writing its prelude and at least
// `min_groups` groups. Waits for them, but fails at once if the unit is not
// active or the effect has ended.
effect_run watch_effect(double since, size_t min_groups, const words_of_units &u, faults *f)
{
    effect_run r{0, 0, 0, 0, 0};
    const std::string active = property(effect_unit, "ActiveState");
    const std::string sub = property(effect_unit, "SubState");
    if (active != "active" || sub != "exited") {
        // What became of the effect, for the report.
        std::string seen;
        for (const event &e : read_trace(since))
            if (e.kind == event::signal && e.to_led)
                seen += format(", then signal %d from pid %d to pid %d", e.sig, e.pid, e.target);
        f->push_back(format("%s is %s (%s), expected active (exited); traced: %zu writes%s",
                            effect_unit, active.c_str(), sub.c_str(),
                            writes_of(read_trace(since)).size(), seen.c_str()));
        return r;
    }
    const std::string group = property(effect_unit, "ControlGroup");
    const std::vector<std::string> procs =
        words(read_file("/sys/fs/cgroup" + group + "/cgroup.procs"));
    if (procs.size() != 1) {
        f->push_back(
            format("%zu processes in %s, expected the effect alone", procs.size(), group.c_str()));
        return r;
    }
    const int pid = atoi(procs[0].c_str());
    const double pause = board::effect_pause_us(u.effect->kind) / 1e6;
    const double deadline = now() + static_cast<double>(min_groups) * pause + group_wait_slack;
    for (;;) {
        const std::vector<event> w = writes_of(read_trace(since));
        faults found;
        r = check_effect(w, 0, u, &found);
        if (!found.empty() || r.groups >= min_groups) {
            f->insert(f->end(), found.begin(), found.end());
            break;
        }
        if (!alive(pid) || now() > deadline) {
            f->push_back(format("the effect (pid %d) %s after %zu groups, %zu expected", pid,
                                alive(pid) ? "stalled" : "ended", r.groups, min_groups));
            return r;
        }
        usleep(200000);
    }
    if (r.pid && r.pid != pid)
        f->push_back(
            format("pid %d wrote the effect, but %s holds pid %d", r.pid, group.c_str(), pid));
    const std::string status = status_of(effect_unit);
    expect_in_status(effect_unit, status, "Active: active (exited)", f);
    expect_in_status(effect_unit, status, format("%d %s", pid, u.effect_cmdline.c_str()), f);
    say(format("  effect pid %d: first write %.2f s after power-on, %zu groups, gaps "
               "%.3f..%.3f s",
               r.pid, r.first, r.groups, r.shortest, r.longest));
    return r;
}

// After `since`: the manager (pid 1) ended the effect with SIGTERM, not
// SIGKILL, the effect wrote nothing after it ended, and then the writes
// `after` followed, each sequence by one process, and nothing more.
void check_stopped(const std::vector<event> &events, int effect_pid,
                   const std::vector<std::vector<board::reg_write>> &after, faults *f)
{
    double term = -1, ended = -1;
    for (const event &e : events) {
        if (e.kind == event::signal && e.target == effect_pid && term < 0) {
            if (e.sig != SIGTERM || e.pid != 1)
                f->push_back(format("first signal to the effect: %d from pid %d, expected "
                                    "SIGTERM from the manager",
                                    e.sig, e.pid));
            term = e.time;
        }
        if (e.kind == event::signal && e.target == effect_pid && e.sig == SIGKILL)
            f->push_back("the effect got SIGKILL");
        if (e.kind == event::exit && e.pid == effect_pid && ended < 0)
            ended = e.time;
    }
    if (term < 0 || ended < term) {
        f->push_back(format("the effect (pid %d) was not ended by a signal (signal at %.3f, "
                            "end at %.3f)",
                            effect_pid, term, ended));
        return;
    }
    const std::vector<event> w = writes_of(events);
    size_t i = 0;
    while (i < w.size() && w[i].pid == effect_pid)
        ++i;
    if (i < w.size() && w[i].time < ended)
        f->push_back("written while the effect still ran: " + describe(w[i]));
    std::vector<int> seen;
    for (const std::vector<board::reg_write> &want : after) {
        const int pid = check_sequence(w, i, want, "after the effect", f);
        if (!pid)
            return;
        seen.push_back(pid);
        i += want.size();
    }
    for (size_t j = 1; j < seen.size(); ++j)
        if (seen[j] == seen[j - 1])
            f->push_back("one process wrote both the off and the on sequence");
    if (i < w.size())
        f->push_back(format("%zu more writes, first %s", w.size() - i, describe(w[i]).c_str()));
}

// Every register as the given steady command leaves it.
void check_registers(const board::colour &c, int level, faults *f)
{
    const registers regs = guest::read_registers_smbus("/dev/i2c-0");
    if (!regs.valid) {
        f->push_back("registers cannot be read back");
        return;
    }
    registers want{true, {}};
    for (const board::reg_write &w : board::steady(c, level))
        want.value[w.reg] = w.value;
    std::string line;
    for (int reg = 0; reg < board::register_count; ++reg) {
        line += format(" %x", regs.value[reg]);
        if (regs.value[reg] != want.value[reg])
            f->push_back(format("register 0x%02x reads 0x%02x, expected 0x%02x", reg,
                                regs.value[reg], want.value[reg]));
    }
    say("  registers 00..13:" + line);
}

void save(const char *name, const std::string &value)
{
    mkdir(state_dir, 0755);
    const std::string path = std::string(state_dir) + "/" + name;
    unlink(path.c_str());
    append_file(path, value + "\n");
}

std::string load(const char *name)
{
    return trimmed(read_file(std::string(state_dir) + "/" + name));
}

bool report(const char *stage, const faults &f, double started)
{
    say(format("%s %s (%.1f s)", f.empty() ? "PASS" : "FAIL", stage, now() - started));
    for (const std::string &line : f)
        say("  " + line);
    mkdir(state_dir, 0755);
    append_file(std::string(state_dir) + "/results",
                format("%s %s\n", f.empty() ? "PASS" : "FAIL", stage));
    return f.empty();
}

// Power-off, as `systemctl poweroff` asks for it, without its D-Bus calls
// (the guest has no bus); the power-off stage judges it.
void power_off()
{
    save("power-off-at", format("%.6f", now()));
    run({"systemctl", "start", "--no-block", "--job-mode=replace-irreversibly", "poweroff.target"});
}

// The steady sequences: the off that ends a stop, the ready command's on.
std::vector<board::reg_write> steady_off(const words_of_units &u)
{
    return as_vector(board::steady(*u.colour, board::level_dark));
}
std::vector<board::reg_write> ready_on(const words_of_units &u)
{
    return as_vector(board::steady(*u.ready_colour, board::effect_level(u.ready->kind, 0)));
}

bool systemctl(const char *verb, const char *unit, faults *f)
{
    const command_result r = run({"systemctl", verb, unit});
    if (r.status != 0)
        f->push_back(format("systemctl %s %s: status %d %s", verb, unit, r.status, r.out.c_str()));
    return r.status == 0;
}

// The effect at boot: how many groups it must show, and when it started.
bool stage_effect_at_boot(const char *stage, bool early, const words_of_units &u)
{
    const double started = now();
    faults f;
    const effect_run r = watch_effect(0, 10, u, &f);
    // Ordered after the module that makes the node, and, early, before the
    // basic system (sysinit.target); otherwise after it (basic.target).
    const double start = monotonic_property(effect_unit, "ExecMainStartTimestampMonotonic");
    const double modules =
        monotonic_property("systemd-modules-load.service", "ActiveEnterTimestampMonotonic");
    const char *target = early ? "sysinit.target" : "basic.target";
    const double reached = monotonic_property(target, "ActiveEnterTimestampMonotonic");
    if (start < modules || (early ? start > reached : start < reached))
        f.push_back(format("%s started at %.3f s: modules loaded at %.3f s, %s reached at %.3f s",
                           effect_unit, start, modules, target, reached));
    else
        say(format("  %s started at %.2f s, %s %s at %.2f s", effect_unit, start,
                   early ? "before" : "after", target, reached));
    if (early)
        expect_in_status(effect_unit, status_of(effect_unit), "early.conf", &f);
    save("effect-pid", format("%d", r.pid));
    return report(stage, f, started);
}

// `systemctl stop`: SIGTERM, the colour darkened, the unit inactive (dead).
bool stage_stop(const words_of_units &u)
{
    const double started = now();
    faults f;
    const int pid = atoi(load("effect-pid").c_str());
    if (systemctl("stop", effect_unit, &f))
        check_stopped(read_trace(started), pid, {steady_off(u)}, &f);
    check_registers(*u.colour, board::level_dark, &f);
    expect_in_status(effect_unit, status_of(effect_unit), "Active: inactive (dead)", &f);
    return report("stop", f, started);
}

// A second stop: nothing written, nothing signalled, still inactive.
bool stage_stop_again(const words_of_units &u)
{
    const double started = now();
    faults f;
    if (systemctl("stop", effect_unit, &f))
        for (const event &e : read_trace(started))
            if (e.kind == event::write || (e.kind == event::signal && e.to_led))
                f.push_back(format("after a second stop: %s", e.kind == event::write
                                                                  ? describe(e).c_str()
                                                                  : "a signal to led"));
    check_registers(*u.colour, board::level_dark, &f);
    expect_in_status(effect_unit, status_of(effect_unit), "Active: inactive (dead)", &f);
    return report("stop again", f, started);
}

// `systemctl start` of the effect: it runs again from the start of its cycle.
bool stage_start(const char *stage, const words_of_units &u)
{
    const double started = now();
    faults f;
    if (systemctl("start", effect_unit, &f)) {
        const effect_run r = watch_effect(started, 3, u, &f);
        save("effect-pid", format("%d", r.pid));
    }
    return report(stage, f, started);
}

// What the ready unit leaves: the colour lit, the effect's unit inactive,
// the ready unit a finished one-shot (as the docs give their statuses).
void check_ready_result(const words_of_units &u, faults *f)
{
    check_registers(*u.ready_colour, board::effect_level(u.ready->kind, 0), f);
    expect_in_status(effect_unit, status_of(effect_unit), "Active: inactive (dead)", f);
    const std::string ready = status_of(ready_unit, 10);
    expect_in_status(ready_unit, ready, "Active: inactive (dead)", f);
    expect_in_status(ready_unit, ready, std::string("Finished ") + ready_unit, f);
}

// The ready unit while the effect runs, started by `systemctl start` or in
// the boot transaction after the application: SIGTERM, off, then steady.
bool stage_ready(const char *stage, bool in_boot, const words_of_units &u)
{
    const double started = now();
    faults f;
    const int pid = atoi(load("effect-pid").c_str());
    double since = started;
    if (in_boot)
        since = strtod(load("ready-at").c_str(), nullptr);
    else if (!systemctl("start", ready_unit, &f))
        since = 0;
    if (pid <= 0 || since <= 0)
        f.push_back("no running effect, or the ready unit was not started");
    else
        check_stopped(read_trace(since), pid, {steady_off(u), ready_on(u)}, &f);
    check_ready_result(u, &f);
    return report(stage, f, started);
}

// A second start of the ready unit sets the colour again, nothing else.
bool stage_ready_again(const words_of_units &u)
{
    const double started = now();
    faults f;
    if (systemctl("start", ready_unit, &f)) {
        const std::vector<event> events = read_trace(started);
        const std::vector<event> w = writes_of(events);
        const std::vector<board::reg_write> want = ready_on(u);
        check_sequence(w, 0, want, "second ready", &f);
        if (w.size() > want.size())
            f.push_back(format("%zu writes, %zu expected", w.size(), want.size()));
        for (const event &e : events)
            if (e.kind == event::signal && e.to_led)
                f.push_back(format("signal %d to led (pid %d)", e.sig, e.target));
    }
    check_ready_result(u, &f);
    return report("ready again", f, started);
}

// Every example unit as installed passes the manager's own check. The
// guest has no man(1), so the Documentation= pages are not looked up.
bool stage_verify()
{
    const double started = now();
    faults f;
    const command_result r =
        run({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/led-boot.service",
             "/etc/systemd/system/led-ready.service"});
    if (r.status != 0 || !r.out.empty())
        f.push_back(format("systemd-analyze verify: status %d: %s", r.status, r.out.c_str()));
    return report("verify", f, started);
}

// At power-off, after the manager stopped the effect's unit: SIGTERM, the
// colour darkened, no SIGKILL. Then the summary of every stage.
bool stage_power_off(const char *scenario, const words_of_units &u)
{
    const double started = now();
    faults f;
    std::string results = read_file(std::string(state_dir) + "/results");
    const int pid = atoi(load("effect-pid").c_str());
    const double since = strtod(load("power-off-at").c_str(), nullptr);
    if (results.find("FAIL") != std::string::npos) {
        say("power-off not judged: an earlier stage failed");
    } else {
        if (pid <= 0 || since <= 0)
            f.push_back("power-off was not asked for by the test, or no effect ran");
        else
            check_stopped(read_trace(since), pid, {steady_off(u)}, &f);
        check_registers(*u.colour, board::level_dark, &f);
        report("power-off", f, started);
        results = read_file(std::string(state_dir) + "/results");
    }

    std::string missing;
    for (const stage_name &s : expected_stages)
        if (strcmp(s.scenario, scenario) == 0)
            for (const char *name : s.stages)
                if (name && results.find(std::string("PASS ") + name + "\n") == std::string::npos)
                    missing += missing.empty() ? name : std::string(", ") + name;
    if (missing.empty() && results.find("FAIL") == std::string::npos)
        say("summary: PASS");
    else
        say(format("summary: FAIL (not passed: %s)", missing.c_str()));
    return missing.empty();
}

std::string scenario_of_boot()
{
    for (const std::string &w : words(read_file("/proc/cmdline")))
        if (w.rfind("led_boot.scenario=", 0) == 0)
            return w.substr(18);
    return "";
}

} // namespace

// Usage: led-boot-check user|application|power-off. "user" runs the
// scenario's stages once the boot is over.
int main(int argc, char **argv)
{
    const std::string stage = argc == 2 ? argv[1] : "";
    const std::string scenario = scenario_of_boot();
    faults f;
    words_of_units u{};
    if (!load_units(&u, &f)) {
        report(stage.c_str(), f, now());
        if (stage != "power-off")
            power_off();
        return 1;
    }
    if (stage == "power-off")
        return stage_power_off(scenario.c_str(), u) ? 0 : 1;
    if (stage == "application") {
        // The application the ready unit waits for: the effect must run
        // from early in the boot; the application is then ready.
        const bool ok = stage_effect_at_boot("early effect", true, u);
        save("ready-at", format("%.6f", now()));
        if (!ok)
            power_off();
        return ok ? 0 : 1;
    }
    // The rest runs once the boot is over, as a user would.
    const command_result boot = run({"systemctl", "is-system-running", "--wait"});
    say("system " + trimmed(boot.out));
    bool ok = true;
    if (stage == "user" && scenario == "commands") {
        ok = stage_effect_at_boot("effect at boot", false, u) && stage_stop(u) &&
             stage_stop_again(u) && stage_start("start again", u) &&
             stage_ready("ready", false, u) && stage_ready_again(u) && stage_verify();
    } else if (stage == "user" && scenario == "in-boot") {
        ok = stage_ready("ready in boot", true, u) && stage_verify();
    } else {
        say("unknown stage " + stage + " of scenario " + scenario);
        ok = false;
    }
    // The power-off stage needs a running effect to see the manager stop it.
    if (ok)
        ok = stage_start("start for power-off", u);
    power_off();
    return ok ? 0 : 1;
}
