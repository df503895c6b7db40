// The only userland of the arm64 test VM: it runs as /init, brings up the
// kernel interfaces and loads the adapter named after "--" on the kernel
// command line:
//   virtio  the kernel's virtio I2C driver, a bus driver as a board has one,
//           in front of the vhost-user chip that tests/vm/run serves on the host;
//   stub    the kernel's software SMBus adapter i2c-stub with a chip at 0x23.
// It runs /led through the scenarios of that adapter and judges each from
// the kernel's trace events (smbus, and on virtio also i2c: the messages the
// driver was handed), the tool's two output streams, its exit status and
// the registers read back afterwards, which each case first fills with a
// pattern the tool must overwrite. All of them are held against one list of
// the writes the case must put on the bus, made from the board description
// (tests/expected.h). On virtio it also prints the messages the vhost-user chip must
// have received, for tests/vm/run to compare with the vhost-user chip's record.
// Every line meant for the host starts with "vm: "; the last one is
// "vm: summary: ...".
#include "expected.h"
#include "guest.h"
#include "test_spawn.h"
#include "vhost_user_chip.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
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

using guest::format;
using guest::read_file;
using guest::registers;
using ledclock::now;
using vhost_user_chip::result;

constexpr int chip = board::chip_address;
constexpr int other_chip = chip + 1;
constexpr int register_count = board::register_count;
constexpr int channels = expected::channels_per_colour;
constexpr unsigned long write_byte_data_bit = I2C_FUNC_SMBUS_WRITE_BYTE_DATA;
constexpr const char *tracing = "/sys/kernel/tracing";
constexpr const char *functionality_param = "/sys/module/i2c_stub/parameters/functionality";
constexpr gid_t i2c_group = 990; // stands for the group the package's udev rule gives the node
constexpr uid_t nobody = 65534;

enum class adapter { virtio, stub };
adapter bus = adapter::virtio;

// What a register holds before each case: no value the tool writes.
constexpr int pattern(int reg) { return 0xa0 + reg; }

// How much of an effect a scenario must see: complete groups after the
// prelude, a whole cycle and the first group of the next (the cycle starts
// again: breathe's doubled 0), and at least four. It watches for the time
// they take and a second more, for the start and the emulated bus. The
// levels and pauses are the board's.
constexpr std::size_t least_groups = 4;
constexpr double watch_margin_s = 1.0;
std::size_t groups_to_see(const expected::state &s)
{
    return std::max(expected::effect_cycle(s.kind).size() + 1, least_groups);
}
double seconds_to_watch(const expected::state &s)
{
    return static_cast<double>(groups_to_see(s) - 1) * expected::effect_pause_us(s.kind) / 1e6 +
           watch_margin_s;
}
// A gap between two groups may exceed the pause by this much (scheduling,
// timer slack and six emulated bus writes), and no more.
constexpr double gap_slack = 0.15;

enum class setup {
    none,
    node_moved,
    nodes_missing,
    unprivileged,
    i2c_member,          // a non-root user in the group that owns a 0660 node
    readable_node,       // mode 0644, run as another user: it may read but not write
    readable_moved_node, // the same on /dev/i2c/0, with /dev/i2c-0 gone
    no_write_byte,
    no_chip
};
enum class outcome { steady, refused, failed_write, effect };

constexpr unsigned on_virtio = 1;
constexpr unsigned on_stub = 2;
constexpr unsigned on_both = on_virtio | on_stub;

struct scenario {
    std::string name;
    unsigned adapters;
    const char *colour;
    const char *state;
    setup how;
    int fail_at; // the tool's write the vhost-user chip fails, from 1; 0: none
    outcome expect;
    const char *out; // exact standard output
    double observe;  // endless effects: seconds to watch before the kill
};

const scenario fixed_scenarios[] = {
    // Steady light: exact writes from the caller, registers as written.
    {"g on", on_both, "g", "on", setup::none, 0, outcome::steady, "", 0},
    {"g off", on_both, "g", "off", setup::none, 0, outcome::steady, "", 0},
    {"r on", on_both, "r", "on", setup::none, 0, outcome::steady, "", 0},
    {"r off", on_both, "r", "off", setup::none, 0, outcome::steady, "", 0},
    {"b on", on_both, "b", "on", setup::none, 0, outcome::steady, "", 0},
    {"b off", on_both, "b", "off", setup::none, 0, outcome::steady, "", 0},
    // Opening the adapter.
    {"only /dev/i2c/0", on_virtio, "g", "on", setup::node_moved, 0, outcome::steady, "", 0},
    {"no node at all", on_virtio, "r", "on", setup::nodes_missing, 0, outcome::refused,
     "can't open '/dev/i2c/0'", 0},
    {"non-root user", on_virtio, "g", "on", setup::unprivileged, 0, outcome::refused,
     "can't open '/dev/i2c-0'", 0},
    {"non-root user in the i2c group", on_virtio, "b", "on", setup::i2c_member, 0, outcome::steady,
     "", 0},
    {"node readable, not writable", on_virtio, "g", "on", setup::readable_node, 0, outcome::refused,
     "can't open '/dev/i2c-0'", 0},
    {"only /dev/i2c/0, readable, not writable", on_virtio, "g", "on", setup::readable_moved_node, 0,
     outcome::refused, "can't open '/dev/i2c/0'", 0},
    // Capability and bus failures: each failing write ends the tool there.
    {"no write byte data", on_stub, "g", "on", setup::no_write_byte, 0, outcome::refused,
     "adapter has no SMBus write byte capability", 0},
    {"no chip at 0x23", on_both, "b", "on", setup::no_chip, 0, outcome::failed_write,
     "Write i2c failed\n", 0},
    {"g on, write 1 fails", on_virtio, "g", "on", setup::none, 1, outcome::failed_write,
     "Write i2c failed\n", 0},
    {"g on, write 2 fails", on_virtio, "g", "on", setup::none, 2, outcome::failed_write,
     "Write i2c failed\n", 0},
    {"g on, write 3 fails", on_virtio, "g", "on", setup::none, 3, outcome::failed_write,
     "Write i2c failed\n", 0},
    {"g on, write 9 fails", on_virtio, "g", "on", setup::none, 9, outcome::failed_write,
     "Write i2c failed\n", 0},
    {"g on, write 15 fails", on_virtio, "g", "on", setup::none, 15, outcome::failed_write,
     "Write i2c failed\n", 0},
    {"g on, write 20 fails", on_virtio, "g", "on", setup::none, 20, outcome::failed_write,
     "Write i2c failed\n", 0},
};

// An effect that ends by itself at a failing write in its second group.
const scenario failing_effect = {
    "r blink_fast, write 23 fails",
    on_virtio,
    "r",
    "blink_fast",
    setup::none,
    23,
    outcome::effect,
    "",
    0,
};

// The fixed scenarios, then every endless effect of the board, the colours
// taking turns from green ("g blink_slow"): each in the background, killed
// in a pause once it has been watched; then the failing effect.
std::vector<scenario> scenarios()
{
    std::vector<scenario> all(std::begin(fixed_scenarios), std::end(fixed_scenarios));
    for (const expected::effect_case &e : expected::effect_cases(expected::green))
        all.push_back({std::string(e.colour->word) + " " + e.state->word, on_virtio, e.colour->word,
                       e.state->word, setup::none, 0, outcome::effect, "",
                       seconds_to_watch(*e.state)});
    all.push_back(failing_effect);
    return all;
}

// One write the case must put on the bus, and what the chip makes of it.
struct bus_write {
    int reg;
    int value;
    result chip;
};

// One write-byte-data transaction as the kernel traced it.
struct transaction {
    int pid;
    int bus;
    int addr;
    int reg;
    int value;
    int result;  // guest::result_pending while no result was traced
    double time; // CLOCK_MONOTONIC seconds of the smbus_write event
};

// One I2C transfer as the kernel handed it to the bus driver.
struct i2c_message {
    bool read;
    int addr;
    int flags;
    std::vector<int> bytes; // written; a read's length only
    int len;
};
struct i2c_transfer {
    int pid;
    int bus;
    std::vector<i2c_message> messages;
    int count; // i2c_result's n and ret; -1 while no result was traced
    int ret;
};

struct trace_log {
    std::vector<transaction> smbus;
    std::vector<i2c_transfer> i2c;
};

enum class user { root, nobody, i2c_member };

struct run_result {
    int pid;
    ledproc::outcome ended;
};

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    (void)fputs("vm: ", stdout);
    (void)vprintf(fmt, ap);
    va_end(ap);
    (void)fputc('\n', stdout);
    (void)fflush(stdout);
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

// The open transfer of a process, the last one it started.
i2c_transfer *open_transfer(std::vector<i2c_transfer> &found, int pid)
{
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (it->pid == pid)
            return it->count < 0 ? &*it : nullptr;
    return nullptr;
}

trace_log read_trace()
{
    trace_log log;
    for (const guest::trace_event &e : guest::read_trace_events(std::string(tracing) + "/trace")) {
        switch (e.kind) {
        case guest::trace_event::smbus_write:
            // Another kind of transaction keeps value -1, which no check expects.
            log.smbus.push_back(
                {e.pid, e.adapter, e.addr, e.reg, e.value, guest::result_pending, e.time});
            break;
        case guest::trace_event::smbus_result:
            guest::settle_result(log.smbus, e.pid, e.result);
            break;
        case guest::trace_event::i2c_write:
        case guest::trace_event::i2c_read: {
            i2c_transfer *t = open_transfer(log.i2c, e.pid);
            if (e.nr == 0 || !t) {
                log.i2c.push_back({e.pid, e.adapter, {}, -1, 0});
                t = &log.i2c.back();
            }
            t->messages.push_back(
                {e.kind == guest::trace_event::i2c_read, e.addr, e.flags, e.bytes, e.len});
            break;
        }
        case guest::trace_event::i2c_result:
            if (i2c_transfer *t = open_transfer(log.i2c, e.pid)) {
                t->count = e.count;
                t->ret = e.result;
            }
            break;
        default:
            break;
        }
    }
    return log;
}

// The registers through the bus: on virtio one plain I2C transfer, the
// register pointer then a read of all of them; the stub knows SMBus only.
registers read_registers()
{
    if (bus != adapter::virtio)
        return guest::read_registers_smbus("/dev/i2c-0");
    registers regs{};
    const int fd = open("/dev/i2c-0", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return regs;
    __u8 first = 0;
    __u8 data[register_count] = {};
    i2c_msg msgs[2] = {{chip, 0, 1, &first}, {chip, I2C_M_RD, register_count, data}};
    i2c_rdwr_ioctl_data rdwr{msgs, 2};
    regs.valid = ioctl(fd, I2C_RDWR, &rdwr) == 2;
    for (int reg = 0; reg < register_count; ++reg)
        regs.value[reg] = data[reg];
    close(fd);
    return regs;
}

// One plain I2C write, as the init's own messages to the vhost-user chip are.
bool i2c_write(int addr, const std::vector<__u8> &bytes)
{
    const int fd = open("/dev/i2c-0", O_RDWR);
    if (fd < 0)
        return false;
    std::vector<__u8> buf = bytes;
    i2c_msg msg{static_cast<__u16>(addr), 0, static_cast<__u16>(buf.size()), buf.data()};
    i2c_rdwr_ioctl_data rdwr{&msg, 1};
    const bool ok = ioctl(fd, I2C_RDWR, &rdwr) == 1;
    close(fd);
    return ok;
}

// The register pointer 0, then the pattern for every register.
std::vector<__u8> pattern_fill()
{
    std::vector<__u8> bytes = {0};
    for (int reg = 0; reg < register_count; ++reg)
        bytes.push_back(static_cast<__u8>(pattern(reg)));
    return bytes;
}

// Puts the pattern into every register: on virtio one write from register
// 0, on the stub one SMBus write each.
bool fill_registers()
{
    if (bus == adapter::virtio)
        return i2c_write(chip, pattern_fill());
    const int fd = open("/dev/i2c-0", O_RDWR);
    bool ok = fd >= 0 && ioctl(fd, I2C_SLAVE_FORCE, chip) == 0;
    for (int reg = 0; ok && reg < register_count; ++reg) {
        i2c_smbus_data data{};
        data.byte = static_cast<__u8>(pattern(reg));
        i2c_smbus_ioctl_data args{I2C_SMBUS_WRITE, static_cast<__u8>(reg), I2C_SMBUS_BYTE_DATA,
                                  &data};
        ok = ioctl(fd, I2C_SMBUS, &args) == 0;
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

// The messages the vhost-user chip must have received in one case, in its
// record's form.
struct chip_expectation {
    std::vector<std::string> lines;
    void add(int addr, bool read, const std::vector<__u8> &bytes, result r)
    {
        lines.push_back(vhost_user_chip::record_line(addr, read, bytes.data(), bytes.size(), r));
    }
};

bool control(vhost_user_chip::command cmd, int arg, chip_expectation *chip_lines)
{
    const std::vector<__u8> bytes = {cmd, static_cast<__u8>(arg)};
    chip_lines->add(vhost_user_chip::control_address, false, bytes, result::ok);
    return i2c_write(vhost_user_chip::control_address, bytes);
}

// Runs /led with the two words, its standard output and error apart, and
// waits until both close and the caller has exited.
run_result run_led(const char *colour, const char *state, user as)
{
    constexpr double output_limit_s = 10;
    ledproc::command c;
    c.program = "/led";
    c.argv = {"led", colour, state};
    c.null_input = true;
    if (as != user::root)
        c.set_up = [as] {
            const gid_t groups[] = {i2c_group};
            return setgroups(as == user::i2c_member ? 1 : 0, groups) == 0 && setgid(nobody) == 0 &&
                   setuid(nobody) == 0;
        };
    ledproc::child ch = ledproc::start(c);
    const pid_t pid = ch.pid;
    return {pid, ledproc::finish(ch, {.silence_s = output_limit_s, .end_s = output_limit_s})};
}

// As pid 1 the init inherits the session leaders that detachment leaves
// behind: the ended ones are collected here with their statuses, as the
// shell reports them.
struct ended_process {
    pid_t pid;
    int status;
};
std::vector<ended_process> ended;

void reap_orphans()
{
    for (;;) {
        int status;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        ended.push_back({pid, ledproc::shell_status(status)});
    }
}

const ended_process *find_ended(pid_t pid)
{
    reap_orphans();
    for (const ended_process &e : ended)
        if (e.pid == pid)
            return &e;
    return nullptr;
}

// The n-th write (from 0) of a command's endless sequence: the prelude,
// then one group of the colour's channels per level of its state.
expected::reg_write sequence_write(const expected::colour &c, const expected::state &s, size_t n)
{
    if (n < expected::prelude_writes)
        return expected::prelude(c)[n];
    const size_t i = n - expected::prelude_writes;
    return {c.channels[i % channels], expected::effect_level(s.kind, i / channels)};
}

// The case's writes: the first `count` of the sequence, the last of them
// failing at the chip where the case makes one fail.
std::vector<bus_write> expected_writes(const expected::colour &c, const expected::state &s,
                                       size_t count, result last)
{
    std::vector<bus_write> want;
    for (size_t n = 0; n < count; ++n) {
        const expected::reg_write w = sequence_write(c, s, n);
        want.push_back({w.reg, w.value, n + 1 == count ? last : result::ok});
    }
    return want;
}

std::string describe(const transaction &t)
{
    return format("pid %d i2c-%d 0x%02x reg 0x%02x <- 0x%02x res %d at %.6f", t.pid, t.bus, t.addr,
                  t.reg, t.value, t.result, t.time);
}

std::string describe(const i2c_transfer &t)
{
    std::string s = format("pid %d i2c-%d", t.pid, t.bus);
    for (const i2c_message &m : t.messages) {
        s +=
            format(" %s a=0x%02x f=0x%04x l=%d", m.read ? "read" : "write", m.addr, m.flags, m.len);
        if (!m.read) {
            s += " [";
            for (size_t i = 0; i < m.bytes.size(); ++i)
                s += format(i ? " %02x" : "%02x", m.bytes[i]);
            s += "]";
        }
    }
    return s + format(" n=%d ret=%d", t.count, t.ret);
}

// The errno a failing write gives: the virtio driver reports a short
// transfer, which the kernel's SMBus emulation turns into EIO; the stub
// has no device at the address.
int failed_write_result() { return bus == adapter::virtio ? -EIO : -ENODEV; }

// Holds a traced record against the case's writes, one entry each: the
// count, then the first entry that differs.
template <typename T, typename Same, typename Expected>
void check_trace(const char *record, const char *entry, const std::vector<T> &seen,
                 const std::vector<bus_write> &want, Same same, Expected expected,
                 std::vector<std::string> *faults)
{
    if (seen.size() != want.size())
        faults->push_back(
            format("%s: %zu %ss traced, %zu expected", record, seen.size(), entry, want.size()));
    for (size_t i = 0; i < want.size() && i < seen.size(); ++i)
        if (!same(seen[i], want[i])) {
            faults->push_back(format("%s: %s %zu is %s, expected %s", record, entry, i + 1,
                                     describe(seen[i]).c_str(), expected(want[i]).c_str()));
            return;
        }
}

// The smbus events: one write byte data per expected write, by one process.
void check_smbus(const std::vector<transaction> &seen, const std::vector<bus_write> &want, int pid,
                 std::vector<std::string> *faults)
{
    const auto res = [](const bus_write &w) {
        return w.chip == result::ok ? 0 : failed_write_result();
    };
    check_trace(
        "smbus events", "write", seen, want,
        [&](const transaction &t, const bus_write &w) {
            return t.pid == pid && t.bus == 0 && t.addr == chip && t.reg == w.reg &&
                   t.value == w.value && t.result == res(w);
        },
        [&](const bus_write &w) {
            return format("pid %d i2c-0 0x%02x reg 0x%02x <- 0x%02x res %d", pid, chip, w.reg,
                          w.value, res(w));
        },
        faults);
}

// The i2c events: each SMBus write became one transfer of one two-byte
// write, [register, value], with nothing else on the bus.
void check_i2c(const std::vector<i2c_transfer> &seen, const std::vector<bus_write> &want, int pid,
               std::vector<std::string> *faults)
{
    const auto ret = [](const bus_write &w) { return w.chip == result::ok ? 1 : 0; };
    check_trace(
        "i2c events", "transfer", seen, want,
        [&](const i2c_transfer &t, const bus_write &w) {
            return t.pid == pid && t.bus == 0 && t.messages.size() == 1 && !t.messages[0].read &&
                   t.messages[0].addr == chip && t.messages[0].flags == 0 &&
                   t.messages[0].len == 2 &&
                   t.messages[0].bytes == std::vector<int>{w.reg, w.value} && t.count == 1 &&
                   t.ret == ret(w);
        },
        [&](const bus_write &w) {
            return format("pid %d i2c-0 write a=0x%02x f=0x0000 l=2 [%02x %02x] n=1 ret=%d", pid,
                          chip, w.reg, w.value, ret(w));
        },
        faults);
}

// An effect's groups after the prelude: enough of them, and pauses of the
// right length between them. Their writes are checked with the rest.
void check_groups(const std::vector<transaction> &seen, const expected::state &s,
                  std::vector<std::string> *faults)
{
    guest::group_gaps gaps{expected::effect_pause_us(s.kind) / 1e6, gap_slack};
    const size_t from = expected::prelude_writes;
    const size_t writes = seen.size() > from ? seen.size() - from : 0;
    if (writes / channels < groups_to_see(s))
        faults->push_back(format("smbus events: %zu complete groups, at least %zu expected",
                                 writes / channels, groups_to_see(s)));
    std::string levels;
    for (size_t i = 0; i < writes; i += channels) {
        levels += format(" %d", seen[from + i].value);
        if (i == 0)
            continue;
        if (const std::string fault =
                gaps.take(i / channels + 1, seen[from + i].time - seen[from + i - 1].time);
            !fault.empty())
            faults->push_back("smbus events: " + fault);
    }
    say("  levels:%s; gaps %.3f..%.3f s", levels.c_str(), gaps.shortest, gaps.longest);
}

// Ends a running effect with SIGTERM while it sleeps between two groups:
// a signal in the middle of a transfer would cut it short.
bool kill_in_pause(int pid, double pause)
{
    constexpr double limit_s = 5;
    constexpr double nap_s = 0.01;
    ledclock::eventually(
        [&] {
            const trace_log log = read_trace();
            size_t writes = 0;
            const transaction *last = nullptr;
            for (const transaction &t : log.smbus)
                if (t.pid == pid) {
                    ++writes;
                    last = &t;
                }
            return last && writes > expected::prelude_writes &&
                   (writes - expected::prelude_writes) % channels == 0 &&
                   last->result != guest::result_pending && now() - last->time < pause / 2;
        },
        limit_s, nap_s);
    return kill(pid, SIGTERM) == 0;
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
    const char *p = dev.c_str();
    const auto major_no = guest::take_number(p);
    const auto minor_no = *p == ':' ? guest::take_number(++p) : std::nullopt;
    if (!major_no || !minor_no)
        return false;
    return mknod(path, S_IFCHR | 0600, makedev(*major_no, *minor_no)) == 0;
}

unsigned long saved_functionality = 0;
mode_t saved_node_mode = 0;

bool move_node()
{
    return (mkdir("/dev/i2c", 0755) == 0 || errno == EEXIST) &&
           make_node("/dev/i2c/0", node_device()) && unlink("/dev/i2c-0") == 0;
}

bool save_node_mode()
{
    struct stat st;
    if (stat("/dev/i2c-0", &st) != 0)
        return false;
    saved_node_mode = st.st_mode & 07777;
    return true;
}

// Moves the node, masks a capability, moves the chip or arms a failing
// write before a run; undo() puts it back. Returns false when the
// arrangement itself failed. The vhost-user chip's messages go to chip_lines.
bool arrange(const scenario &s, chip_expectation *chip_lines)
{
    if (s.fail_at > 0 && !control(vhost_user_chip::fail_nth, s.fail_at, chip_lines))
        return false;
    switch (s.how) {
    case setup::none:
    case setup::unprivileged:
        return true;
    case setup::node_moved:
        return move_node();
    case setup::nodes_missing:
        return unlink("/dev/i2c-0") == 0;
    case setup::i2c_member:
        return save_node_mode() && chown("/dev/i2c-0", 0, i2c_group) == 0 &&
               chmod("/dev/i2c-0", 0660) == 0;
    case setup::readable_node:
        return save_node_mode() && chmod("/dev/i2c-0", 0644) == 0;
    case setup::readable_moved_node:
        return move_node() && chmod("/dev/i2c/0", 0644) == 0;
    case setup::no_write_byte:
        saved_functionality = strtoul(read_file(functionality_param).c_str(), nullptr, 0);
        return (saved_functionality & write_byte_data_bit) &&
               write_file(functionality_param,
                          format("0x%lx", saved_functionality & ~write_byte_data_bit));
    case setup::no_chip:
        if (bus == adapter::virtio)
            return control(vhost_user_chip::answer_at, other_chip, chip_lines);
        return unload_module("i2c_stub") && load_stub(other_chip);
    }
    return false;
}

bool undo(const scenario &s, const std::string &dev, chip_expectation *chip_lines)
{
    if (s.fail_at > 0 && !control(vhost_user_chip::fail_nth, 0, chip_lines))
        return false;
    switch (s.how) {
    case setup::none:
    case setup::unprivileged:
        return true;
    case setup::node_moved:
    case setup::readable_moved_node:
        return make_node("/dev/i2c-0", dev) && unlink("/dev/i2c/0") == 0 && rmdir("/dev/i2c") == 0;
    case setup::nodes_missing:
        return make_node("/dev/i2c-0", dev);
    case setup::i2c_member:
        return chown("/dev/i2c-0", 0, 0) == 0 && chmod("/dev/i2c-0", saved_node_mode) == 0;
    case setup::readable_node:
        return chmod("/dev/i2c-0", saved_node_mode) == 0;
    case setup::no_write_byte:
        return write_file(functionality_param, format("0x%lx", saved_functionality));
    case setup::no_chip:
        if (bus == adapter::virtio)
            return control(vhost_user_chip::answer_at, chip, chip_lines);
        return unload_module("i2c_stub") && load_stub(chip);
    }
    return false;
}

user user_of(setup how)
{
    switch (how) {
    case setup::unprivileged:
    case setup::readable_node:
    case setup::readable_moved_node:
        return user::nobody;
    case setup::i2c_member:
        return user::i2c_member;
    default:
        return user::root;
    }
}

// What the tool wrote in an effect's window: its own writes, no more
// than the window can hold.
size_t effect_writes(const scenario &s, const expected::state &state, size_t traced,
                     std::vector<std::string> *faults)
{
    const double pause = expected::effect_pause_us(state.kind) / 1e6;
    const size_t most =
        expected::prelude_writes + channels * (static_cast<size_t>(s.observe / pause) + 4);
    if (traced <= most)
        return traced;
    faults->push_back(format("smbus events: %zu writes in %.1f s, at most %zu expected with "
                             "%.3f s pauses",
                             traced, s.observe, most, pause));
    return most;
}

// Follows an effect's background process, the writer of its first write,
// and returns its pid: one with a failing write must end by itself there,
// any other is watched for the scenario's time and then ended by SIGTERM.
int watch_effect(const scenario &s, const expected::state &state, std::vector<std::string> *faults)
{
    int writer = -1;
    if (s.fail_at) {
        constexpr double limit_s = 5;
        constexpr double nap_s = 0.05;
        const ended_process *end = nullptr;
        ledclock::eventually(
            [&] {
                const trace_log log = read_trace();
                writer = log.smbus.empty() ? -1 : log.smbus.front().pid;
                end = writer > 0 ? find_ended(writer) : nullptr;
                return end != nullptr;
            },
            limit_s, nap_s);
        if (!end)
            faults->push_back("the effect process did not end at the failing write within 5 s");
        else if (end->status != 255)
            faults->push_back(format("effect process %d ended with status %d, expected 255", writer,
                                     end->status));
        return writer;
    }
    reap_orphans();
    usleep(static_cast<useconds_t>(s.observe * 1e6));
    const trace_log log = read_trace();
    writer = log.smbus.empty() ? -1 : log.smbus.front().pid;
    const ended_process *end = writer > 0 ? find_ended(writer) : nullptr;
    int status = 0;
    if (writer <= 0)
        faults->push_back("no effect process wrote");
    else if (end)
        faults->push_back(
            format("effect process %d ended by itself (status %d)", writer, end->status));
    else if (!kill_in_pause(writer, expected::effect_pause_us(state.kind) / 1e6) ||
             waitpid(writer, &status, 0) != writer ||
             ledproc::shell_status(status) != ledproc::signal_status(SIGTERM))
        faults->push_back(format("effect process %d did not end by SIGTERM (status %d)", writer,
                                 ledproc::shell_status(status)));
    return writer;
}

// The one expectation: the writes a case must put on the bus, and what
// the chip makes of each.
std::vector<bus_write> case_writes(const scenario &s, const expected::colour &c,
                                   const expected::state &state, size_t traced,
                                   std::vector<std::string> *faults)
{
    switch (s.expect) {
    case outcome::steady:
        return expected_writes(c, state, expected::steady_writes, result::ok);
    case outcome::refused:
        return {};
    case outcome::failed_write:
        return s.how == setup::no_chip ? expected_writes(c, state, 1, result::nack)
                                       : expected_writes(c, state, s.fail_at, result::failed);
    case outcome::effect:
        return s.fail_at
                   ? expected_writes(c, state, s.fail_at, result::failed)
                   : expected_writes(c, state, effect_writes(s, state, traced, faults), result::ok);
    }
    return {};
}

// The registers after a case: the pattern, overwritten by every write the
// chip took.
std::vector<__u8> registers_after(const std::vector<bus_write> &want)
{
    const std::vector<__u8> fill = pattern_fill();
    std::vector<__u8> regs(fill.begin() + 1, fill.end());
    for (const bus_write &w : want)
        if (w.chip == result::ok)
            regs[w.reg] = static_cast<__u8>(w.value);
    return regs;
}

void check_registers(const registers &after, const std::vector<__u8> &want,
                     std::vector<std::string> *faults)
{
    std::string differ;
    for (int reg = 0; after.valid && reg < register_count; ++reg)
        if (after.value[reg] != want[reg])
            differ += format("%s0x%02x reads 0x%02x, expected 0x%02x", differ.empty() ? "" : "; ",
                             reg, after.value[reg], want[reg]);
    if (!after.valid)
        faults->push_back("registers: cannot be read back");
    else if (!differ.empty())
        faults->push_back("registers: " + differ);
}

// What the vhost-user chip must have received in a case, for tests/vm/run: the
// init's own messages before the run, the tool's writes, the init's
// messages after it, and the read-back (the register pointer, then every
// register).
void print_chip_expectation(const scenario &s, const chip_expectation &init_lines,
                            size_t tool_lines_at, const std::vector<bus_write> &want,
                            const std::vector<__u8> &regs)
{
    chip_expectation all;
    all.lines.assign(init_lines.lines.begin(),
                     init_lines.lines.begin() + static_cast<long>(tool_lines_at));
    for (const bus_write &w : want)
        all.add(chip, false, {static_cast<__u8>(w.reg), static_cast<__u8>(w.value)}, w.chip);
    all.lines.insert(all.lines.end(), init_lines.lines.begin() + static_cast<long>(tool_lines_at),
                     init_lines.lines.end());
    all.add(chip, false, {0}, result::ok);
    all.add(chip, true, regs, result::ok);
    say("chip-case %s", s.name.c_str());
    for (const std::string &line : all.lines)
        say("chip %s", line.c_str());
}

// What the caller returned and printed.
void check_caller(const scenario &s, const ledproc::outcome &caller,
                  std::vector<std::string> *faults)
{
    const int want_status = s.expect == outcome::steady || s.expect == outcome::effect ? 0 : 255;
    if (!caller.complete)
        faults->push_back("the caller's output did not close within 10 s");
    else if (!caller.in_time)
        faults->push_back("the caller did not end within 10 s of closing its output");
    else if (caller.status != want_status)
        faults->push_back(format("status %d, expected %d", caller.status, want_status));
    if (caller.out != s.out)
        faults->push_back("stdout " + quoted(caller.out) + ", expected " + quoted(s.out));
    if (!caller.err.empty())
        faults->push_back("stderr " + quoted(caller.err) + ", expected nothing");
}

// The lines under a case's PASS or FAIL: what went wrong, and for a
// failure what the caller printed and what was traced; the registers.
void report_case(const std::vector<std::string> &faults, const ledproc::outcome &caller,
                 const trace_log &log, const registers &after)
{
    for (const std::string &f : faults)
        say("  %s", f.c_str());
    if (!faults.empty()) {
        say("  stdout %s stderr %s", quoted(caller.out).c_str(), quoted(caller.err).c_str());
        for (const transaction &t : log.smbus)
            say("  smbus %s", describe(t).c_str());
        for (const i2c_transfer &t : log.i2c)
            say("  i2c %s", describe(t).c_str());
    }
    if (after.valid) {
        std::string line;
        for (int reg = 0; reg < register_count; ++reg)
            line += format(" %x", after.value[reg]);
        say("  registers 00..13:%s", line.c_str());
    }
}

bool run_scenario(const scenario &s)
{
    std::vector<std::string> faults;
    chip_expectation chip_lines;
    const expected::colour *colour = expected::colour_by_word(s.colour);
    const expected::state *state = expected::state_by_word(s.state);
    if (!colour || !state) {
        say("FAIL %s: \"%s %s\" are not words of the board", s.name.c_str(), s.colour, s.state);
        return false;
    }
    const std::string dev = node_device();
    const double started = now();

    chip_lines.add(chip, false, pattern_fill(), result::ok);
    if (!fill_registers() || !arrange(s, &chip_lines) || !clear_trace()) {
        say("FAIL %s: cannot arrange the scenario (%s)", s.name.c_str(), strerror(errno));
        return false;
    }
    const size_t tool_lines_at = chip_lines.lines.size();
    const run_result run = run_led(s.colour, s.state, user_of(s.how));
    const ledproc::outcome &caller = run.ended;

    // An effect runs on in its own process, the writer of the first write.
    const int writer =
        s.expect == outcome::effect && caller.complete ? watch_effect(s, *state, &faults) : run.pid;
    const trace_log log = read_trace();
    if (!undo(s, dev, &chip_lines))
        faults.push_back(format("cannot restore after the scenario (%s)", strerror(errno)));
    const registers after = read_registers();

    const std::vector<bus_write> want = case_writes(s, *colour, *state, log.smbus.size(), &faults);

    check_caller(s, caller, &faults);

    // What reached the adapter, and on virtio what the driver put on the bus.
    if (s.expect == outcome::effect && writer == run.pid)
        faults.push_back("the caller itself wrote: " + describe(log.smbus.front()));
    check_smbus(log.smbus, want, writer, &faults);
    if (bus == adapter::virtio)
        check_i2c(log.i2c, want, writer, &faults);
    if (s.expect == outcome::effect && !s.fail_at) {
        check_groups(log.smbus, *state, &faults);
        // The caller was back before the effect got past its first pause.
        const size_t second = expected::prelude_writes + channels;
        if (second < log.smbus.size() && caller.ended_at > log.smbus[second].time)
            faults.push_back(format("the caller returned at %.6f, after the effect's second "
                                    "group at %.6f",
                                    caller.ended_at, log.smbus[second].time));
    }

    // The registers read back. The stub's chip is made anew when it moves.
    const std::vector<__u8> expect_regs = registers_after(want);
    if (!(bus == adapter::stub && s.how == setup::no_chip))
        check_registers(after, expect_regs, &faults);

    const bool pass = faults.empty();
    say("%s %s (status %d, %zu writes, %.2f s)", pass ? "PASS" : "FAIL", s.name.c_str(),
        caller.status, log.smbus.size(), now() - started);
    report_case(faults, caller, log, after);
    if (bus == adapter::virtio)
        print_chip_expectation(s, chip_lines, tool_lines_at, want, expect_regs);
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
    std::vector<const char *> events = {"smbus/smbus_write", "smbus/smbus_result"};
    if (bus == adapter::virtio)
        events.insert(events.end(), {"i2c/i2c_write", "i2c/i2c_read", "i2c/i2c_result"});
    bool ok = write_file(t + "/trace_clock", "mono");
    for (const char *e : events)
        ok = ok && write_file(t + "/events/" + e + "/enable", "1");
    return ok && clear_trace();
}

// The adapter's drivers, in load order: the virtio PCI transport before
// the virtio I2C driver.
void load_adapter()
{
    const char *modules[] = {"virtio_pci_legacy_dev", "virtio_pci_modern_dev", "virtio_pci",
                             "i2c-virtio"};
    if (!load_module("/modules/i2c-dev.ko", ""))
        power_off(format("i2c-dev: %s", strerror(errno)).c_str());
    if (bus == adapter::stub) {
        if (!load_stub(chip))
            power_off(format("i2c-stub: %s", strerror(errno)).c_str());
        return;
    }
    for (const char *m : modules)
        if (!load_module(format("/modules/%s.ko", m).c_str(), ""))
            power_off(format("%s: %s", m, strerror(errno)).c_str());
    constexpr double node_limit_s = 5;
    constexpr double nap_s = 0.05;
    if (!ledclock::eventually([] { return access("/dev/i2c-0", F_OK) == 0; }, node_limit_s, nap_s))
        power_off("no /dev/i2c-0 within 5 s of loading i2c-virtio");
}

} // namespace

int main(int argc, char **argv)
{
    const double boot = now();
    if (!bring_up())
        power_off("cannot mount the kernel file systems");
    write_file("/proc/sys/kernel/printk", "1"); // keep kernel messages off the report
    if (argc != 2 || (strcmp(argv[1], "virtio") != 0 && strcmp(argv[1], "stub") != 0))
        power_off("the kernel command line names no adapter (-- virtio or -- stub)");
    bus = strcmp(argv[1], "virtio") == 0 ? adapter::virtio : adapter::stub;
    utsname u;
    uname(&u);
    say("kernel %s %s %s", u.release, u.version, u.machine);
    load_adapter();
    if (!enable_tracing())
        power_off("cannot enable the trace events");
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
        // Plain I2C is what makes the kernel translate each SMBus write.
        if (bus == adapter::virtio && !(funcs & I2C_FUNC_I2C))
            power_off("the virtio adapter does not offer plain I2C");
    }

    std::string failed;
    int cases = 0;
    int passed = 0;
    for (const scenario &s : scenarios()) {
        if (!(s.adapters & (bus == adapter::virtio ? on_virtio : on_stub)))
            continue;
        ++cases;
        if (run_scenario(s))
            ++passed;
        else
            failed += std::string(failed.empty() ? "; failed: " : ", ") + quoted(s.name);
    }
    say("summary: %s (%s: %d cases, %d passed%s)", failed.empty() ? "PASS" : "FAIL", argv[1], cases,
        passed, failed.c_str());
    power_off(nullptr);
}
