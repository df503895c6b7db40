// The only userland of the arm64 test VM: it runs as /init, brings up the
// kernel interfaces, loads i2c-dev and the software SMBus adapter i2c-stub
// with a chip at 0x23, runs /led through a table of scenarios and judges
// each from the kernel's smbus trace events, the tool's two output streams,
// its exit status and the registers read back through i2c-dev. Every line
// meant for the host starts with "vm: "; the last one is "vm: summary: ...".
// What the tool must write comes from the tests' description of the board,
// tests/expected.h.
#include "expected.h"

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
#include <grp.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int chip = board::chip_address;
constexpr int other_chip = chip + 1;
constexpr int register_count = board::register_count;
constexpr int channels = board::channels_per_colour;
constexpr unsigned long write_byte_data_bit = I2C_FUNC_SMBUS_WRITE_BYTE_DATA;
constexpr const char *tracing = "/sys/kernel/tracing";
constexpr const char *functionality_param = "/sys/module/i2c_stub/parameters/functionality";

// How much of an effect a scenario must see: complete groups after the
// prelude. The levels and pauses are the board's.
struct effect_row {
    const char *word;
    int min_groups;
};
constexpr effect_row effects[] = {
    {"blink_fast", 4},
    {"breathe", 21},
};
// A gap between two groups may exceed the pause by this much (scheduling,
// timer slack and six emulated bus writes), and no more.
constexpr double gap_slack = 0.15;

enum class setup {
    none,
    node_moved,
    nodes_missing,
    unprivileged,
    readable_node,       // mode 0644, run as another user: it may read but not write
    readable_moved_node, // the same on /dev/i2c/0, with /dev/i2c-0 gone
    no_write_byte,
    no_chip
};
enum class outcome { steady, refused, failed_write, effect };

struct scenario {
    const char *name;
    const char *colour;
    const char *state;
    setup how;
    outcome expect;
    const char *out; // exact standard output
    double observe;  // effects: seconds to watch before the kill
};

constexpr scenario scenarios[] = {
    // Steady light: exact writes from the caller, registers as written.
    {"g on", "g", "on", setup::none, outcome::steady, "", 0},
    {"r off", "r", "off", setup::none, outcome::steady, "", 0},
    {"b on", "b", "on", setup::none, outcome::steady, "", 0},
    // Opening the adapter.
    {"only /dev/i2c/0", "g", "on", setup::node_moved, outcome::steady, "", 0},
    {"no node at all", "r", "on", setup::nodes_missing, outcome::refused, "can't open '/dev/i2c/0'",
     0},
    {"non-root user", "g", "on", setup::unprivileged, outcome::refused, "can't open '/dev/i2c-0'",
     0},
    {"node readable, not writable", "g", "on", setup::readable_node, outcome::refused,
     "can't open '/dev/i2c-0'", 0},
    {"only /dev/i2c/0, readable, not writable", "g", "on", setup::readable_moved_node,
     outcome::refused, "can't open '/dev/i2c/0'", 0},
    // Capability and bus failures.
    {"no write byte data", "g", "on", setup::no_write_byte, outcome::refused,
     "adapter has no SMBus write byte capability", 0},
    {"no chip at 0x23", "b", "on", setup::no_chip, outcome::failed_write, "Write i2c failed\n", 0},
    // Endless effects in the background, killed after a while: breathe is
    // watched past one whole cycle, into the doubled 0 at the next start.
    {"b blink_fast", "b", "blink_fast", setup::none, outcome::effect, "", 2.2},
    {"r breathe", "r", "breathe", setup::none, outcome::effect, "", 6.5},
};

// One write-byte-data transaction as the kernel traced it.
struct transaction {
    int pid;
    int bus;
    int addr;
    int reg;
    int value;
    int result;
    double time; // CLOCK_MONOTONIC seconds of the smbus_write event
};

struct registers {
    bool valid;
    int value[register_count];
};

struct run_result {
    int pid;
    int status; // as from waitpid
    std::string out;
    std::string err;
    double returned; // CLOCK_MONOTONIC seconds
    bool timed_out;
};

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("vm: ", stdout);
    vprintf(fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// C-style quoting, so that a missing or extra line end shows.
std::string quoted(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '\n')
            q += "\\n";
        else if (c == '"' || c == '\\')
            q += std::string("\\") + c;
        else
            q += c;
    }
    return q + "\"";
}

bool write_file(const std::string &path, const std::string &text, int flags = O_WRONLY)
{
    const int fd = open(path.c_str(), flags);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string read_file(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

[[noreturn]] void power_off(const char *why)
{
    if (why)
        say("summary: FAIL (%s)", why);
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}

bool load_module(const char *path, const char *params)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const long rc = syscall(SYS_finit_module, fd, params, 0);
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0;
}

bool unload_module(const char *name) { return syscall(SYS_delete_module, name, O_NONBLOCK) == 0; }

// The stub's chip address is fixed at load time, so a different chip means
// a reload. The adapter takes the lowest free number again: bus 0.
bool load_stub(int addr)
{
    return load_module("/modules/i2c-stub.ko", format("chip_addr=0x%02x", addr).c_str()) &&
           access("/dev/i2c-0", F_OK) == 0;
}

bool clear_trace() { return write_file(std::string(tracing) + "/trace", "", O_WRONLY | O_TRUNC); }

// Lines look like
//   led-71  [000] .....  3.141592: smbus_write: i2c-0 a=023 f=0000 c=2 BYTE_DATA l=1 [08]
//   led-71  [000] .....  3.141600: smbus_result: i2c-0 a=023 f=0000 c=2 BYTE_DATA wr res=0
bool parse_prefix(const std::string &line, size_t event_at, int *pid, double *time)
{
    const size_t bracket = line.find(" [");
    if (bracket == std::string::npos || bracket > event_at)
        return false;
    const size_t dash = line.rfind('-', bracket);
    const size_t stamp = line.rfind(' ', event_at - 1);
    if (dash == std::string::npos || stamp == std::string::npos)
        return false;
    return sscanf(line.c_str() + dash + 1, "%d", pid) == 1 &&
           sscanf(line.c_str() + stamp + 1, "%lf", time) == 1;
}

std::vector<transaction> read_trace(std::string *raw)
{
    std::vector<transaction> found;
    *raw = read_file(std::string(tracing) + "/trace");
    size_t start = 0;
    while (start < raw->size()) {
        size_t end = raw->find('\n', start);
        if (end == std::string::npos)
            end = raw->size();
        const std::string line = raw->substr(start, end - start);
        start = end + 1;
        const size_t w = line.find(": smbus_write: ");
        const size_t r = line.find(": smbus_result: ");
        int pid = 0;
        double time = 0;
        if (w != std::string::npos && parse_prefix(line, w, &pid, &time)) {
            int bus = -1;
            unsigned addr = 0, reg = 0, len = 0, value = 0;
            const bool byte_data =
                sscanf(line.c_str() + w,
                       ": smbus_write: i2c-%d a=%x f=%*x c=%x BYTE_DATA l=%u [%x]", &bus, &addr,
                       &reg, &len, &value) == 5 &&
                len == 1;
            // Another kind of transaction keeps value -1, which no check expects.
            found.push_back({pid, bus, static_cast<int>(addr), static_cast<int>(reg),
                             byte_data ? static_cast<int>(value) : -1, 1, time});
        } else if (r != std::string::npos && parse_prefix(line, r, &pid, &time) &&
                   line.find(" wr res=") != std::string::npos) {
            int res = 0;
            sscanf(line.c_str() + line.find(" wr res=") + 8, "%d", &res);
            // The result belongs to the last open write of the same process.
            for (auto it = found.rbegin(); it != found.rend(); ++it)
                if (it->pid == pid && it->result == 1) {
                    it->result = res;
                    break;
                }
        }
    }
    return found;
}

registers read_registers()
{
    registers regs{};
    const int fd = open("/dev/i2c-0", O_RDWR);
    if (fd < 0)
        return regs;
    regs.valid = ioctl(fd, I2C_SLAVE_FORCE, chip) == 0;
    for (int reg = 0; regs.valid && reg < register_count; ++reg) {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data args{I2C_SMBUS_READ, static_cast<__u8>(reg), I2C_SMBUS_BYTE_DATA,
                                  &data};
        regs.valid = ioctl(fd, I2C_SMBUS, &args) == 0;
        regs.value[reg] = data.byte;
    }
    close(fd);
    return regs;
}

// Runs /led with the two words, its standard output and error on separate
// pipes, and waits until both pipes close and the caller has exited.
run_result run_led(const char *colour, const char *state, bool unprivileged)
{
    run_result res{-1, -1, "", "", 0, false};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        return res;
    res.pid = fork();
    if (res.pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (unprivileged && (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0))
            _exit(121);
        execl("/led", "led", colour, state, static_cast<char *>(nullptr));
        _exit(122);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, 10000) <= 0) {
            res.timed_out = true;
            break;
        }
        for (pollfd &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[512];
            const ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0) {
                (p.fd == out[0] ? res.out : res.err).append(buf, static_cast<size_t>(n));
            } else {
                close(p.fd);
                p.fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (res.timed_out)
        kill(res.pid, SIGKILL);
    waitpid(res.pid, &res.status, 0);
    res.returned = now();
    return res;
}

// Collects exited orphans: as pid 1 the init inherits the session leaders
// that detachment leaves behind. Says so when the effect process is one.
void reap_orphans(int keep)
{
    for (;;) {
        int status;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        if (pid == keep)
            say("  effect process %d ended by itself (status 0x%x)", pid, status);
    }
}

struct write_op {
    int reg;
    int value;
};

// What every run of the tool writes first: the chip setup and the darkening
// of the two other colours.
std::vector<write_op> expected_prefix(const board::colour &c)
{
    std::vector<write_op> ops;
    for (const board::reg_write &w : board::prelude(c))
        ops.push_back({w.reg, w.value});
    return ops;
}

const effect_row *find_effect(const char *word)
{
    for (const effect_row &e : effects)
        if (strcmp(e.word, word) == 0)
            return &e;
    return nullptr;
}

std::string describe(const transaction &t)
{
    return format("pid %d i2c-%d 0x%02x reg 0x%02x <- 0x%02x res %d at %.6f", t.pid, t.bus, t.addr,
                  t.reg, t.value, t.result, t.time);
}

// Compares the traced writes with the expected ones, all by one process.
void check_writes(const std::vector<transaction> &seen, size_t from,
                  const std::vector<write_op> &want, int pid, std::vector<std::string> *faults)
{
    if (seen.size() < from + want.size())
        faults->push_back(
            format("%zu writes traced, %zu expected", seen.size() - from, want.size()));
    for (size_t i = 0; i < want.size() && from + i < seen.size(); ++i) {
        const transaction &t = seen[from + i];
        if (t.pid != pid || t.bus != 0 || t.addr != chip || t.reg != want[i].reg ||
            t.value != want[i].value || t.result != 0) {
            faults->push_back(format("write %zu: %s, expected pid %d i2c-0 0x%02x reg 0x%02x <- "
                                     "0x%02x res 0",
                                     i + 1, describe(t).c_str(), pid, chip, want[i].reg,
                                     want[i].value));
            return;
        }
    }
}

// The effect's groups after the prefix: the active table in order, the
// level sequence from its start, and pauses of the right length between.
void check_groups(const std::vector<transaction> &seen, size_t from, const board::colour &c,
                  const board::state &s, const effect_row &e, int pid,
                  std::vector<std::string> *faults)
{
    const double pause = board::effect_pause_us(s.kind) / 1e6;
    const size_t writes = seen.size() - from;
    const size_t complete = writes / channels;
    if (complete < static_cast<size_t>(e.min_groups))
        faults->push_back(
            format("%zu complete groups, at least %d expected", complete, e.min_groups));
    std::string levels;
    double shortest = 1e9, longest = 0;
    for (size_t i = 0; i < writes; ++i) {
        const transaction &t = seen[from + i];
        const size_t group = i / channels;
        const int level = board::effect_level(s.kind, group);
        if (i % channels == 0)
            levels += format(" %d", t.value);
        const int reg = c.channels[i % channels];
        if (t.pid != pid || t.addr != chip || t.reg != reg || t.value != level || t.result != 0) {
            faults->push_back(format("group %zu write %zu: %s, expected reg 0x%02x <- 0x%02x",
                                     group + 1, i % channels + 1, describe(t).c_str(), reg, level));
            return;
        }
        if (i % channels == 0 && group > 0) {
            const double gap = t.time - seen[from + i - 1].time;
            shortest = gap < shortest ? gap : shortest;
            longest = gap > longest ? gap : longest;
            if (gap < pause || gap > pause + gap_slack)
                faults->push_back(format("gap before group %zu: %.3f s, expected %.3f..%.3f s",
                                         group + 1, gap, pause, pause + gap_slack));
        }
    }
    say("  levels:%s; gaps %.3f..%.3f s", levels.c_str(), shortest, longest);
}

// "major:minor" of the adapter's i2c-dev node.
std::string node_device()
{
    std::string dev = read_file("/sys/class/i2c-dev/i2c-0/dev");
    while (!dev.empty() && dev.back() == '\n')
        dev.pop_back();
    return dev;
}

bool make_node(const char *path, const std::string &dev)
{
    unsigned major_no = 0, minor_no = 0;
    if (sscanf(dev.c_str(), "%u:%u", &major_no, &minor_no) != 2)
        return false;
    return mknod(path, S_IFCHR | 0600, makedev(major_no, minor_no)) == 0;
}

unsigned long saved_functionality = 0;
mode_t saved_node_mode = 0;

// Moves the node, masks a capability or swaps the chip before a run; undo()
// puts it back. Returns false when the arrangement itself failed.
bool arrange(setup how)
{
    switch (how) {
    case setup::none:
    case setup::unprivileged:
        return true;
    case setup::node_moved:
        return (mkdir("/dev/i2c", 0755) == 0 || errno == EEXIST) &&
               make_node("/dev/i2c/0", node_device()) && unlink("/dev/i2c-0") == 0;
    case setup::nodes_missing:
        return unlink("/dev/i2c-0") == 0;
    case setup::readable_node: {
        struct stat st;
        if (stat("/dev/i2c-0", &st) != 0)
            return false;
        saved_node_mode = st.st_mode & 07777;
        return chmod("/dev/i2c-0", 0644) == 0;
    }
    case setup::readable_moved_node:
        return arrange(setup::node_moved) && chmod("/dev/i2c/0", 0644) == 0;
    case setup::no_write_byte:
        saved_functionality = strtoul(read_file(functionality_param).c_str(), nullptr, 0);
        return (saved_functionality & write_byte_data_bit) &&
               write_file(functionality_param,
                          format("0x%lx", saved_functionality & ~write_byte_data_bit));
    case setup::no_chip:
        return unload_module("i2c_stub") && load_stub(other_chip);
    }
    return false;
}

bool undo(setup how, const std::string &dev)
{
    switch (how) {
    case setup::none:
    case setup::unprivileged:
        return true;
    case setup::node_moved:
        return make_node("/dev/i2c-0", dev) && unlink("/dev/i2c/0") == 0 && rmdir("/dev/i2c") == 0;
    case setup::nodes_missing:
        return make_node("/dev/i2c-0", dev);
    case setup::readable_node:
        return chmod("/dev/i2c-0", saved_node_mode) == 0;
    case setup::readable_moved_node:
        return undo(setup::node_moved, dev);
    case setup::no_write_byte:
        return write_file(functionality_param, format("0x%lx", saved_functionality));
    case setup::no_chip:
        return unload_module("i2c_stub") && load_stub(chip);
    }
    return false;
}

bool run_scenario(const scenario &s)
{
    std::vector<std::string> faults;
    const board::colour *colour = board::colour_by_word(s.colour);
    const board::state *state = board::state_by_word(s.state);
    const effect_row *effect = find_effect(s.state);
    if (!colour || !state) {
        say("FAIL %s: \"%s %s\" are not words of the board", s.name, s.colour, s.state);
        return false;
    }
    const std::string dev = node_device();
    const registers before = read_registers();
    const double started = now();

    if (!clear_trace() || !arrange(s.how)) {
        say("FAIL %s: cannot arrange the scenario (%s)", s.name, strerror(errno));
        return false;
    }
    const run_result run = run_led(s.colour, s.state,
                                   s.how == setup::unprivileged || s.how == setup::readable_node ||
                                       s.how == setup::readable_moved_node);

    int effect_pid = -1;
    std::string raw;
    std::vector<transaction> seen;
    if (s.expect == outcome::effect && !run.timed_out) {
        reap_orphans(-1);
        usleep(static_cast<useconds_t>(s.observe * 1e6));
        seen = read_trace(&raw);
        if (!seen.empty())
            effect_pid = seen.front().pid;
        reap_orphans(effect_pid);
        if (effect_pid > 0 && kill(effect_pid, SIGTERM) == 0) {
            int status = 0;
            if (waitpid(effect_pid, &status, 0) != effect_pid || !WIFSIGNALED(status) ||
                WTERMSIG(status) != SIGTERM)
                faults.push_back(
                    format("effect process %d did not end by SIGTERM (0x%x)", effect_pid, status));
        } else {
            faults.push_back("no running effect process to kill");
        }
    }
    seen = read_trace(&raw);
    if (!undo(s.how, dev))
        faults.push_back(format("cannot restore after the scenario (%s)", strerror(errno)));
    const registers after = read_registers();

    // What the caller returned and printed.
    const int want_status = s.expect == outcome::steady || s.expect == outcome::effect ? 0 : 255;
    if (run.timed_out)
        faults.push_back("the caller's output did not close within 10 s");
    else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != want_status)
        faults.push_back(format("wait status 0x%x, expected exit %d", run.status, want_status));
    if (run.out != s.out)
        faults.push_back("stdout " + quoted(run.out) + ", expected " + quoted(s.out));
    if (!run.err.empty())
        faults.push_back("stderr " + quoted(run.err) + ", expected nothing");

    // What reached the adapter.
    switch (s.expect) {
    case outcome::steady: {
        std::vector<write_op> want;
        for (const board::reg_write &w :
             board::steady(*colour, board::effect_level(state->kind, 0)))
            want.push_back({w.reg, w.value});
        check_writes(seen, 0, want, run.pid, &faults);
        if (seen.size() > want.size())
            faults.push_back(format("%zu writes traced, %zu expected", seen.size(), want.size()));
        break;
    }
    case outcome::refused:
        if (!seen.empty())
            faults.push_back(format("%zu writes traced, none expected; first: %s", seen.size(),
                                    describe(seen.front()).c_str()));
        break;
    case outcome::failed_write: {
        const board::reg_write first = board::setup_writes[0];
        if (seen.size() != 1 || seen[0].pid != run.pid || seen[0].addr != chip ||
            seen[0].reg != first.reg || seen[0].value != first.value || seen[0].result >= 0)
            faults.push_back(format("%zu writes traced, expected one failed write of reg 0x%02x",
                                    seen.size(), first.reg));
        else
            say("  the failed write: %s", describe(seen[0]).c_str());
        break;
    }
    case outcome::effect: {
        const std::vector<write_op> want = expected_prefix(*colour);
        for (const transaction &t : seen)
            if (t.pid == run.pid)
                faults.push_back("the caller itself wrote: " + describe(t));
        check_writes(seen, 0, want, effect_pid, &faults);
        if (seen.size() >= want.size()) {
            if (!effect)
                faults.push_back(format("no effect row for \"%s\"", s.state));
            else
                check_groups(seen, want.size(), *colour, *state, *effect, effect_pid, &faults);
            // The caller was back before the effect got past its first pause.
            const size_t second = want.size() + channels;
            if (second < seen.size() && run.returned > seen[second].time)
                faults.push_back(format("the caller returned at %.6f, after the effect's second "
                                        "group at %.6f",
                                        run.returned, seen[second].time));
        }
        break;
    }
    }

    // The registers read back: what was there before, plus every successful
    // traced write; with no chip at 0x23 there is nothing to read.
    if (s.how != setup::no_chip) {
        registers want = before;
        for (const transaction &t : seen)
            if (t.result == 0 && t.addr == chip && t.reg >= 0 && t.reg < register_count)
                want.value[t.reg] = t.value;
        if (!before.valid || !after.valid)
            faults.push_back("registers cannot be read back");
        for (int reg = 0; before.valid && after.valid && reg < register_count; ++reg)
            if (after.value[reg] != want.value[reg])
                faults.push_back(format("register 0x%02x reads 0x%02x, expected 0x%02x", reg,
                                        after.value[reg], want.value[reg]));
    }

    const bool pass = faults.empty();
    say("%s %s (exit 0x%x, %zu writes, %.2f s)", pass ? "PASS" : "FAIL", s.name, run.status,
        seen.size(), now() - started);
    for (const std::string &f : faults)
        say("  %s", f.c_str());
    if (!pass) {
        say("  stdout %s stderr %s", quoted(run.out).c_str(), quoted(run.err).c_str());
        for (const transaction &t : seen)
            say("  trace %s", describe(t).c_str());
    }
    if (after.valid) {
        std::string line;
        for (int reg = 0; reg < register_count; ++reg)
            line += format(" %x", after.value[reg]);
        say("  registers 00..13:%s", line.c_str());
    }
    return pass;
}

bool bring_up()
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0555);
    mkdir("/sys", 0555);
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) < 0 && errno != EBUSY)
        return false;
    // The initramfs has no /dev/console of its own: take it from devtmpfs.
    const int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            dup2(console, fd);
        if (console > 2)
            close(console);
    }
    return mount("proc", "/proc", "proc", 0, nullptr) == 0 &&
           mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0 &&
           mount("tracefs", tracing, "tracefs", 0, nullptr) == 0;
}

bool enable_tracing()
{
    const std::string t = tracing;
    return write_file(t + "/trace_clock", "mono") &&
           write_file(t + "/events/smbus/smbus_write/enable", "1") &&
           write_file(t + "/events/smbus/smbus_result/enable", "1") && clear_trace();
}

} // namespace

int main()
{
    const double boot = now();
    if (!bring_up())
        power_off("cannot mount the kernel file systems");
    write_file("/proc/sys/kernel/printk", "1"); // keep kernel messages off the report
    utsname u;
    uname(&u);
    say("kernel %s %s %s", u.release, u.version, u.machine);
    if (!load_module("/modules/i2c-dev.ko", ""))
        power_off(format("i2c-dev: %s", strerror(errno)).c_str());
    if (!load_stub(chip))
        power_off(format("i2c-stub: %s", strerror(errno)).c_str());
    if (!enable_tracing())
        power_off("cannot enable the smbus trace events");
    {
        const int fd = open("/dev/i2c-0", O_RDWR);
        unsigned long funcs = 0;
        ioctl(fd, I2C_FUNCS, &funcs);
        close(fd);
        std::string name = read_file("/sys/class/i2c-dev/i2c-0/name");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        say("adapter i2c-0 \"%s\" functionality 0x%08lx, up %.2f s after init started",
            name.c_str(), funcs, now() - boot);
    }

    std::string failed;
    for (const scenario &s : scenarios)
        if (!run_scenario(s))
            failed += failed.empty() ? s.name : std::string(", ") + s.name;
    if (failed.empty())
        say("summary: PASS");
    else
        say("summary: FAIL (%s)", failed.c_str());
    power_off(nullptr);
}
