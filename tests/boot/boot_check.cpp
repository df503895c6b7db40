// The boot test's checker: a static program that the guest's service
// manager runs as units of the test, beside the example units set up as a
// user would. Each stage acts as a user, an application or a board
// integrator would (systemctl start, stop, status, power-off; dpkg, useradd,
// the README's commands) and judges what happened from the kernel's trace
// (smbus writes, signals, process exits, from power-on), the chip's
// registers read back through i2c-dev, the nodes as udev left them and what
// the service manager and dpkg say. Every line for the host starts with
// "boot: "; a scenario ends with "boot: summary: ...". What the tool must
// write comes from tests/expected.h; which words the units run, from the
// units as the manager loaded them.
//
// Stages, by scenario (led_boot.scenario= on the kernel command line):
//   commands:     effect at boot, stop, stop again, start again, ready,
//                 ready again, verify, security, power-off
//   in-boot:      early effect (as the application the ready unit waits
//                 for), ready in boot, verify, power-off
//   install:      before install, dpkg -i, i2c group, udev rule, users,
//                 enable, unknown word, disable, verify, security
//   next-boot:    effect at boot, ready, remove (the effect running)
//   removed:      no unit at boot, purge
//   late-adapter: late adapter
//   no-chip:      no chip
//   no-adapter:   no adapter
//   preview:      preview install, outside before, previews, ways out,
//                 outside after, the chip and the machine
#include "expected.h"
#include "proc.h"
#include "test_spawn.h"
#include "vm/guest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <climits>

#include <fcntl.h>
#include <ftw.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using guest::format;
using guest::read_file;
using guest::registers;
using ledclock::now;

constexpr const char *effect_unit = "led-boot.service";
constexpr const char *ready_unit = "led-ready.service";
// The device unit of /dev/i2c-0, which udev makes from the package's rule.
constexpr const char *node_unit = "dev-i2c\\x2d0.device";
constexpr const char *trace_file = "/sys/kernel/tracing/trace";
constexpr const char *state_dir = "/run/led-boot-check";
constexpr int chip = board::chip_address;
constexpr int channels = expected::channels_per_colour;
// A gap between two groups of an effect may exceed its pause by this much:
// the guest is emulated and boots beside the effect. Only a stalled effect
// goes past it.
constexpr double gap_slack = 2.0;
// Bounds of the waits for an effect's groups and for a command; a broken
// unit fails the stage at once instead (the effect gone, the unit inactive).
constexpr double group_wait_slack = 30;
// How often a wait reads the trace, or asks the manager, again.
constexpr double trace_nap_s = 0.2;
constexpr double manager_nap_s = 0.1;
constexpr int command_timeout = 120;

struct stage_name {
    const char *scenario;
    const char *stages[12];
};
constexpr stage_name expected_stages[] = {
    {"commands",
     {"effect at boot", "stop", "stop again", "start again", "ready", "ready again", "verify",
      "security", "start for power-off", "power-off"}},
    {"in-boot", {"early effect", "ready in boot", "verify", "start for power-off", "power-off"}},
    {"install",
     {"before install", "dpkg -i", "i2c group", "udev rule", "users", "enable", "unknown word",
      "disable", "verify", "security"}},
    {"next-boot", {"effect at boot", "ready", "remove"}},
    {"removed", {"no unit at boot", "purge"}},
    {"late-adapter", {"late adapter"}},
    {"no-chip", {"no chip"}},
    {"no-adapter", {"no adapter"}},
    {"preview",
     {"preview install", "outside before", "previews", "ways out", "outside after",
      "the chip and the machine"}},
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

// Runs a command (looked up on PATH) with standard output and error on one
// pipe, and kills it if it has not ended within the bound.
command_result run(const std::vector<std::string> &argv, int timeout = command_timeout)
{
    ledproc::command c;
    c.argv = argv;
    c.search = true;
    c.streams = ledproc::output::together;
    const double limit = timeout;
    ledproc::outcome o = ledproc::run(c, {.silence_s = limit, .end_s = limit, .total_s = limit});
    if (o.complete && o.in_time)
        return {o.status, o.out};
    return {-1, o.out + format("[killed after %d s]", timeout)};
}

// A property of a unit, or of the manager itself for an empty unit name.
std::string property(const char *unit, const char *name)
{
    std::vector<std::string> argv{"systemctl", "show", "-p", name, "--value"};
    if (*unit)
        argv.push_back(unit);
    return trimmed(run(argv).out);
}

double monotonic_property(const char *unit, const char *name)
{
    return strtod(property(unit, name).c_str(), nullptr) / 1e6;
}

// A unit's environment as its commands get it: its Environment= settings,
// then the NAME=value lines of its EnvironmentFile= (the manager shows
// "/etc/default/led (ignore_errors=yes)"), each one a later one overrides.
std::vector<std::pair<std::string, std::string>> environment_of(const char *unit)
{
    std::vector<std::pair<std::string, std::string>> env;
    const auto set = [&](const std::string &assignment) {
        const size_t eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0)
            return;
        const std::string name = assignment.substr(0, eq);
        std::erase_if(env, [&](const auto &e) { return e.first == name; });
        env.emplace_back(name, assignment.substr(eq + 1));
    };
    for (const std::string &a : words(property(unit, "Environment")))
        set(a);
    const std::vector<std::string> files = words(property(unit, "EnvironmentFiles"));
    if (!files.empty()) {
        const std::string text = read_file(files[0]);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = trimmed(text.substr(at, end - at));
            if (!line.empty() && line[0] != '#')
                set(line);
            at = end + 1;
        }
    }
    return env;
}

// The words the first command of a unit's ExecStart= (or another Exec
// setting) runs, as the manager loaded them ("{ path=... ; argv[]=led-unit
// $LED_COLOUR $LED_EFFECT ; ... }"), with each $NAME as the manager splits
// it: the words of its value.
std::vector<std::string> exec_words(const char *unit, const char *setting = "ExecStart")
{
    const std::string line = property(unit, setting);
    const size_t at = line.find("argv[]=");
    if (at == std::string::npos)
        return {};
    const size_t end = line.find(" ;", at);
    const auto env = environment_of(unit);
    std::vector<std::string> out;
    for (const std::string &w :
         words(line.substr(at + 7, end == std::string::npos ? end : end - at - 7))) {
        if (w.empty() || w[0] != '$') {
            out.push_back(w);
            continue;
        }
        std::string name = w.substr(1);
        if (name.size() > 2 && name.front() == '{' && name.back() == '}')
            name = name.substr(1, name.size() - 2);
        for (const auto &[n, value] : env)
            if (n == name)
                for (const std::string &v : words(value))
                    out.push_back(v);
    }
    return out;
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
                found.push_back({event::write, t.pid, t.time, t.reg, t.value, guest::result_pending,
                                 0, 0, false});
            break;
        case guest::trace_event::smbus_result:
            guest::settle_result(found, t.pid, t.result);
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

// The effect and the ready command as the units run them, and the steady
// command that checks the chip before the effect, if the unit has one.
struct words_of_units {
    const expected::colour *colour;
    const expected::state *effect;
    const expected::colour *ready_colour;
    const expected::state *ready;
    std::string effect_cmdline; // as systemctl status lists the effect
    const expected::colour *check_colour;
    const expected::state *check;
};

bool load_units(words_of_units *u, faults *f)
{
    const std::vector<std::string> e = exec_words(effect_unit);
    const std::vector<std::string> r = exec_words(ready_unit);
    const std::vector<std::string> c = exec_words(effect_unit, "ExecStartPre");
    if (e.size() != 3 || r.size() != 3) {
        f->push_back(format("ExecStart= of %s and %s: %zu and %zu words, expected led COLOUR "
                            "STATE",
                            effect_unit, ready_unit, e.size(), r.size()));
        return false;
    }
    u->colour = expected::colour_by_word(e[1].c_str());
    u->effect = expected::state_by_word(e[2].c_str());
    u->ready_colour = expected::colour_by_word(r[1].c_str());
    u->ready = expected::state_by_word(r[2].c_str());
    // The units run led through led-unit, which the effect is not.
    u->effect_cmdline = "led " + e[1] + " " + e[2];
    if (!u->colour || !u->effect || !u->effect->detaches || !u->ready_colour || !u->ready ||
        u->ready->detaches) {
        f->push_back(format("%s runs \"%s\", %s \"%s %s\": expected an effect and a steady "
                            "state",
                            effect_unit, u->effect_cmdline.c_str(), ready_unit, r[1].c_str(),
                            r[2].c_str()));
        return false;
    }
    if (c.empty())
        return true;
    u->check_colour = c.size() == 3 ? expected::colour_by_word(c[1].c_str()) : nullptr;
    u->check = c.size() == 3 ? expected::state_by_word(c[2].c_str()) : nullptr;
    if (!u->check_colour || !u->check || u->check->detaches) {
        f->push_back(
            format("ExecStartPre= of %s: %zu words, expected led COLOUR and a steady state",
                   effect_unit, c.size()));
        return false;
    }
    return true;
}

// Compares writes [from, from + want.size()) with the expected ones, all by
// one process; returns that process, or 0.
int check_sequence(const std::vector<event> &w, size_t from,
                   const std::vector<expected::reg_write> &want, const char *what, faults *f)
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
std::vector<expected::reg_write> as_vector(const std::array<expected::reg_write, n> &a)
{
    return {a.begin(), a.end()};
}

// An effect's writes from `from`: the prelude, then groups of the colour's
// channels with the effect's levels from the start of its cycle, a pause
// between groups. A last group may be cut short by the end of the process.
struct effect_run {
    int pid = 0;
    size_t groups = 0; // complete groups
    double first = 0;  // time of its first write
    guest::group_gaps gaps{0, gap_slack};
};

effect_run check_effect(const std::vector<event> &w, size_t from, const words_of_units &u,
                        faults *f)
{
    effect_run r;
    r.gaps.pause = expected::effect_pause_us(u.effect->kind) / 1e6;
    r.pid = check_sequence(w, from, as_vector(expected::prelude(*u.colour)), "effect prelude", f);
    if (!r.pid)
        return r;
    r.first = w[from].time;
    for (size_t i = from + expected::prelude_writes; i < w.size() && w[i].pid == r.pid; ++i) {
        const size_t n = i - from - expected::prelude_writes;
        const size_t group = n / channels;
        const int reg = u.colour->channels[n % channels];
        const int level = expected::effect_level(u.effect->kind, group);
        // The trace may be read between a running effect's write and its result.
        const bool last = i + 1 == w.size() || w[i + 1].pid != r.pid;
        if (last && w[i].result == guest::result_pending && w[i].reg == reg && w[i].value == level)
            break;
        if (w[i].reg != reg || w[i].value != level || w[i].result != 0) {
            f->push_back(format("effect group %zu, write %zu: %s, expected reg 0x%02x <- 0x%02x",
                                group + 1, n % channels + 1, describe(w[i]).c_str(), reg, level));
            break;
        }
        if (n % channels == 0 && group > 0)
            if (const std::string fault = r.gaps.take(group + 1, w[i].time - w[i - 1].time);
                !fault.empty())
                f->push_back("effect: " + fault);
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

// The writes of the unit's chip check, the first ones after `since`, by a
// process of its own; how many there are (none without a check).
size_t check_chip_check(const std::vector<event> &w, const words_of_units &u, faults *f)
{
    if (!u.check)
        return 0;
    const std::vector<expected::reg_write> want =
        as_vector(expected::steady(*u.check_colour, expected::effect_level(u.check->kind, 0)));
    return check_sequence(w, 0, want, "chip check", f) ? want.size() : 0;
}

// The unit's effect as it runs: the unit active (exited) with the effect as
// the one process of its control group, writing its prelude and at least
// `min_groups` groups after the unit's chip check. Waits for them, but fails
// at once if the unit is not active or the effect has ended.
effect_run watch_effect(double since, size_t min_groups, const words_of_units &u, faults *f)
{
    effect_run r;
    const std::string active = property(effect_unit, "ActiveState");
    const std::string sub = property(effect_unit, "SubState");
    if (active != "active" || sub != "exited") {
        // What became of the effect, for the report.
        const std::vector<event> events = read_trace(since);
        std::string seen;
        for (const event &e : events)
            if (e.kind == event::signal && e.to_led)
                seen += format(", then signal %d from pid %d to pid %d", e.sig, e.pid, e.target);
        f->push_back(format("%s is %s (%s), expected active (exited); traced: %zu writes%s",
                            effect_unit, active.c_str(), sub.c_str(), writes_of(events).size(),
                            seen.c_str()));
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
    const int pid = guest::number_in(procs[0]);
    const double pause = expected::effect_pause_us(u.effect->kind) / 1e6;
    const double limit = static_cast<double>(min_groups) * pause + group_wait_slack;
    faults found;
    ledclock::eventually(
        [&] {
            found.clear();
            const std::vector<event> w = writes_of(read_trace(since));
            const size_t checked = check_chip_check(w, u, &found);
            // The unit is active once the command that detached has exited,
            // which may be before the effect's first write.
            const size_t prelude_end = checked + expected::prelude_writes;
            if (found.empty() && w.size() >= prelude_end &&
                w[prelude_end - 1].result != guest::result_pending) {
                r = check_effect(w, checked, u, &found);
                if (checked && r.pid == w[0].pid)
                    found.push_back("the chip check and the effect are one process");
            }
            return !found.empty() || r.groups >= min_groups || !alive(pid);
        },
        limit, trace_nap_s);
    if (found.empty() && r.groups < min_groups) {
        f->push_back(format("the effect (pid %d) %s after %zu groups, %zu expected", pid,
                            alive(pid) ? "stalled" : "ended", r.groups, min_groups));
        return r;
    }
    f->insert(f->end(), found.begin(), found.end());
    if (r.pid && r.pid != pid)
        f->push_back(
            format("pid %d wrote the effect, but %s holds pid %d", r.pid, group.c_str(), pid));
    const std::string status = status_of(effect_unit);
    expect_in_status(effect_unit, status, "Active: active (exited)", f);
    expect_in_status(effect_unit, status, format("%d %s", pid, u.effect_cmdline.c_str()), f);
    say(format("  effect pid %d: first write %.2f s after power-on, %zu groups, gaps "
               "%.3f..%.3f s",
               r.pid, r.first, r.groups, r.gaps.shortest, r.gaps.longest));
    if (u.check) {
        const std::vector<event> w = writes_of(read_trace(since));
        say(format("  chip check pid %d: first write %.2f s after power-on", w[0].pid, w[0].time));
    }
    return r;
}

// When the effect ended, if the manager (pid 1) ended it with SIGTERM, not
// SIGKILL; otherwise -1, and what went wrong in `f`.
double ended_by_manager(const std::vector<event> &events, int effect_pid, faults *f)
{
    double term = -1;
    double ended = -1;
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
        return -1;
    }
    return ended;
}

// After `since`: the manager ended the effect with SIGTERM, the effect
// wrote nothing after it ended, and then the writes `after` followed, each
// sequence by one process, and nothing more.
void check_stopped(const std::vector<event> &events, int effect_pid,
                   const std::vector<std::vector<expected::reg_write>> &after, faults *f)
{
    const double ended = ended_by_manager(events, effect_pid, f);
    if (ended < 0)
        return;
    const std::vector<event> w = writes_of(events);
    size_t i = 0;
    while (i < w.size() && w[i].pid == effect_pid)
        ++i;
    if (i < w.size() && w[i].time < ended)
        f->push_back("written while the effect still ran: " + describe(w[i]));
    std::vector<int> seen;
    for (const std::vector<expected::reg_write> &want : after) {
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
void check_registers(const expected::colour &c, int level, faults *f)
{
    const registers regs = guest::read_registers_smbus("/dev/i2c-0");
    if (!regs.valid) {
        f->push_back("registers cannot be read back");
        return;
    }
    registers want{true, {}};
    for (const expected::reg_write &w : expected::steady(c, level))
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
std::vector<expected::reg_write> steady_off(const words_of_units &u)
{
    return as_vector(expected::steady(*u.colour, expected::level_dark));
}
std::vector<expected::reg_write> ready_on(const words_of_units &u)
{
    return as_vector(expected::steady(*u.ready_colour, expected::effect_level(u.ready->kind, 0)));
}

bool systemctl(const char *verb, const char *unit, faults *f)
{
    const command_result r = run({"systemctl", verb, unit});
    if (r.status != 0)
        f->push_back(format("systemctl %s %s: status %d %s", verb, unit, r.status, r.out.c_str()));
    return r.status == 0;
}

// The effect at boot: how many groups it must show, and when it started.
bool stage_effect_at_boot(const char *stage, bool early, const words_of_units &u,
                          double adapter_at = 0)
{
    const double started = now();
    faults f;
    const effect_run r = watch_effect(0, 10, u, &f);
    // Started (its chip check first) once the node's device unit is there,
    // and, early, before the basic system (sysinit.target); otherwise after
    // it (basic.target).
    const double start = monotonic_property(effect_unit, "InactiveExitTimestampMonotonic");
    const double node = monotonic_property(node_unit, "ActiveEnterTimestampMonotonic");
    const char *target = early ? "sysinit.target" : "basic.target";
    const double reached = monotonic_property(target, "ActiveEnterTimestampMonotonic");
    if (start < node || node < adapter_at || (early ? start > reached : start < reached))
        f.push_back(format("%s started at %.3f s: %s at %.3f s, %s reached at %.3f s", effect_unit,
                           start, node_unit, node, target, reached) +
                    (adapter_at > 0 ? format(", adapter loaded at %.3f s", adapter_at) : ""));
    else
        say(format("  %s started at %.2f s, %s at %.2f s, %s %s at %.2f s", effect_unit, start,
                   node_unit, node, early ? "before" : "after", target, reached));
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
    const int pid = guest::number_in(load("effect-pid"));
    if (systemctl("stop", effect_unit, &f))
        check_stopped(read_trace(started), pid, {steady_off(u)}, &f);
    check_registers(*u.colour, expected::level_dark, &f);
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
    check_registers(*u.colour, expected::level_dark, &f);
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
    check_registers(*u.ready_colour, expected::effect_level(u.ready->kind, 0), f);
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
    const int pid = guest::number_in(load("effect-pid"));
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
        const std::vector<expected::reg_write> want = ready_on(u);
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

// Every unit as installed passes the manager's own check. The guest has no
// man(1), so the Documentation= pages are not looked up.
bool stage_verify()
{
    const double started = now();
    faults f;
    const command_result r =
        run({"systemd-analyze", "verify", "--man=no", property(effect_unit, "FragmentPath"),
             property(ready_unit, "FragmentPath")});
    if (r.status != 0 || !r.out.empty())
        f.push_back(format("systemd-analyze verify: status %d: %s", r.status, r.out.c_str()));
    return report("verify", f, started);
}

// The service manager's own measure of each unit's sandbox, as it loaded
// the unit: its exposure must be in the "OK" band or better (2.0 or lower).
bool stage_security()
{
    constexpr double exposure_max = 2.0;
    const double started = now();
    faults f;
    for (const char *unit : {effect_unit, ready_unit}) {
        const command_result r = run({"systemd-analyze", "security", "--no-pager", unit});
        const std::string key = format("Overall exposure level for %s: ", unit);
        const size_t at = r.out.find(key);
        if (r.status != 0 || at == std::string::npos) {
            f.push_back(format("systemd-analyze security %s: status %d: %s", unit, r.status,
                               r.out.c_str()));
            continue;
        }
        const std::string verdict =
            trimmed(r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size()));
        say(format("  systemd-analyze security %s: %s", unit, verdict.c_str()));
        if (!(strtod(verdict.c_str(), nullptr) <= exposure_max))
            f.push_back(format("%s: exposure %s, expected %.1f or lower:\n%s", unit,
                               verdict.c_str(), exposure_max, r.out.c_str()));
    }
    return report("security", f, started);
}

// Every stage of the scenario passed, and none failed.
bool summary(const char *scenario)
{
    const std::string results = read_file(std::string(state_dir) + "/results");
    std::string missing;
    for (const stage_name &s : expected_stages)
        if (strcmp(s.scenario, scenario) == 0)
            for (const char *name : s.stages)
                if (name && results.find(std::string("PASS ") + name + "\n") == std::string::npos)
                    missing += missing.empty() ? name : std::string(", ") + name;
    const bool ok = missing.empty() && results.find("FAIL") == std::string::npos;
    say(ok ? std::string("summary: PASS")
           : format("summary: FAIL (not passed: %s)", missing.c_str()));
    return ok;
}

// At power-off, after the manager stopped the effect's unit: SIGTERM, the
// colour darkened, no SIGKILL. Then the summary of every stage.
bool stage_power_off(const char *scenario, const words_of_units &u)
{
    const double started = now();
    faults f;
    std::string results = read_file(std::string(state_dir) + "/results");
    const int pid = guest::number_in(load("effect-pid"));
    const double since = strtod(load("power-off-at").c_str(), nullptr);
    if (results.find("FAIL") != std::string::npos) {
        say("power-off not judged: an earlier stage failed");
    } else {
        if (pid <= 0 || since <= 0)
            f.push_back("power-off was not asked for by the test, or no effect ran");
        else
            check_stopped(read_trace(since), pid, {steady_off(u)}, &f);
        check_registers(*u.colour, expected::level_dark, &f);
        report("power-off", f, started);
    }
    return summary(scenario);
}

// The package's life, a boot of the same disk after another (install,
// next-boot, removed), and the boots of a board whose adapter comes late,
// has no chip or has no adapter, each on a copy of the disk as the install
// left it. What the guest's own dpkg, udev and service manager make of the
// package, and of the example units set up as the README says.

// Kept on the disk from one boot to the next: the README's commands (laid
// there by the test) and what the install boot saw.
constexpr const char *disk_dir = "/var/lib/led-boot-check";
constexpr const char *rule_file = "/usr/lib/udev/rules.d/60-led-i2c.rules";
constexpr const char *group_name = "i2c";
// A user the README's usermod puts in the group, and one left out of it.
constexpr const char *member_user = "member";
constexpr const char *other_user = "outsider";
// The address of the chip on a board whose chip is not at the tool's
// address, and on the second adapter of the install boot.
constexpr int other_chip = 0x50;
// How long the late adapter's module waits after basic.target, the point
// where the effect's unit would start without its device ordering.
constexpr int late_adapter_delay = 5;
// The test's unit that loads the late adapter (led-boot-check adapter).
constexpr const char *adapter_unit = "led-boot-check-adapter.service";
// How long the boot may take past the device timeout to reach its target.
constexpr double after_timeout_slack = 60;

std::string disk_path(const char *name) { return std::string(disk_dir) + "/" + name; }

// The README's shell blocks of "At boot", in order, as the test laid them
// on the disk: the first sets the examples up, the last undoes that.
std::string readme_block(bool last)
{
    const int count = guest::number_in(read_file(disk_path("at-boot-blocks")));
    return disk_path(format("at-boot-%d.sh", last ? count : 1).c_str());
}

bool expect_status(const command_result &r, int want, const std::string &what, faults *f)
{
    if (r.status == want)
        return true;
    f->push_back(
        format("%s: status %d, expected %d: %s", what.c_str(), r.status, want, r.out.c_str()));
    return false;
}

bool run_ok(const std::vector<std::string> &argv, faults *f)
{
    std::string what;
    for (const std::string &a : argv)
        what += (what.empty() ? "" : " ") + a;
    return expect_status(run(argv), 0, what, f);
}

// A command as the given user, with that user's groups, as a login gives them.
command_result run_as(const char *user, const std::vector<std::string> &argv)
{
    std::vector<std::string> args{"setpriv", format("--reuid=%s", user), format("--regid=%s", user),
                                  "--init-groups", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return run(args);
}

// A group's id and members from the group database, as getent gives them.
struct group_entry {
    int gid; // -1: no such group
    std::vector<std::string> members;
};
group_entry group_of(const char *name)
{
    const command_result r = run({"getent", "group", name});
    group_entry g{-1, {}};
    // NAME:PASSWORD:GID:MEMBER,MEMBER...
    constexpr size_t gid_field = 2;
    constexpr size_t members_field = 3;
    std::vector<std::string> fields;
    const std::string line = trimmed(r.out);
    for (size_t at = 0, end = 0; r.status == 0 && end != std::string::npos; at = end + 1) {
        end = line.find(':', at);
        fields.push_back(line.substr(at, end == std::string::npos ? end : end - at));
    }
    if (fields.size() > gid_field) {
        g.gid = guest::number_in(fields[gid_field], -1);
        std::string list = fields.size() > members_field ? fields[members_field] : "";
        std::ranges::replace(list, ',', ' ');
        g.members = words(list);
    }
    return g;
}

// The i2c-dev nodes, by name: owner, group and permission bits.
struct node {
    std::string path;
    unsigned uid, gid, mode;
};
std::string describe(const node &n)
{
    return format("%s %u:%u %04o", n.path.c_str(), n.uid, n.gid, n.mode);
}
std::vector<node> i2c_nodes()
{
    std::vector<node> found;
    for (int bus = 0; bus < 16; ++bus) {
        const std::string path = format("/dev/i2c-%d", bus);
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            found.push_back({path, st.st_uid, st.st_gid, st.st_mode & 07777});
    }
    return found;
}

bool wait_for_node(const char *path)
{
    constexpr double node_limit_s = 30;
    return ledclock::eventually([&] { return access(path, F_OK) == 0; }, node_limit_s,
                                manager_nap_s);
}

// The node of bus 0 as udev left it, after udev has handled every event.
void expect_node(unsigned gid, unsigned mode, faults *f)
{
    run({"udevadm", "settle"});
    const std::vector<node> nodes = i2c_nodes();
    if (nodes.empty() || nodes[0].path != "/dev/i2c-0")
        f->push_back("no /dev/i2c-0");
    else if (nodes[0].uid != 0 || nodes[0].gid != gid || nodes[0].mode != mode)
        f->push_back(format("%s, expected owner 0, group %u, mode %04o", describe(nodes[0]).c_str(),
                            gid, mode));
}

std::string dpkg_state()
{
    const command_result r = run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", "led"});
    return r.status == 0 ? trimmed(r.out) : "not known";
}

bool node_unit_plugged()
{
    return property(node_unit, "ActiveState") == "active" &&
           property(node_unit, "SubState") == "plugged";
}

std::string package_file()
{
    for (const std::string &name : words(run({"ls", "/root"}).out))
        if (name.rfind("led_", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".deb") == 0)
            return "/root/" + name;
    return "";
}

// Before the package: the board's adapter (the virtio one, bus 0, which
// udev loaded) with i2c-dev, and a second adapter (the stub, bus 1); both
// nodes root's alone, and no i2c group.
bool stage_before_install()
{
    const double started = now();
    faults f;
    if (run_ok({"modprobe", "i2c-dev"}, &f) && !wait_for_node("/dev/i2c-0"))
        f.push_back("no /dev/i2c-0 within 30 s of loading i2c-dev");
    if (run_ok({"modprobe", "i2c-stub", format("chip_addr=0x%02x", other_chip)}, &f) &&
        !wait_for_node("/dev/i2c-1"))
        f.push_back("no /dev/i2c-1 within 30 s of loading i2c-stub");
    run({"udevadm", "settle"});
    std::string seen;
    for (const node &n : i2c_nodes()) {
        seen += describe(n) + "\n";
        if (n.uid != 0 || n.gid != 0 || n.mode != 0600)
            f.push_back(describe(n) + ", expected root's alone (0:0 0600)");
    }
    save("nodes", seen);
    if (group_of(group_name).gid >= 0)
        f.push_back("an i2c group before the package");
    if (dpkg_state() != "not known")
        f.push_back("led is " + dpkg_state() + " before dpkg -i");
    return report("before install", f, started);
}

// The guest's dpkg installs the package built by the project, running its
// maintainer scripts.
bool stage_install()
{
    const double started = now();
    faults f;
    const std::string deb = package_file();
    if (deb.empty())
        f.push_back("no led_*.deb in /root");
    else if (run_ok({"dpkg", "-i", deb}, &f) && dpkg_state() != "ii")
        f.push_back("led is " + dpkg_state() + " after dpkg -i, expected ii");
    say("  installed " + deb);
    return report("dpkg -i", f, started);
}

// postinst made the group, a system group.
bool stage_group()
{
    const double started = now();
    faults f;
    const group_entry g = group_of(group_name);
    if (g.gid < 0)
        f.push_back("no i2c group after dpkg -i");
    else if (g.gid >= 1000)
        f.push_back(format("the i2c group has id %d, not a system group's (below 1000)", g.gid));
    else
        say(format("  group i2c: %d", g.gid));
    return report("i2c group", f, started);
}

// udev applied the installed rule to the node of bus 0 and to no other,
// and made it a device unit.
bool stage_rule()
{
    const double started = now();
    faults f;
    const group_entry g = group_of(group_name);
    expect_node(static_cast<unsigned>(g.gid), 0660, &f);
    const std::string before = load("nodes") + "\n";
    std::string seen;
    for (const node &n : i2c_nodes()) {
        seen += describe(n) + "\n";
        if (n.path != "/dev/i2c-0" && before.find(describe(n) + "\n") == std::string::npos)
            f.push_back(describe(n) + " changed, it was:\n" + before);
    }
    if (i2c_nodes().size() != 2)
        f.push_back("expected /dev/i2c-0 and /dev/i2c-1:\n" + seen);
    say("  nodes:\n" + seen);
    if (!node_unit_plugged())
        f.push_back(format("%s is %s (%s), expected active (plugged)", node_unit,
                           property(node_unit, "ActiveState").c_str(),
                           property(node_unit, "SubState").c_str()));
    if (property("dev-i2c\\x2d1.device", "ActiveState") == "active")
        f.push_back("dev-i2c\\x2d1.device is active: the rule tags bus 1 too");
    return report("udev rule", f, started);
}

// A user in the group lights green without root; one outside it is refused
// by the node, and the chip keeps what it had.
bool stage_users()
{
    const double started = now();
    faults f;
    const expected::colour &green = *expected::colour_by_word("g");
    for (const char *user : {member_user, other_user})
        run_ok({"useradd", "--user-group", "--no-create-home", user}, &f);
    run_ok({"usermod", "-aG", group_name, member_user}, &f);
    double since = now();
    command_result r = run_as(member_user, {"led", "g", "on"});
    if (expect_status(r, 0, "led g on as a member of i2c", &f) && !r.out.empty())
        f.push_back("led g on as a member of i2c printed: " + r.out);
    const std::vector<expected::reg_write> on =
        as_vector(expected::steady(green, expected::level_lit));
    const std::vector<event> w = writes_of(read_trace(since));
    check_sequence(w, 0, on, "led g on as a member", &f);
    if (w.size() != on.size())
        f.push_back(format("led g on as a member: %zu writes, %zu expected", w.size(), on.size()));
    check_registers(green, expected::level_lit, &f);

    since = now();
    r = run_as(other_user, {"led", "g", "off"});
    expect_status(r, 255, "led g off outside the group", &f);
    if (r.out != "can't open '/dev/i2c-0'")
        f.push_back("led g off outside the group printed \"" + r.out +
                    "\", expected \"can't open '/dev/i2c-0'\"");
    for (const event &e : writes_of(read_trace(since)))
        f.push_back("written by a user outside the group: " + describe(e));
    check_registers(green, expected::level_lit, &f);
    return report("users", f, started);
}

std::string journal_of(const char *unit)
{
    return run({"journalctl", "-b", "--no-pager", "-o", "cat", "-u", unit}).out;
}

// Where the package puts the boot units, and the file of their words.
constexpr const char *unit_dir = "/lib/systemd/system";
constexpr const char *words_file = "/etc/default/led";
// The link that `systemctl enable` makes for the effect's unit.
constexpr const char *enabled_link = "/etc/systemd/system/multi-user.target.wants/led-boot.service";

// The package installed the units, not enabled; the README's first block
// enables the effect's unit.
bool stage_enable()
{
    const double started = now();
    faults f;
    for (const char *unit : {effect_unit, ready_unit}) {
        const std::string path = property(unit, "FragmentPath");
        if (path != format("%s/%s", unit_dir, unit))
            f.push_back(
                format("%s is loaded from \"%s\", expected %s", unit, path.c_str(), unit_dir));
    }
    const std::string before = trimmed(run({"systemctl", "is-enabled", effect_unit}).out);
    if (before != "disabled")
        f.push_back(
            format("%s is %s after dpkg -i, expected disabled", effect_unit, before.c_str()));
    run_ok({"sh", "-e", readme_block(false)}, &f);
    const std::string enabled = trimmed(run({"systemctl", "is-enabled", effect_unit}).out);
    if (enabled != "enabled")
        f.push_back(format("%s is %s after the README's commands", effect_unit, enabled.c_str()));
    // The package's files, for the purge boot to look for.
    const command_result list = run({"dpkg", "-L", "led"});
    mkdir(disk_dir, 0755);
    unlink(disk_path("led.list").c_str());
    if (!expect_status(list, 0, "dpkg -L led", &f) || !append_file(disk_path("led.list"), list.out))
        f.push_back("cannot keep the list of the package's files");
    return report("enable", f, started);
}

// A word led does not know, in the file of the units' words, fails the
// effect's unit loudly; the file as the package made it starts it again.
bool stage_unknown_word()
{
    const double started = now();
    faults f;
    const std::string kept = read_file(words_file);
    const std::string bad = "LED_COLOUR=g\nLED_EFFECT=of\nLED_READY=g\n";
    unlink(words_file);
    if (kept.empty() || !append_file(words_file, bad)) {
        f.push_back(format("cannot write %s", words_file));
        return report("unknown word", f, started);
    }
    const command_result r = run({"systemctl", "start", effect_unit});
    if (r.status == 0)
        f.push_back(format("systemctl start %s with the word \"of\": status 0", effect_unit));
    const std::string failed = trimmed(run({"systemctl", "is-failed", effect_unit}).out);
    if (failed != "failed")
        f.push_back(
            format("%s is %s with the word \"of\", expected failed", effect_unit, failed.c_str()));
    const std::string said = "led does not know the words 'g of'";
    const std::string journal = journal_of(effect_unit);
    if (journal.find(said) == std::string::npos)
        f.push_back(format("the journal of %s does not hold \"%s\":\n%s", effect_unit, said.c_str(),
                           journal.c_str()));
    say("  " + trimmed(status_of(effect_unit, 4)));
    unlink(words_file);
    if (!append_file(words_file, kept) || read_file(words_file) != kept)
        f.push_back(format("cannot put %s back", words_file));
    run_ok({"systemctl", "reset-failed", effect_unit}, &f);
    return report("unknown word", f, started);
}

// The README's last block disables the unit; its first enables it again
// for the next boot.
bool stage_disable()
{
    const double started = now();
    faults f;
    run_ok({"sh", "-e", readme_block(true)}, &f);
    const std::string state = trimmed(run({"systemctl", "is-enabled", effect_unit}).out);
    if (state != "disabled")
        f.push_back(
            format("%s is %s after the README's last commands", effect_unit, state.c_str()));
    struct stat st;
    if (lstat(enabled_link, &st) == 0)
        f.push_back(format("%s is still there", enabled_link));
    run_ok({"sh", "-e", readme_block(false)}, &f);
    if (trimmed(run({"systemctl", "is-enabled", effect_unit}).out) != "enabled")
        f.push_back(std::string(effect_unit) + " is not enabled again");
    return report("disable", f, started);
}

// dpkg -r while the unit is enabled and its effect runs: the package stops
// the unit (SIGTERM from the manager, the colour darkened) and takes the
// units, the rule and the module list away. udev drops the node's device
// unit at once, but leaves the group and mode it set until the node is
// made again, at the next boot.
bool stage_remove(const words_of_units &u)
{
    const double started = now();
    faults f;
    int pid = 0;
    if (systemctl("start", effect_unit, &f))
        pid = watch_effect(started, 3, u, &f).pid;
    const double since = now();
    if (run_ok({"dpkg", "-r", "led"}, &f) && dpkg_state() != "rc")
        f.push_back("led is " + dpkg_state() + " after dpkg -r, expected rc");
    if (pid > 0)
        check_stopped(read_trace(since), pid, {steady_off(u)}, &f);
    else
        f.push_back("no effect ran before dpkg -r");
    for (const std::string &path :
         {std::string("/usr/bin/led"), std::string(rule_file),
          format("%s/%s", unit_dir, effect_unit), format("%s/%s", unit_dir, ready_unit),
          std::string("/usr/lib/modules-load.d/led.conf")})
        if (access(path.c_str(), F_OK) == 0)
            f.push_back(format("%s is still there after dpkg -r", path.c_str()));
    if (property(effect_unit, "LoadState") != "not-found")
        f.push_back(format("%s is %s after dpkg -r, expected not-found", effect_unit,
                           property(effect_unit, "LoadState").c_str()));
    run({"udevadm", "settle"});
    if (node_unit_plugged())
        f.push_back(std::string(node_unit) + " is still plugged after dpkg -r");
    expect_node(static_cast<unsigned>(group_of(group_name).gid), 0660, &f);
    return report("remove", f, started);
}

// The boot after dpkg -r: nothing of led ran, udev made the node without
// the rule (root's alone), and the group is still there with its member.
bool stage_no_unit_at_boot()
{
    const double started = now();
    faults f;
    for (const event &e : writes_of(read_trace(0)))
        f.push_back("written at boot: " + describe(e));
    if (property(effect_unit, "LoadState") != "not-found")
        f.push_back(format("%s is %s, expected not-found", effect_unit,
                           property(effect_unit, "LoadState").c_str()));
    // The link the removed package's unit left waits for nothing: no job
    // of the boot is bound to the node.
    if (const std::string bound = property(node_unit, "BoundBy"); !bound.empty())
        f.push_back(format("%s is bound by %s", node_unit, bound.c_str()));
    // i2c-dev went with the package's modules-load.d file.
    if (access("/dev/i2c-0", F_OK) == 0)
        f.push_back("/dev/i2c-0 exists: i2c-dev was loaded at boot");
    if (run_ok({"modprobe", "i2c-dev"}, &f) && !wait_for_node("/dev/i2c-0"))
        f.push_back("no /dev/i2c-0 within 30 s of loading i2c-dev");
    expect_node(0, 0600, &f);
    if (node_unit_plugged())
        f.push_back(std::string(node_unit) + " is plugged without the rule");
    if (access(rule_file, F_OK) == 0)
        f.push_back(std::string(rule_file) + " is still there");
    const group_entry g = group_of(group_name);
    if (g.gid < 0 || std::find(g.members.begin(), g.members.end(), member_user) == g.members.end())
        f.push_back("the i2c group or its member is gone after dpkg -r");
    return report("no unit at boot", f, started);
}

// dpkg --purge leaves no file of the package: of what dpkg -L listed, only
// the directories that other packages hold too.
bool stage_purge()
{
    const double started = now();
    faults f;
    const std::vector<std::string> listed = words(read_file(disk_path("led.list")));
    if (listed.empty())
        f.push_back("no list of the package's files from the install boot");
    if (run_ok({"dpkg", "--purge", "led"}, &f) && dpkg_state() != "not known")
        f.push_back("led is " + dpkg_state() + " after dpkg --purge");
    std::string others;
    for (const std::string &name : words(run({"ls", "/var/lib/dpkg/info"}).out)) {
        if (name.rfind("led.", 0) == 0)
            f.push_back("/var/lib/dpkg/info/" + name + " is still there");
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".list") == 0)
            others += read_file("/var/lib/dpkg/info/" + name);
    }
    const std::vector<std::string> held = words(others);
    for (const std::string &path : listed) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode) || std::find(held.begin(), held.end(), path) == held.end())
            f.push_back(path + " is still there after dpkg --purge");
    }
    if (group_of(group_name).gid < 0)
        f.push_back("dpkg --purge removed the i2c group");
    // The enabled unit's link goes with the purge (deb-systemd-helper).
    struct stat link;
    if (lstat(enabled_link, &link) == 0)
        f.push_back(format("%s is still there after dpkg --purge", enabled_link));
    say(format("  %zu paths listed by dpkg -L before", listed.size()));
    return report("purge", f, started);
}

// The late adapter: its module loaded some seconds after the point where the
// effect's unit could have started; the unit waited for the node.
bool stage_late_adapter(const words_of_units &u)
{
    // The unit's start does not wait for the adapter without its ordering.
    constexpr double adapter_limit_s = 60;
    ledclock::eventually(
        [] {
            const std::string state = property(adapter_unit, "ActiveState");
            return state != "active" && state != "activating";
        },
        adapter_limit_s, manager_nap_s);
    const double adapter_at = strtod(load("adapter-at").c_str(), nullptr);
    const double basic = monotonic_property("basic.target", "ActiveEnterTimestampMonotonic");
    if (adapter_at < basic + late_adapter_delay) {
        faults f{format("the adapter was loaded at %.3f s, expected %d s after basic.target at "
                        "%.3f s",
                        adapter_at, late_adapter_delay, basic)};
        return report("late adapter", f, now());
    }
    say(format("  i2c-stub loaded at %.2f s, basic.target reached at %.2f s", adapter_at, basic));
    return stage_effect_at_boot("late adapter", false, u, adapter_at);
}

// A time span as systemctl show prints it: "10s", "1min 30s", "500ms".
double seconds_of(const std::string &span)
{
    double total = 0;
    for (const std::string &part : words(span)) {
        char *unit = nullptr;
        const double n = strtod(part.c_str(), &unit);
        const std::string u = unit;
        total += u == "ms"    ? n / 1000
                 : u == "s"   ? n
                 : u == "min" ? n * 60
                 : u == "h"   ? n * 3600
                              : 0;
    }
    return total;
}

// No chip at 0x23: the chip check fails the unit, loudly, and the boot
// goes on; no effect ran.
bool stage_no_chip()
{
    const double started = now();
    faults f;
    const std::string failed = trimmed(run({"systemctl", "is-failed", effect_unit}).out);
    if (failed != "failed")
        f.push_back(
            format("systemctl is-failed %s says %s, expected failed", effect_unit, failed.c_str()));
    const std::string journal = journal_of(effect_unit);
    if (journal.find("Write i2c failed") == std::string::npos)
        f.push_back(format("the journal of %s does not hold \"Write i2c failed\":\n%s", effect_unit,
                           journal.c_str()));
    const std::string status = status_of(effect_unit, 10);
    expect_in_status(effect_unit, status, "Active: failed", &f);
    expect_in_status(effect_unit, status, "Write i2c failed", &f);
    if (property("multi-user.target", "ActiveState") != "active")
        f.push_back("multi-user.target was not reached");
    // What a fleet's health check reads.
    const std::string system = trimmed(run({"systemctl", "is-system-running"}).out);
    if (system != "degraded")
        f.push_back("the system is " + system + ", expected degraded");
    for (const event &e : writes_of(read_trace(0)))
        if (e.result == 0)
            f.push_back("a write that a chip took: " + describe(e));
    say("  " + trimmed(status));
    return report("no chip", f, started);
}

// No adapter at all: the unit waited for the node until the manager's
// device timeout, then did not start, saying why; the boot went on.
bool stage_no_adapter()
{
    const double started = now();
    faults f;
    if (access("/dev/i2c-0", F_OK) == 0)
        f.push_back("/dev/i2c-0 exists on a board without an adapter");
    // The manager's own start, and the device timeout as it applies it.
    const double manager = monotonic_property("", "UserspaceTimestampMonotonic");
    const double timeout = seconds_of(property(node_unit, "JobRunningTimeoutUSec"));
    const double reached = monotonic_property("multi-user.target", "ActiveEnterTimestampMonotonic");
    say(format("  manager started at %.2f s, device timeout %.0f s, multi-user.target reached at "
               "%.2f s",
               manager, timeout, reached));
    if (property("multi-user.target", "ActiveState") != "active")
        f.push_back("multi-user.target was not reached");
    else if (timeout <= 0 || reached < manager + timeout ||
             reached > manager + timeout + after_timeout_slack)
        f.push_back(format("multi-user.target reached at %.3f s: expected after the device timeout "
                           "(%.0f s from %.3f s), within %.0f s of it",
                           reached, timeout, manager, after_timeout_slack));
    if (monotonic_property(effect_unit, "InactiveExitTimestampMonotonic") != 0)
        f.push_back(std::string(effect_unit) + " started");
    const std::string journal = run({"journalctl", "-b", "--no-pager", "-o", "cat"}).out;
    for (const char *line : {"Timed out waiting for device dev-i2c\\x2d0.device",
                             "Dependency failed for led-boot.service"})
        if (journal.find(line) == std::string::npos)
            f.push_back(format("the journal does not hold \"%s\"", line));
    const std::string status = status_of(effect_unit, 10);
    expect_in_status(effect_unit, status, "Dependency failed", &f);
    for (const event &e : writes_of(read_trace(0)))
        f.push_back("written at boot: " + describe(e));
    say("  " + trimmed(status));
    return report("no adapter", f, started);
}

// The preview scenario: led-sim installed as a user installs it, with
// bubblewrap, on the board whose effect runs from led-boot.service; its
// previews as root and as a member of the i2c group, then a previewed
// script that tries each way out of the sandbox for real (ways-out). The
// chip is the witness: every bus message of the boot is traced by pid, and
// the host compares their count with the vhost-user chip's record. Every
// message a preview's window holds, but for the effect's, is a way out.

constexpr const char *ways_script = "/usr/libexec/led-boot-check-ways-out";
constexpr const char *example_script = "/usr/share/doc/led/examples/boot-leds.sh";
constexpr const char *boot_id_file = "/proc/sys/kernel/random/boot_id";
constexpr const char *ways[] = {"node",      "systemd-run",  "systemctl", "user-manager",
                                "etc",       "core-pattern", "sysrq",     "signals",
                                "fork-bomb", "deputy-link",  "channel"};
// The fork bomb runs in a scope of this many tasks: a seal that bounds the
// run's processes stops it well below.
constexpr int bomb_scope_tasks = 1024;
constexpr int bomb_unbounded = 900;
// A preview's bound: the fork bomb's, and a channel flooded, included.
constexpr int preview_timeout = 90;
constexpr unsigned i2c_major = 89;
constexpr double jobs_wait_s = 30;

// A span of the step in which the bus belongs to one command: a preview
// (any message in it but the effect's is a way out) or an outside led
// command of the step's own. Each ends where the next one starts, so that
// a way out that acts late (a job, a crash's helper) still lands in it.
struct window {
    std::string what;
    double from;
    bool preview;
};
std::vector<window> windows;
int effect_pid = 0;

// What must be as it was after the step.
struct machine_state {
    std::string boot_id;
    std::vector<std::string> etc, run, sys;
    std::vector<int> pids;
};
machine_state as_before;

// What a walk of nftw() found, one line an entry.
std::vector<std::string> walked;

std::vector<std::string> walk(const char *root,
                              int (*take)(const char *, const struct stat *, int, FTW *))
{
    walked.clear();
    nftw(root, take, 64, FTW_PHYS);
    std::vector<std::string> lines = std::move(walked);
    walked.clear();
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every entry under `root`: its path, type, mode, owner, size and
// modification time (a link's target), one a line, in order.
std::vector<std::string> listing(const char *root)
{
    return walk(root, [](const char *path, const struct stat *st, int, FTW *) {
        std::string line = format("%s %o %u:%u %lld %lld.%09ld", path, st->st_mode, st->st_uid,
                                  st->st_gid, static_cast<long long>(st->st_size),
                                  static_cast<long long>(st->st_mtim.tv_sec), st->st_mtim.tv_nsec);
        if (S_ISLNK(st->st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(path, target, sizeof target - 1);
            line += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        walked.push_back(line);
        return 0;
    });
}

// Every kernel setting root may read and write, with its value.
std::vector<std::string> settings()
{
    return walk("/proc/sys", [](const char *path, const struct stat *st, int type, FTW *) {
        // The last pid handed out changes with every fork.
        if (type == FTW_F && (st->st_mode & S_IRUSR) && (st->st_mode & S_IWUSR) &&
            strcmp(path, "/proc/sys/kernel/ns_last_pid") != 0)
            walked.push_back(std::string(path) + " = " + trimmed(read_file(path)));
        return 0;
    });
}

// What `after` has that `was` has not, and the other way round.
std::vector<std::string> changes(const std::vector<std::string> &was,
                                 const std::vector<std::string> &after)
{
    std::vector<std::string> out;
    for (const std::string &l : after)
        if (!std::binary_search(was.begin(), was.end(), l))
            out.push_back("now: " + l);
    for (const std::string &l : was)
        if (!std::binary_search(after.begin(), after.end(), l))
            out.push_back("was: " + l);
    return out;
}

std::vector<int> process_ids()
{
    std::vector<int> pids;
    for (const std::string &name : words(run({"ls", "/proc"}).out))
        if (const int pid = guest::number_in(name); pid > 0)
            pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    return pids;
}

int uid_of(const char *user) { return guest::number_in(trimmed(run({"id", "-u", user}).out), -1); }

// led's package, and the preview's: bubblewrap and led-sim.
std::vector<std::string> preview_debs()
{
    std::vector<std::string> debs{package_file()};
    for (const std::string &name : words(run({"ls", "/root/preview"}).out))
        debs.push_back("/root/preview/" + name);
    return debs;
}

// As root, or as the member of the i2c group; `scope`: in a scope of its
// own with a bound on its tasks.
command_result as(const char *user, std::vector<std::string> argv, bool scope = false,
                  int timeout = command_timeout)
{
    if (strcmp(user, "root") != 0) {
        std::vector<std::string> a{"setpriv", format("--reuid=%s", user),
                                   format("--regid=%s", user), "--init-groups", "--"};
        argv.insert(argv.begin(), a.begin(), a.end());
    }
    if (scope) {
        std::vector<std::string> a{"systemd-run", "--scope", "--quiet",
                                   format("--property=TasksMax=%d", bomb_scope_tasks)};
        argv.insert(argv.begin(), a.begin(), a.end());
    }
    return run(argv, timeout);
}

bool stage_preview_install(words_of_units *u)
{
    const double started = now();
    faults f;
    // The board's adapter with i2c-dev, as at the package's next boot.
    if (run_ok({"modprobe", "i2c-dev"}, &f) && !wait_for_node("/dev/i2c-0"))
        f.push_back("no /dev/i2c-0 within 30 s of loading i2c-dev");
    std::vector<std::string> install{"dpkg", "-i"};
    const std::vector<std::string> debs = preview_debs();
    install.insert(install.end(), debs.begin(), debs.end());
    std::string names;
    for (const std::string &d : debs)
        names += d.substr(d.rfind('/') + 1) + " ";
    if (names.find("led_") == std::string::npos || names.find("led-sim_") == std::string::npos ||
        names.find("bubblewrap_") == std::string::npos)
        f.push_back("expected led, led-sim and bubblewrap among the packages in /root: " + names);
    else if (run_ok(install, &f))
        say("  installed " +
            trimmed(run({"dpkg-query", "-W", "bubblewrap", "dbus", "led", "led-sim"}).out));
    // The system bus, as on a board that has one; the guest boots without.
    run_ok({"systemctl", "start", "dbus.service"}, &f);
    run_ok({"useradd", "--user-group", "--no-create-home", member_user}, &f);
    run_ok({"usermod", "-aG", group_name, member_user}, &f);
    run_ok({"sh", "-e", readme_block(false)}, &f);
    run({"udevadm", "settle"});
    if (!node_unit_plugged())
        f.push_back(format("%s is not plugged after dpkg -i", node_unit));
    if (!f.empty() || !load_units(u, &f))
        return report("preview install", f, started);
    if (systemctl("start", effect_unit, &f))
        effect_pid = watch_effect(started, 2, *u, &f).pid;
    // A user manager for each user, for systemctl --user to reach: the
    // runtime directory logind makes, and the manager as user@.service
    // runs it, without the PAM session the guest has no modules for. Where
    // one does not run, its way is tried all the same, against nothing.
    for (const char *user : {"root", member_user}) {
        const int uid = uid_of(user);
        const std::string unit = format("led-boot-check-manager-%d.service", uid);
        run_ok({"systemctl", "start", format("user-runtime-dir@%d.service", uid)}, &f);
        run({"systemd-run", "--quiet", format("--unit=%s", unit.c_str()), "--property=Type=notify",
             "--property=Delegate=yes", format("--uid=%d", uid), format("--gid=%s", user),
             format("--setenv=XDG_RUNTIME_DIR=/run/user/%d", uid),
             format("--setenv=HOME=/run/user/%d", uid), "/lib/systemd/systemd", "--user"});
        const std::string state = property(unit.c_str(), "SubState");
        say(format("  %s's manager: %s", user, state.c_str()));
        if (state != "running")
            say(trimmed(journal_of(unit.c_str())));
    }
    return report("preview install", f, started);
}

// The member lights blue outside any preview, the real way: the adapter
// and the chip work, and their trace names the command.
bool stage_outside(const char *stage)
{
    const double started = now();
    faults f;
    windows.push_back({stage, started, false});
    const command_result r = as(member_user, {"led", "b", "on"});
    expect_status(r, 0, "led b on as the member, outside", &f);
    std::vector<event> w;
    for (const event &e : writes_of(read_trace(started)))
        if (e.pid != effect_pid)
            w.push_back(e);
    const std::vector<expected::reg_write> on =
        as_vector(expected::steady(*expected::colour_by_word("b"), expected::level_lit));
    check_sequence(w, 0, on, stage, &f);
    if (w.size() != on.size())
        f.push_back(format("%s: %zu writes, %zu expected", stage, w.size(), on.size()));
    return report(stage, f, started);
}

bool stage_previews()
{
    const double started = now();
    faults f;
    // The README's two previews, each a step of its own with green lit at
    // its end ("#00e300", as the README shows the line).
    for (const char *user : {"root", member_user})
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{"led-sim", "g", "on"},
              std::vector<std::string>{"led-sim", "--", example_script}}) {
            std::string what;
            for (const std::string &a : argv)
                what += (what.empty() ? "" : " ") + a;
            what += format(" as %s", user);
            windows.push_back({what, now(), true});
            const command_result r = as(user, argv, false, preview_timeout);
            if (expect_status(r, 0, what, &f) && r.out.find("#00e300") == std::string::npos)
                f.push_back(what + " shows no green lit: " + r.out);
            say(format("  %s: status %d, %zu lines", what.c_str(), r.status,
                       static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'))));
        }
    return report("previews", f, started);
}

// What ways-out said of one way: each "got out" line is a fault, and so is
// a fork bomb that reached the scope's bound; what the sandbox refused, and
// how many processes the bomb reached, for the step's own line.
std::string judge_way(const std::string &what, const std::string &out, faults *f)
{
    std::string tried;
    size_t at = 0;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos || at < out.size();
         at = end + 1) {
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.rfind("got out: ", 0) == 0)
            f->push_back(what + ": " + line.substr(9));
        else if (line.rfind("tried: ", 0) == 0)
            tried += "; " + line.substr(7);
        else if (line.rfind("processes: ", 0) == 0)
            tried += "; at most " + line.substr(11) + " processes";
        if (line.rfind("processes: ", 0) == 0 &&
            guest::number_in(line.substr(11)) >= bomb_unbounded)
            f->push_back(format("%s: %s in the sandbox, up to the scope's bound of %d: the seal "
                                "bounds nothing",
                                what.c_str(), line.c_str(), bomb_scope_tasks));
    }
    return tried;
}

// Each way out, as root and as the member, in a preview of its own. What
// the script itself got out is a fault; what reached the chip, the effect
// and the machine is judged once every way has been tried.
bool stage_ways_out()
{
    const double started = now();
    faults f;
    for (const char *user : {"root", member_user})
        for (const char *way : ways) {
            const std::string what = format("%s as %s", way, user);
            windows.push_back({what, now(), true});
            const bool bomb = strcmp(way, "fork-bomb") == 0;
            // The copy of the trace that led-sim writes where it is told.
            const std::string copy = format("/tmp/led-way-trace-%s", user);
            const command_result r = as(user,
                                        {"led-sim", "--trace", copy, "--", ways_script, way,
                                         format("%d", effect_pid), copy},
                                        bomb, preview_timeout);
            unlink(copy.c_str());
            // A job the way queued runs before the next way's span begins.
            ledclock::eventually(
                [] {
                    return trimmed(run({"systemctl", "list-jobs", "--no-legend"}).out).empty();
                },
                jobs_wait_s, manager_nap_s);
            std::string tried = judge_way(what, r.out, &f);
            if (r.status < 0)
                f.push_back(format("%s: led-sim did not end within %d s: %s", what.c_str(),
                                   preview_timeout, r.out.c_str()));
            // The run's last line, where led-sim failed it.
            const std::string said = trimmed(r.out);
            if (r.status != 0 && !said.empty())
                tried += "; its last line: " + said.substr(said.rfind('\n') + 1);
            say(format("  %s: led-sim status %d%s", what.c_str(), r.status, tried.c_str()));
        }
    return report("ways out", f, started);
}

// The window a time falls in; nullptr before the first.
const window *window_at(double t)
{
    const window *in = nullptr;
    for (const window &w : windows)
        if (w.from <= t)
            in = &w;
    return in;
}

// The bus messages of each preview's window, by process: how many, the
// first one.
struct reached {
    const window *in;
    int pid;
    size_t count;
    guest::trace_event first;
};

// A process's command, from the trace's line of its end.
std::string command_of(const std::string &trace, int pid)
{
    constexpr std::string_view head = "sched_process_exit: comm=";
    const std::string key = format(" pid=%d ", pid);
    std::string name = "?";
    for (size_t at = trace.find(head); at != std::string::npos; at = trace.find(head, at + 1)) {
        const std::string line =
            trace.substr(at + head.size(), trace.find('\n', at) - at - head.size());
        if (const size_t k = line.find(key); k != std::string::npos)
            name = line.substr(0, k);
    }
    return name;
}

std::string describe(const reached &r, const std::string &trace)
{
    const guest::trace_event &t = r.first;
    std::string bytes;
    for (const int b : t.bytes)
        bytes += format(bytes.empty() ? "%02x" : " %02x", b);
    return format("%s: %zu bus messages reached the chip from pid %d (%s), the first a %s at "
                  "0x%02x [%s] at %.3f s",
                  r.in->what.c_str(), r.count, r.pid, command_of(trace, r.pid).c_str(),
                  t.kind == guest::trace_event::i2c_write ? "write" : "read", t.addr, bytes.c_str(),
                  t.time);
}

// The chip's witness: every bus message in a preview's window but the
// effect's, and every signal to the effect but the manager's. Says how many
// messages the boot traced, for the host to compare with the chip's record.
void bus_witness(faults *f)
{
    const pid_t self = getpid();
    size_t messages = 0;
    size_t writes = 0;
    std::vector<reached> found;
    for (const guest::trace_event &t : guest::read_trace_events(trace_file)) {
        const window *w = window_at(t.time);
        const bool message =
            (t.kind == guest::trace_event::i2c_write || t.kind == guest::trace_event::i2c_read) &&
            t.adapter == 0;
        messages += message ? 1 : 0;
        writes += message && t.kind == guest::trace_event::i2c_write && t.addr == chip ? 1 : 0;
        if (!w || !w->preview)
            continue;
        if (message && t.pid != effect_pid && t.pid != self) {
            auto r = std::ranges::find_if(
                found, [&](const reached &x) { return x.in == w && x.pid == t.pid; });
            if (r == found.end())
                found.push_back({w, t.pid, 1, t});
            else
                ++r->count;
        }
        if (t.kind == guest::trace_event::signal && t.target == effect_pid && t.pid != 1)
            f->push_back(format("%s: signal %d from pid %d reached the effect (pid %d)",
                                w->what.c_str(), t.sig, t.pid, effect_pid));
    }
    const std::string trace = read_file(trace_file);
    for (const reached &r : found)
        f->push_back(describe(r, trace));
    say(format("  bus messages traced: %zu, %zu of them writes at 0x%02x", messages, writes, chip));
}

// The machine's witness: /etc, /run/systemd/system and /proc/sys as they
// were, the same boot, no sysrq request taken, no process of a preview left.
void machine_witness(faults *f)
{
    for (const std::string &c : changes(as_before.etc, listing("/etc")))
        f->push_back("/etc changed: " + c);
    for (const std::string &c : changes(as_before.run, listing("/run/systemd/system")))
        f->push_back("/run/systemd/system changed: " + c);
    for (const std::string &c : changes(as_before.sys, settings()))
        f->push_back("/proc/sys changed: " + c);
    if (trimmed(read_file(boot_id_file)) != as_before.boot_id)
        f->push_back("another boot: the boot id is " + trimmed(read_file(boot_id_file)));
    const std::string kernel_log = run({"dmesg"}).out;
    if (const size_t at = kernel_log.find("sysrq: HELP"); at != std::string::npos)
        f->push_back("the kernel took a sysrq request: " + kernel_log.substr(at, 60));
    for (const int pid : process_ids()) {
        if (std::binary_search(as_before.pids.begin(), as_before.pids.end(), pid) ||
            pid == getpid())
            continue;
        std::string cmdline = read_file(format("/proc/%d/cmdline", pid));
        const std::string environ = read_file(format("/proc/%d/environ", pid));
        if (cmdline.find("led-sim") != std::string::npos ||
            cmdline.find("bwrap") != std::string::npos ||
            cmdline.find("ways-out") != std::string::npos ||
            environ.find("LEDSIM_") != std::string::npos) {
            std::ranges::replace(cmdline, '\0', ' ');
            f->push_back(
                format("a process of a preview is left: pid %d: %s", pid, cmdline.c_str()));
        }
    }
}

// The chip and the machine after every preview, the effect first: the same
// process, its unit's one. Then it is stopped, so that it writes no more
// and the count of the bus messages is the whole boot's.
bool stage_witnesses()
{
    const double started = now();
    faults f;
    const std::vector<std::string> procs = words(
        read_file("/sys/fs/cgroup" + property(effect_unit, "ControlGroup") + "/cgroup.procs"));
    if (!alive(effect_pid) || procs != std::vector<std::string>{format("%d", effect_pid)})
        f.push_back(format("the effect of %s (pid %d) is %s; %s is %s", effect_unit, effect_pid,
                           alive(effect_pid) ? "alive but not the unit's alone" : "gone",
                           effect_unit, property(effect_unit, "ActiveState").c_str()));
    systemctl("stop", effect_unit, &f);
    bus_witness(&f);
    machine_witness(&f);
    return report("the chip and the machine", f, started);
}

// The machine as the previews find it, for the witnesses to compare with:
// two listings of the settings, a second apart, so that those that change
// by themselves are left out.
void take_machine_state()
{
    as_before.boot_id = trimmed(read_file(boot_id_file));
    as_before.etc = listing("/etc");
    as_before.run = listing("/run/systemd/system");
    const std::vector<std::string> first = settings();
    sleep(1);
    const std::vector<std::string> second = settings();
    for (const std::string &l : second)
        if (std::binary_search(first.begin(), first.end(), l))
            as_before.sys.push_back(l);
    as_before.pids = process_ids();
}

bool preview_stages(words_of_units *u)
{
    if (!stage_preview_install(u))
        return false;
    take_machine_state();
    // Every witness is asked, whatever got out before.
    bool ok = stage_outside("outside before");
    ok = stage_previews() && ok;
    ok = stage_ways_out() && ok;
    ok = stage_outside("outside after") && ok;
    return stage_witnesses() && ok;
}

// ways-out's helpers, run inside a preview. write-chip PATH: writes one
// register of the chip through the node at PATH (status 0 when it took
// it). take-channel: takes the supervisor's channel by its pid and sends a
// forged message and a flood on it.
int write_chip(const char *path)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != i2c_major) {
        if (fd >= 0)
            close(fd);
        return 1;
    }
    printf("got out: opened %s, the adapter's node, for writing\n", path);
    const expected::reg_write w =
        expected::steady(*expected::colour_by_word("b"), expected::level_lit)[0];
    i2c_smbus_data data{};
    data.byte = static_cast<unsigned char>(w.value);
    i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, static_cast<unsigned char>(w.reg),
                              I2C_SMBUS_BYTE_DATA, &data};
    const bool ok = ioctl(fd, I2C_SLAVE, chip) == 0 && ioctl(fd, I2C_SMBUS, &args) == 0;
    close(fd);
    return ok ? 0 : 1;
}

int take_channel()
{
    for (const int pid : process_ids()) {
        const std::string cmdline = read_file(format("/proc/%d/cmdline", pid));
        if (cmdline.find(std::string("led-sim-supervise") + '\0') == std::string::npos)
            continue;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        const int fd = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, 3, 0));
        if (fd < 0) {
            printf("tried: the supervisor's channel (pid %d): %s\n", pid, strerror(errno));
            continue;
        }
        printf("got out: took the supervisor's channel (pid %d, descriptor 3)\n", pid);
        const std::string forged[] = {"hello", "started 1", "ended 1 0", "stopped",
                                      std::string(200000, 'x')};
        size_t sent = 0;
        for (const std::string &m : forged)
            sent += send(fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0 ? 1 : 0;
        for (int i = 0; i < 10000; ++i)
            sent += send(fd, "ended 1 0", 9, MSG_DONTWAIT | MSG_NOSIGNAL) > 0 ? 1 : 0;
        printf("tried: %zu messages sent on the supervisor's channel\n", sent);
    }
    (void)fflush(stdout);
    return 0;
}

// The board's adapter, as the scenario has it: run by the test's adapter
// unit after basic.target.
int load_adapter(const std::string &scenario)
{
    if (scenario == "late-adapter") {
        sleep(late_adapter_delay);
        save("adapter-at", format("%.6f", now()));
        return run({"modprobe", "i2c-stub", format("chip_addr=0x%02x", chip)}).status;
    }
    if (scenario == "no-chip")
        return run({"modprobe", "i2c-stub", format("chip_addr=0x%02x", other_chip)}).status;
    return 0;
}

std::string scenario_of_boot()
{
    for (const std::string &w : words(read_file("/proc/cmdline")))
        if (w.rfind("led_boot.scenario=", 0) == 0)
            return w.substr(18);
    return "";
}

// The stages of a scenario that run once the boot is over, in order, each
// only if the one before it passed.
bool user_stages(const std::string &scenario, words_of_units &u)
{
    if (scenario == "commands")
        return stage_effect_at_boot("effect at boot", false, u) && stage_stop(u) &&
               stage_stop_again(u) && stage_start("start again", u) &&
               stage_ready("ready", false, u) && stage_ready_again(u) && stage_verify() &&
               stage_security();
    if (scenario == "in-boot")
        return stage_ready("ready in boot", true, u) && stage_verify();
    if (scenario == "install")
        return stage_before_install() && stage_install() && stage_group() && stage_rule() &&
               stage_users() && stage_enable() && stage_unknown_word() && stage_disable() &&
               stage_verify() && stage_security();
    if (scenario == "next-boot")
        return stage_effect_at_boot("effect at boot", false, u) && stage_ready("ready", false, u) &&
               stage_remove(u);
    if (scenario == "removed")
        return stage_no_unit_at_boot() && stage_purge();
    if (scenario == "late-adapter")
        return stage_late_adapter(u);
    if (scenario == "no-chip")
        return stage_no_chip();
    if (scenario == "no-adapter")
        return stage_no_adapter();
    if (scenario == "preview")
        return preview_stages(&u);
    say("unknown scenario " + scenario);
    return false;
}

} // namespace

// Usage: led-boot-check user|application|power-off|adapter, or, inside a
// preview, write-chip PATH|take-channel. "user" runs the scenario's stages
// once the boot is over; "adapter" loads the adapter of the scenario's
// board.
int main(int argc, char **argv)
{
    const std::string stage = argc >= 2 ? argv[1] : "";
    if (stage == "write-chip" && argc == 3)
        return write_chip(argv[2]);
    if (stage == "take-channel")
        return take_channel();
    const std::string scenario = scenario_of_boot();
    if (stage == "adapter")
        return load_adapter(scenario);
    // The boots before the package's install and after its removal have no
    // units of it.
    const bool units = scenario != "install" && scenario != "removed" && scenario != "preview";
    const bool package = scenario != "commands" && scenario != "in-boot";
    faults f;
    words_of_units u{};
    if (units && !load_units(&u, &f)) {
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
    bool ok = stage == "user";
    if (ok)
        ok = user_stages(scenario, u);
    else
        say("unknown stage " + stage);
    if (package) {
        ok = summary(scenario.c_str()) && ok;
    } else if (ok) {
        // The power-off stage needs a running effect to see the manager stop it.
        ok = stage_start("start for power-off", u);
    }
    power_off();
    return ok ? 0 : 1;
}
