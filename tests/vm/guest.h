// What the project's programs inside the arm64 VM share: the VM test's
// init (tests/vm/vm_init.cpp) and the boot test's checker
// (tests/boot/boot_check.cpp). Both judge the tool by the kernel's trace
// events, read here line by line, with each write's result paired here
// and the pauses between an effect's groups judged here, and by the chip's
// registers read back. Both start programs through ledproc/test_spawn.h
// and keep time by ledproc/clock.h.
#ifndef LED_TESTS_VM_GUEST_H
#define LED_TESTS_VM_GUEST_H

#include "board.h"
#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace guest {

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

inline std::string read_file(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// One line of the kernel's trace, of the events the tests enable:
//   led-71  [000] .....  3.141592: smbus_write: i2c-0 a=023 f=0000 c=2 BYTE_DATA l=1 [08]
//   led-71  [000] .....  3.141593: i2c_write: i2c-0 #0 a=023 f=0000 l=2 [02-08]
//   led-71  [000] .....  3.141598: i2c_result: i2c-0 n=1 ret=1
//   led-71  [000] .....  3.141600: smbus_result: i2c-0 a=023 f=0000 c=2 BYTE_DATA wr res=0
//   systemd-1  [001] d..2.  9.2: signal_generate: sig=15 errno=0 code=0 comm=led pid=71 grp=1 res=0
//   led-71  [000] .....  9.3: sched_process_exit: comm=led pid=71 prio=120
struct trace_event {
    enum kind_t {
        smbus_write,  // adapter, addr, reg, value (-1 unless byte data of one byte)
        smbus_result, // a write's: result (res=)
        i2c_write,    // adapter, nr, addr, flags, len, bytes
        i2c_read,     // adapter, nr, addr, flags, len
        i2c_result,   // adapter, count (n=), result (ret=)
        signal,       // sig to target, whose command is comm
        process_exit, // the process (pid) ended
    } kind = smbus_write;
    int pid = 0;     // the process the event happened in
    double time = 0; // ledclock::now()'s clock
    int adapter = -1;
    int addr = 0, reg = 0, value = -1, result = 0;
    unsigned nr = 0;
    int flags = 0, len = 0, count = 0;
    std::vector<int> bytes;
    int sig = 0, target = 0;
    std::string comm;
};

// The number that starts at `p`, in `base`, with `p` moved past it; none
// where no number starts there, or one too large for an int.
inline std::optional<int> take_number(const char *&p, int base = 10)
{
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(p, &end, base);
    if (end == p || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return std::nullopt;
    p = end;
    return static_cast<int>(n);
}

// The number right after the first `key` in `text`.
inline std::optional<int> number_after(const char *text, const char *key, int base = 10)
{
    const char *at = text ? std::strstr(text, key) : nullptr;
    if (!at)
        return std::nullopt;
    at += std::strlen(key);
    return take_number(at, base);
}

// The number that `text` starts with (after any blanks), or `otherwise`.
inline int number_in(const std::string &text, int otherwise = 0)
{
    const char *p = text.c_str();
    return take_number(p).value_or(otherwise);
}

inline bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// "[02-08]" as numbers.
inline std::vector<int> trace_bytes(const char *text)
{
    constexpr int hex = 16;
    std::vector<int> bytes;
    const char *p = std::strchr(text, '[');
    while (p && *p && *p != ']') {
        ++p; // past '[' or '-'
        const auto byte = take_number(p, hex);
        if (!byte)
            break;
        bytes.push_back(*byte);
    }
    return bytes;
}

// The events of the trace lines, each from the text after "EVENT:" (`e`)
// and the `head` that holds the process and the time; none for text that
// does not read.
inline std::optional<trace_event> smbus_write_event(const trace_event &head, const char *e)
{
    trace_event t = head;
    constexpr int hex = 16;
    const auto adapter = number_after(e, " i2c-");
    const auto addr = number_after(e, " a=", hex);
    const auto reg = number_after(e, " c=", hex);
    if (!adapter || !addr || !reg)
        return std::nullopt;
    t.adapter = *adapter;
    t.addr = *addr;
    t.reg = *reg;
    // A value only for byte data of one byte: "BYTE_DATA l=1 [08]".
    const auto len = number_after(e, " BYTE_DATA l=");
    const auto value = len == 1 ? number_after(e, " [", hex) : std::nullopt;
    t.value = value.value_or(-1);
    return t;
}

// An event that carries one number, the one after `key`, as its `field`.
inline std::optional<trace_event> one_number_event(const trace_event &head, const char *e,
                                                   const char *key, trace_event::kind_t kind,
                                                   int trace_event::*field)
{
    const auto n = number_after(e, key);
    if (!n)
        return std::nullopt;
    trace_event t = head;
    t.kind = kind;
    t.*field = *n;
    return t;
}

inline std::optional<trace_event> smbus_result_event(const trace_event &head, const char *e)
{
    return one_number_event(head, e, " wr res=", trace_event::smbus_result, &trace_event::result);
}

inline std::optional<trace_event> i2c_message_event(trace_event t, const char *e,
                                                    trace_event::kind_t kind)
{
    constexpr int hex = 16;
    const auto adapter = number_after(e, " i2c-");
    const auto nr = number_after(e, " #");
    const auto addr = number_after(e, " a=", hex);
    const auto flags = number_after(e, " f=", hex);
    const auto len = number_after(e, " l=");
    if (!adapter || !nr || *nr < 0 || !addr || !flags || !len)
        return std::nullopt;
    t.kind = kind;
    t.adapter = *adapter;
    t.nr = static_cast<unsigned>(*nr);
    t.addr = *addr;
    t.flags = *flags;
    t.len = *len;
    if (t.kind == trace_event::i2c_write)
        t.bytes = trace_bytes(e);
    return t;
}

inline std::optional<trace_event> i2c_write_event(const trace_event &head, const char *e)
{
    return i2c_message_event(head, e, trace_event::i2c_write);
}

inline std::optional<trace_event> i2c_read_event(const trace_event &head, const char *e)
{
    return i2c_message_event(head, e, trace_event::i2c_read);
}

inline std::optional<trace_event> i2c_result_event(const trace_event &head, const char *e)
{
    trace_event t = head;
    const auto adapter = number_after(e, " i2c-");
    const auto count = number_after(e, " n=");
    const auto result = number_after(e, " ret=");
    if (!adapter || !count || !result)
        return std::nullopt;
    t.kind = trace_event::i2c_result;
    t.adapter = *adapter;
    t.count = *count;
    t.result = *result;
    return t;
}

inline std::optional<trace_event> signal_event(const trace_event &head, const char *e)
{
    trace_event t = head;
    // comm= may hold spaces: the target's pid is the first " pid=" after it.
    const auto sig = number_after(e, " sig=");
    const char *comm = std::strstr(e, " comm=");
    const char *at = comm ? std::strstr(comm, " pid=") : nullptr;
    const auto target = number_after(at, " pid=");
    if (!sig || !target)
        return std::nullopt;
    t.kind = trace_event::signal;
    t.sig = *sig;
    t.target = *target;
    t.comm.assign(comm + std::strlen(" comm="), at);
    return t;
}

inline std::optional<trace_event> exit_event(const trace_event &head, const char *e)
{
    return one_number_event(head, e, " pid=", trace_event::process_exit, &trace_event::target);
}

// The event of one trace line; none for a comment, another event, or a
// line that does not read.
inline std::optional<trace_event> parse_trace_line(const std::string &line)
{
    if (line.empty() || line[0] == '#')
        return std::nullopt;
    const size_t bracket = line.find(" [");
    const size_t colon = bracket == std::string::npos ? bracket : line.find(": ", bracket + 1);
    if (colon == std::string::npos)
        return std::nullopt;
    const size_t dash = line.rfind('-', bracket);
    const size_t stamp = line.rfind(' ', colon - 1);
    if (dash == std::string::npos || stamp == std::string::npos)
        return std::nullopt;
    const char *pid_at = line.c_str() + dash + 1;
    const auto pid = take_number(pid_at);
    char *time_end = nullptr;
    const double time = std::strtod(line.c_str() + stamp + 1, &time_end);
    if (!pid || time_end == line.c_str() + stamp + 1)
        return std::nullopt;
    trace_event t;
    t.pid = *pid;
    t.time = time;
    using parser = std::optional<trace_event> (*)(const trace_event &, const char *);
    constexpr std::pair<const char *, parser> events[] = {
        {"smbus_write: ", smbus_write_event}, {"smbus_result: ", smbus_result_event},
        {"i2c_write: ", i2c_write_event},     {"i2c_read: ", i2c_read_event},
        {"i2c_result: ", i2c_result_event},   {"signal_generate: ", signal_event},
        {"sched_process_exit: ", exit_event},
    };
    const char *e = line.c_str() + colon + 2;
    for (const auto &[name, parse] : events)
        if (starts_with(e, name))
            return parse(t, e + std::strlen(name) - 1); // from the blank after the colon
    return std::nullopt;
}

// Every event of the trace file at `path` as it stands.
inline std::vector<trace_event> read_trace_events(const std::string &path)
{
    std::vector<trace_event> events;
    const std::string raw = read_file(path);
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\n', start);
        if (end == std::string::npos)
            end = raw.size();
        if (auto e = parse_trace_line(raw.substr(start, end - start)))
            events.push_back(std::move(*e));
        start = end + 1;
    }
    return events;
}

// The result of a write byte data transaction until its smbus_result is
// traced (a result is 0 or a negative errno).
inline constexpr int result_pending = 1;

// Gives the result of an smbus_result event of process `pid` to the write
// it answers. The kernel traces each result after its write, in the
// process that made it, and a process makes one transaction at a time: it
// is that process's last write still pending. `events` holds anything with
// a pid and a result, writes among them.
template <typename Event>
void settle_result(std::vector<Event> &events, int pid, int result)
{
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->pid == pid && it->result == result_pending) {
            it->result = result;
            return;
        }
}

// The gaps between an effect's groups, each from the last write of one
// group to the first of the next: at least the pause, and at most `slack`
// beyond it (emulation, timer slack, the guest's other work); a longer one
// is an effect that stalled.
struct group_gaps {
    double pause;
    double slack;
    double shortest = std::numeric_limits<double>::infinity();
    double longest = 0;

    // Takes the gap before group `group` (counted from 1); what is wrong
    // with it, or "".
    std::string take(std::size_t group, double gap)
    {
        shortest = std::min(shortest, gap);
        longest = std::max(longest, gap);
        if (gap >= pause && gap <= pause + slack)
            return {};
        return format("gap before group %zu is %.3f s, expected %.3f..%.3f s", group, gap, pause,
                      pause + slack);
    }
};

// The chip's registers 0x00..0x13 through SMBus read byte data, the address
// bound with force; valid is false if any step failed.
struct registers {
    bool valid;
    int value[board::register_count];
};

inline registers read_registers_smbus(const char *node)
{
    registers regs{};
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return regs;
    regs.valid = ioctl(fd, I2C_SLAVE_FORCE, board::chip_address) == 0;
    for (int reg = 0; regs.valid && reg < board::register_count; ++reg) {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data args{I2C_SMBUS_READ, static_cast<__u8>(reg), I2C_SMBUS_BYTE_DATA,
                                  &data};
        regs.valid = ioctl(fd, I2C_SMBUS, &args) == 0;
        regs.value[reg] = data.byte;
    }
    close(fd);
    return regs;
}

} // namespace guest

#endif
