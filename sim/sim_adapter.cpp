// ledsim: a simulated I2C adapter with the LED chip on it, loaded with
// LD_PRELOAD under the real, unchanged led binary.
//
// It stands in for the i2c-dev nodes /dev/i2c-0 and /dev/i2c/0: opening one
// hands out a real (memfd) descriptor, and the i2c-dev ioctls on it are
// answered here. Every other open and ioctl goes to the kernel untouched.
// The chip answers at one address and holds registers 0x00..0x13.
//
// It also watches the calls the tool makes to detach into the background
// and to pause, so that tests can see them and make them fail.
//
// Settings (environment):
//   LEDSIM_TRACE=PATH        append one line per event to PATH (none: no
//                            line is made at all)
//   LEDSIM_REPORT=PATH       where a process that cannot write the trace
//                            says so, "PID trace ERRNO" (one line, one
//                            write; opened without blocking, never created:
//                            a FIFO that nobody reads gets nothing)
//   LEDSIM_STATE=PATH        keep the chip's 20 registers in PATH, shared by
//                            every process (created zeroed if missing)
//   LEDSIM_NODE_DASH=E       /dev/i2c-0: "ok" (default) or an errno name
//   LEDSIM_NODE_SLASH=E      /dev/i2c/0: "ENOENT" (default), "ok" or an errno
//   LEDSIM_NODE_ACCESS=A     what the node's mode grants the caller, for both
//                            names: "rw" (default), "r", "w" or "none"; an
//                            open asking for more fails with EACCES
//   LEDSIM_FUNCS=MASK        functionality mask (default I2C | SMBus emulated)
//   LEDSIM_FUNCS_ERRNO=E     refuse I2C_FUNCS with errno E
//   LEDSIM_SLAVE_ERRNO=E     refuse I2C_SLAVE and I2C_SLAVE_FORCE with errno E
//   LEDSIM_CHIP_ADDR=A       address the chip answers at (default 0x23)
//   LEDSIM_FAIL_WRITE=N      the Nth SMBus transaction of a process fails, EIO
//   LEDSIM_TIME_SCALE=F      sleep F times the pause asked for (default 1;
//                            0 skips the sleep); each pause ends that long
//                            after the one before was due to end, so that
//                            the process's own work between them and the
//                            kernel's oversleeping are made up, unless it
//                            is more than 0.1 s behind (stopped, a busy
//                            machine): then it starts again from now
//   LEDSIM_SCALE_SLEEPS=1    also scale every other program's relative
//                            nanosleep and clock_nanosleep by the same F
//                            (a script's sleep runs at the tool's speed);
//                            nothing of it is traced
//   LEDSIM_MAX_PAUSES=N      after the Nth pause the process sends itself
//                            SIGTERM, so an endless effect ends by itself
//   LEDSIM_WATCH_PID=PID     when PID is gone, the next pause ends the
//                            process with SIGTERM (a viewer that died)
//   LEDSIM_RLIMIT_NOFILE=N   hard descriptor limit getrlimit reports ("inf")
//   LEDSIM_FAIL=LIST         comma list of calls to fail: getrlimit (EPERM),
//                            fork1 and fork2 (EAGAIN), sigaction (EINVAL),
//                            chdir (EACCES), close_range (ENOSYS), each
//                            with that errno, or CALL=ERRNO for another
//                            (close_range=EPERM, as a seccomp filter
//                            refuses it); devnull ("/dev/null" lands on
//                            descriptor 7)
// An empty value is the same as none. Any other LEDSIM_ variable, or a
// value that does not read as its setting's kind (an errno name not known
// here, a malformed number), stops the process before the tool's main
// runs: "ledsim: SETTING=...: not ..." on standard error, exit status 125.
// A trace line that cannot be written whole (the file system full, a file
// size limit, an I/O error, a path that cannot be opened) ends the process
// too, wherever it is: "ledsim: can't write the trace PATH: TEXT" on
// standard error, its line in LEDSIM_REPORT, exit status 125. Only a line
// for which no descriptor is free (the tool at its descriptor limit) is
// left out.
//
// Trace lines are "PID EVENT ARGS... RESULT", RESULT being "ok", a number
// or an errno name:
//   PID loaded EXE                   (the first line of every process that
//                                    starts with the simulator loaded; EXE
//                                    is the binary, /proc/self/exe, as the
//                                    rest of the line, a control character
//                                    in it written as "?"; an errno name if
//                                    it cannot be read)
//   PID open /dev/i2c-0 3            PID funcs 0x0eff0009
//   PID slave-force 0x23 ok          PID write 0x02 0x08 ok
//   PID bad-smbus rw=1 size=2 EINVAL PID pause 300000
//   PID fork 1234                    PID getrlimit 1024 ok
//   PID sigaction SIGHUP ok          PID chdir / ok
//   PID close_range 0 4294967295 ok  PID close 0 1023
//   PID devnull 0                    PID signal SIGTERM
//   PID raw write 17                 PID raw stream 1 17
//   PID std-node 1                   PID chip-file EACCES
// A "raw" line is a plain transfer on an adapter descriptor, which i2c-dev
// would put on the bus as a bare I2C message; the tool never means one.
// write, writev, pwrite, read, readv and pread on any descriptor that
// refers to a node are traced as they are called (and answered as if the
// chip took or gave every byte). Bytes that the C library's own streams
// move through any such descriptor (stdout left on a node) bypass those
// calls; they are found in the node when one of its descriptors is closed
// and at exit, and traced as "raw stream FD BYTES". A "std-node" line is an
// ioctl on an adapter through descriptor 0, 1 or 2, where a stream of the
// process may reach it; the tool keeps its adapter above them. A
// "chip-file" line says that LEDSIM_STATE could not be written.
// Each line goes out in one write to the trace, opened with O_APPEND, so
// lines of several processes never mix; a register is written to the chip
// file before its line, so that a line in the trace is always in the chip.
//
// The settings are read and checked once, at load. The trace and the chip
// file are opened once per process and kept at the top of the descriptor
// numbers the soft limit allows (below 1024), close-on-exec: the tool's
// own numbers never reach them, the calls that close or replace
// descriptors (close, close_range, dup2, dup3) leave them alone, and a
// close of one of them fails with EBADF, as for a descriptor never opened.
// A process that finds one gone opens it again; one whose soft limit is
// below 64 (`ulimit -n 3`) opens the file for each use instead.
//
// Its layers, in order, each built on those above it:
//   names and numbers  errno names (errno_text, parse_errno), the LEDSIM_FAIL
//                      words (fault_kind, read_fault_word)
//   settings           the `settings` table, each value's check, `config`
//                      filled once by read_settings(), settings_now(),
//                      fault_of()
//   own files          the trace and the chip file kept high (own_file,
//                      open_own, make_room, lost_kept), write_trace()
//   trace lines        trace_line, trace(), the `loaded` line (announce(),
//                      at_load, at_exit)
//   process state      sim_state: the node descriptors handed out, the
//                      descriptors known to be no node, the counts; the
//                      chip's registers (store_register, check_chip_file)
//   nodes              open_node(), sim_open(), find_node(), the traced
//                      I/O on a node (check_node_io), the i2c-dev ioctls
//                      (node_ioctl, smbus)
//   pauses, descriptors
//                      scaled sleeps, end_effect(), close_range and dup
//                      that spare the kept files (close_range_but_kept,
//                      sim_dup)
//   C library calls    extern "C": each interposed call (open, ioctl,
//                      usleep, fork, sigaction, chdir, the reads and
//                      writes, close, dup2, the sleeps) traces, fails or
//                      answers through the layers above, else passes the
//                      call on to the next definition (RTLD_NEXT)
#include "board.h"
#include "clock.h"
#include "proc.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <concepts>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr unsigned chip_registers = board::register_count;
constexpr int devnull_elsewhere = 7;
constexpr int max_nodes = 8;
constexpr int default_chip_addr = board::chip_address;
constexpr long max_7bit_addr = 0x7f;
constexpr int trace_line_max = PATH_MAX + 64; // the loaded line holds a whole path
constexpr off_t node_bytes = 1;               // what a node's memfd holds until a raw transfer
using ledclock::ns_per_s;
constexpr double max_sleep_s = 1e9; // about 31 years
constexpr int64_t late_limit_ns = ns_per_s / 10;
constexpr useconds_t us_per_s = 1000000;
constexpr long ns_per_us = 1000;

struct errno_name {
    int value;
    const char *name;
};
constexpr errno_name errno_names[] = {
    {EPERM, "EPERM"},           {ENOENT, "ENOENT"},       {EIO, "EIO"},
    {ENXIO, "ENXIO"},           {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},         {EBUSY, "EBUSY"},         {ENODEV, "ENODEV"},
    {EINVAL, "EINVAL"},         {EMFILE, "EMFILE"},       {ENOSYS, "ENOSYS"},
    {EBADF, "EBADF"},           {ETIMEDOUT, "ETIMEDOUT"}, {EREMOTEIO, "EREMOTEIO"},
    {EOPNOTSUPP, "EOPNOTSUPP"}, {ENOSPC, "ENOSPC"},       {EDQUOT, "EDQUOT"},
    {EFBIG, "EFBIG"},           {EROFS, "EROFS"},         {EPIPE, "EPIPE"},
    {EISDIR, "EISDIR"},         {ENOTDIR, "ENOTDIR"},     {ENAMETOOLONG, "ENAMETOOLONG"},
    {ELOOP, "ELOOP"},           {ENFILE, "ENFILE"},       {ETXTBSY, "ETXTBSY"},
    {EINTR, "EINTR"},
};

const char *errno_text(int e)
{
    for (const errno_name &n : errno_names)
        if (n.value == e)
            return n.name;
    return "E?";
}

// A number in one of the forms the settings take: decimal digits, or 0x
// and hexadecimal digits; nothing else (no sign, space or suffix).
struct parsed_number {
    bool ok;
    unsigned long value;
};
// Left out of AddressSanitizer, as is getrlimit, which calls it: the
// sanitizer's own start-up calls getrlimit before its stack checks work.
__attribute__((no_sanitize_address)) parsed_number parse_number(const char *s)
{
    const bool hex = s[0] == '0' && s[1] == 'x';
    const char *digits = hex ? s + 2 : s;
    if (!*digits || strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != strlen(digits))
        return {false, 0};
    errno = 0;
    constexpr int hex_base = 16;
    constexpr int decimal_base = 10;
    const unsigned long value = strtoul(digits, nullptr, hex ? hex_base : decimal_base);
    return {errno != ERANGE, value};
}

constexpr unsigned long errno_max = 4095;

// "ok" (or empty, or 0) is 0; otherwise an errno name of the table above or
// a number; -1 for anything else.
int parse_errno(const char *s)
{
    if (!s || !*s || strcmp(s, "ok") == 0)
        return 0;
    for (const errno_name &n : errno_names)
        if (strcmp(n.name, s) == 0)
            return n.value;
    const parsed_number n = parse_number(s);
    return n.ok && n.value <= errno_max ? static_cast<int>(n.value) : -1;
}

// The calls LEDSIM_FAIL can make fail, and the errno each fails with
// unless the list names another; devnull moves a descriptor instead.
struct fault_kind {
    const char *name;
    int default_errno;
};
constexpr fault_kind fault_kinds[] = {
    {"getrlimit", EPERM}, {"fork1", EAGAIN},       {"fork2", EAGAIN}, {"sigaction", EINVAL},
    {"chdir", EACCES},    {"close_range", ENOSYS}, {"devnull", 0},
};

// Each word of a comma list, in turn; stops early when `f` returns false.
template <typename F>
bool each_word(const char *list, F f)
{
    for (const char *p = list; *p;) {
        const char *end = strchrnul(p, ',');
        if (!f(p, static_cast<size_t>(end - p)))
            return false;
        p = *end ? end + 1 : end;
    }
    return true;
}

// One word of LEDSIM_FAIL, "CALL" or "CALL=ERRNO": its fault, and the
// errno it names (0 for none, -1 for one that does not read as an errno).
struct fault_word {
    const fault_kind *kind;
    int err;
};
fault_word read_fault_word(const char *w, size_t len)
{
    const char *eq = static_cast<const char *>(memchr(w, '=', len));
    const size_t name_len = eq ? static_cast<size_t>(eq - w) : len;
    const auto *kind = std::ranges::find_if(fault_kinds, [&](const fault_kind &f) {
        return strlen(f.name) == name_len && strncmp(f.name, w, name_len) == 0;
    });
    if (kind == std::end(fault_kinds))
        return {nullptr, 0};
    if (!eq)
        return {kind, 0};
    char err[sizeof "ENAMETOOLONG"] = {};
    const size_t err_len = len - name_len - 1;
    if (err_len == 0 || err_len >= sizeof err)
        return {kind, -1};
    memcpy(err, eq + 1, err_len);
    return {kind, parse_errno(err)};
}

// Whether LEDSIM_FAIL names a call, and the errno it is to fail with.
struct fault_hit {
    bool listed;
    int err;
};

// The settings and the values each one takes. A process started with a
// LEDSIM_ variable that is not one of them, or with a value that does not
// read as its kind, is stopped before the tool's main runs: a misspelt
// fault would otherwise give a normal run that looks like a pass.
enum class value_kind {
    path,       // any text shorter than PATH_MAX
    result,     // "ok", an errno name of the table above, or a number
    access,     // "rw", "r", "w" or "none"
    number,     // decimal or 0x hexadecimal, at most `max`
    scale,      // a finite number, 0 or more
    flag,       // "0" or "1"
    limit,      // a number, or "inf"
    fault_list, // comma list of fault_kinds, each with an errno or not
};
struct setting {
    std::string_view name;
    value_kind kind;
    unsigned long max;
};
constexpr setting settings[] = {
    {"LEDSIM_TRACE", value_kind::path, 0},
    {"LEDSIM_REPORT", value_kind::path, 0},
    {"LEDSIM_STATE", value_kind::path, 0},
    {"LEDSIM_NODE_DASH", value_kind::result, 0},
    {"LEDSIM_NODE_SLASH", value_kind::result, 0},
    {"LEDSIM_NODE_ACCESS", value_kind::access, 0},
    {"LEDSIM_FUNCS", value_kind::number, UINT32_MAX},
    {"LEDSIM_FUNCS_ERRNO", value_kind::result, 0},
    {"LEDSIM_SLAVE_ERRNO", value_kind::result, 0},
    {"LEDSIM_CHIP_ADDR", value_kind::number, max_7bit_addr},
    {"LEDSIM_FAIL_WRITE", value_kind::number, LONG_MAX},
    {"LEDSIM_TIME_SCALE", value_kind::scale, 0},
    {"LEDSIM_SCALE_SLEEPS", value_kind::flag, 0},
    {"LEDSIM_MAX_PAUSES", value_kind::number, LONG_MAX},
    {"LEDSIM_WATCH_PID", value_kind::number, INT_MAX},
    {"LEDSIM_RLIMIT_NOFILE", value_kind::limit, 0},
    {"LEDSIM_FAIL", value_kind::fault_list, 0},
};

// A setting's place in the table, found while compiling: a name that is
// not there reaches the end, which is no constant, and does not compile.
consteval size_t setting_at(std::string_view name)
{
    for (size_t i = 0; i < std::size(settings); ++i)
        if (settings[i].name == name)
            return i;
    __builtin_unreachable();
}

bool valid_value(const setting &s, const char *v)
{
    switch (s.kind) {
    case value_kind::path:
        return strlen(v) < PATH_MAX;
    case value_kind::result:
        return parse_errno(v) >= 0;
    case value_kind::access:
        return strcmp(v, "rw") == 0 || strcmp(v, "r") == 0 || strcmp(v, "w") == 0 ||
               strcmp(v, "none") == 0;
    case value_kind::number: {
        const parsed_number n = parse_number(v);
        return n.ok && n.value <= s.max;
    }
    case value_kind::scale: {
        char *end = nullptr;
        const double f = strtod(v, &end);
        return end != v && !*end && std::isfinite(f) && f >= 0;
    }
    case value_kind::flag:
        return strcmp(v, "0") == 0 || strcmp(v, "1") == 0;
    case value_kind::limit:
        return strcmp(v, "inf") == 0 || parse_number(v).ok;
    case value_kind::fault_list:
        // An errno only for a call that fails with one, and never "ok".
        return each_word(v, [](const char *w, size_t len) {
            const fault_word f = read_fault_word(w, len);
            return f.kind && (memchr(w, '=', len) ? f.err > 0 && f.kind->default_errno : true);
        });
    }
    return false;
}

// What a value of each kind must be, for the message.
const char *kind_text(value_kind k)
{
    switch (k) {
    case value_kind::path:
        return "a path shorter than PATH_MAX";
    case value_kind::result:
        return "ok, a number or one of";
    case value_kind::access:
        return "rw, r, w or none";
    case value_kind::number:
        return "a number (decimal or 0x hexadecimal) no larger than";
    case value_kind::scale:
        return "a finite number, 0 or more";
    case value_kind::flag:
        return "0 or 1";
    case value_kind::limit:
        return "a number or inf";
    case value_kind::fault_list:
        return "a comma list of CALL or CALL=ERRNO, CALL one of";
    }
    return "";
}

// The words a value of kind `k` may be made of, after kind_text.
void append_choices(value_kind k, char *out, size_t size, unsigned long max)
{
    size_t n = strlen(out);
    const auto add = [&](const char *word) {
        const int w = snprintf(out + n, size - n, " %s", word);
        n = std::min(size - 1, n + static_cast<size_t>(std::max(w, 0)));
    };
    if (k == value_kind::result)
        for (const errno_name &e : errno_names)
            add(e.name);
    if (k == value_kind::fault_list)
        for (const fault_kind &f : fault_kinds)
            add(f.name);
    if (k == value_kind::number) {
        char text[sizeof "18446744073709551615"];
        (void)snprintf(text, sizeof text, "%lu", max);
        add(text);
    }
}

// The simulator's own failures: a setting it cannot read, a trace it
// cannot write.
constexpr int exit_simulator = 125;
constexpr size_t message_max = 1024;

[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse_setting(const char *fmt, ...)
{
    char text[message_max];
    int n = snprintf(text, sizeof text, "ledsim: ");
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(text + n, sizeof text - static_cast<size_t>(n) - 1, fmt, ap);
    va_end(ap);
    n = std::min(n, static_cast<int>(sizeof text) - 2);
    text[n++] = '\n';
    syscall(SYS_write, STDERR_FILENO, text, static_cast<size_t>(n));
    _exit(exit_simulator);
}

// The settings as read at load: the tool's calls never look at the
// environment again.
struct config {
    char trace[PATH_MAX];  // "" for none
    char report[PATH_MAX]; // "" for none
    char state[PATH_MAX];  // "" for none
    int node_errno[2];     // what opening each name of node_names does
    bool may_read;         // what LEDSIM_NODE_ACCESS grants
    bool may_write;
    unsigned long funcs;
    int funcs_errno;
    int slave_errno;
    unsigned long chip_addr;
    unsigned long fail_write; // 0: none
    double time_scale;
    bool scale_sleeps;
    unsigned long max_pauses; // 0: none
    unsigned long watch_pid;  // 0: none
    bool fake_nofile;         // LEDSIM_RLIMIT_NOFILE is set
    rlim_t nofile_max;
    fault_hit faults[std::size(fault_kinds)];
};
config cfg;
bool cfg_read = false;

// The two names of bus 0's node, and what opening each does unless its
// setting says otherwise (only the dash form exists).
struct node_name {
    const char *path;
    size_t setting;
    int default_errno;
};
constexpr node_name node_names[] = {
    {"/dev/i2c-0", setting_at("LEDSIM_NODE_DASH"), 0},
    {"/dev/i2c/0", setting_at("LEDSIM_NODE_SLASH"), ENOENT},
};
static_assert(std::size(node_names) == std::size(config{}.node_errno));

void copy_path(char (&to)[PATH_MAX], const char *from)
{
    size_t n = 0;
    for (; from && from[n] && n < sizeof to - 1; ++n)
        to[n] = from[n];
    to[n] = '\0';
}

unsigned long number_or(const char *text, unsigned long fallback)
{
    const parsed_number n = text ? parse_number(text) : parsed_number{false, 0};
    return n.ok ? n.value : fallback;
}

// The value of each setting in the environment, by its place in the table
// (null for none). Each LEDSIM_ variable must be a setting with a value it
// can read (an empty value is the same as none), or, with `refuse`, the
// process ends here. Where the environment holds a setting twice, the first
// one counts, as for getenv.
using setting_values = const char * [std::size(settings)];
void collect_settings(setting_values &values, bool refuse)
{
    constexpr std::string_view prefix = "LEDSIM_";
    bool seen[std::size(settings)] = {};
    for (char **e = environ; e && *e; ++e) {
        const char *entry = *e;
        size_t name_len = 0;
        while (name_len < prefix.size() && entry[name_len] == prefix[name_len])
            ++name_len;
        if (name_len < prefix.size())
            continue;
        while (entry[name_len] && entry[name_len] != '=')
            ++name_len;
        const std::string_view name(entry, name_len);
        const auto *s =
            std::ranges::find_if(settings, [&](const setting &x) { return x.name == name; });
        const char *value = entry[name_len] ? entry + name_len + 1 : entry + name_len;
        if (s == std::end(settings)) {
            if (refuse)
                refuse_setting("%.*s='%s': not a setting of the simulated adapter",
                               static_cast<int>(name_len), entry, value);
            continue;
        }
        const bool valid = !*value || valid_value(*s, value);
        if (!valid && refuse) {
            char wanted[message_max / 2] = {};
            (void)snprintf(wanted, sizeof wanted, "%s", kind_text(s->kind));
            append_choices(s->kind, wanted, sizeof wanted, s->max);
            refuse_setting("%.*s='%s': not %s", static_cast<int>(name_len), entry, value, wanted);
        }
        const auto at = static_cast<size_t>(s - std::begin(settings));
        if (!seen[at] && valid && *value)
            values[at] = value;
        seen[at] = true;
    }
}

// Reads the settings, once.
void read_settings(bool refuse)
{
    setting_values values = {};
    collect_settings(values, refuse);
    copy_path(cfg.trace, values[setting_at("LEDSIM_TRACE")]);
    copy_path(cfg.report, values[setting_at("LEDSIM_REPORT")]);
    copy_path(cfg.state, values[setting_at("LEDSIM_STATE")]);
    for (size_t i = 0; i < std::size(node_names); ++i) {
        const char *v = values[node_names[i].setting];
        cfg.node_errno[i] = v ? parse_errno(v) : node_names[i].default_errno;
    }
    const char *grant = values[setting_at("LEDSIM_NODE_ACCESS")];
    cfg.may_read = !grant || strchr(grant, 'r');
    cfg.may_write = !grant || strchr(grant, 'w');
    cfg.funcs = number_or(values[setting_at("LEDSIM_FUNCS")], I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL);
    cfg.funcs_errno = parse_errno(values[setting_at("LEDSIM_FUNCS_ERRNO")]);
    cfg.slave_errno = parse_errno(values[setting_at("LEDSIM_SLAVE_ERRNO")]);
    cfg.chip_addr = number_or(values[setting_at("LEDSIM_CHIP_ADDR")], default_chip_addr);
    cfg.fail_write = number_or(values[setting_at("LEDSIM_FAIL_WRITE")], 0);
    const char *scale = values[setting_at("LEDSIM_TIME_SCALE")];
    cfg.time_scale = scale ? strtod(scale, nullptr) : 1.0;
    const char *scale_sleeps = values[setting_at("LEDSIM_SCALE_SLEEPS")];
    cfg.scale_sleeps = scale_sleeps && strcmp(scale_sleeps, "1") == 0;
    cfg.max_pauses = number_or(values[setting_at("LEDSIM_MAX_PAUSES")], 0);
    cfg.watch_pid = number_or(values[setting_at("LEDSIM_WATCH_PID")], 0);
    const char *nofile = values[setting_at("LEDSIM_RLIMIT_NOFILE")];
    cfg.fake_nofile = nofile != nullptr;
    cfg.nofile_max = number_or(nofile, RLIM_INFINITY);
    for (fault_hit &f : cfg.faults)
        f = {false, 0};
    if (const char *list = values[setting_at("LEDSIM_FAIL")])
        each_word(list, [&](const char *w, size_t n) {
            const fault_word f = read_fault_word(w, n);
            if (f.kind)
                cfg.faults[f.kind - std::begin(fault_kinds)] = {
                    true, f.err > 0 ? f.err : f.kind->default_errno};
            return true;
        });
    cfg_read = true;
}

// The settings; read here if a call comes before the load has (another
// library's constructor).
const config &settings_now()
{
    if (!cfg_read)
        read_settings(false);
    return cfg;
}

fault_hit fault_of(const char *what)
{
    const auto *f = std::ranges::find_if(
        fault_kinds, [&](const fault_kind &k) { return strcmp(k.name, what) == 0; });
    return settings_now().faults[f - std::begin(fault_kinds)];
}

// The errno that call `what` is to fail with, or 0 if it is not to fail.
int fault(const char *what) { return fault_of(what).err; }

bool tracing() { return settings_now().trace[0] != '\0'; }

// This process's pid, fetched at load and again in every child of fork.
pid_t own_pid = 0;
pid_t pid()
{
    if (own_pid == 0)
        own_pid = static_cast<pid_t>(syscall(SYS_getpid));
    return own_pid;
}

// The simulator's own I/O goes straight to the kernel so that it never
// passes through the calls it interposes.
long sys_open(const char *path, int flags, mode_t mode)
{
    return syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}
void sys_close(int fd) { syscall(SYS_close, fd); }

// A file the simulator writes for itself (the trace, the chip file), kept
// open at `fd` once opened, or -1.
struct own_file {
    const char *path;
    int flags;
    int fd;
};
own_file trace_file{cfg.trace, O_WRONLY | O_APPEND | O_CREAT, -1};
own_file chip_file{cfg.state, O_WRONLY | O_CREAT, -1};

// Where the kept descriptors go: the top of what the soft limit allows, and
// no higher than 1024, so that the kernel's descriptor table stays as
// small as the tool's own; -1 where that leaves no room above 0, 1 and 2.
// Under a limit below kept_min_limit (`ulimit -n 3`) the tool's own numbers
// could reach them: there the files are opened for each use instead.
constexpr long kept_top = 1024;
constexpr long kept_min_limit = 64;
constexpr long kept_count = 2;
long kept_from = -1;

void find_room_for_kept()
{
    rlimit rl{};
    kept_from = -1;
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &rl) != 0 ||
        rl.rlim_cur < static_cast<rlim_t>(kept_min_limit))
        return;
    const long top =
        rl.rlim_cur < static_cast<rlim_t>(kept_top) ? static_cast<long>(rl.rlim_cur) : kept_top;
    kept_from = top - kept_count;
}

bool is_kept(int fd) { return fd >= 0 && (fd == trace_file.fd || fd == chip_file.fd); }

// Opens `f` for the simulator's use and keeps it up at kept_from or above.
// Where no number is free there, the descriptor the open gave is handed
// back for one use, `kept` false, and the caller closes it. -1 with errno
// if the file cannot be opened.
long open_own(own_file &f, bool &kept)
{
    kept = false;
    const long fd = sys_open(f.path, f.flags | O_CLOEXEC, 0644);
    if (fd < 0 || kept_from < 0)
        return fd;
    const long high = fd >= kept_from ? fd : syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, kept_from);
    if (high < 0)
        return fd;
    if (high != fd)
        sys_close(static_cast<int>(fd));
    kept = true;
    f.fd = static_cast<int>(high);
    return high;
}

// Moves a kept descriptor off number `fd` before the tool's call takes the
// number over; where there is no other number for it, it is closed and
// opened again when next needed.
void make_room(int fd)
{
    for (own_file *f : {&trace_file, &chip_file}) {
        if (f->fd != fd || fd < 0)
            continue;
        const long moved = syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, kept_from);
        sys_close(fd);
        f->fd = static_cast<int>(moved >= 0 ? moved : -1);
    }
}

// A number the tool's own call has just been given was closed behind the
// simulator's back: that kept descriptor is gone.
void lost_kept(long fd)
{
    for (own_file *f : {&trace_file, &chip_file})
        if (fd >= 0 && f->fd == fd)
            f->fd = -1;
}

// A trace that cannot be written would give a run that looks complete and
// is not: the process ends, saying so where it can.
[[noreturn]] void trace_failed(int err)
{
    char text[message_max];
    if (cfg.report[0]) {
        const long fd = sys_open(cfg.report, O_WRONLY | O_NONBLOCK | O_APPEND | O_CLOEXEC, 0);
        if (fd >= 0) {
            const int n = snprintf(text, sizeof text, "%d trace %s\n", static_cast<int>(pid()),
                                   errno_text(err));
            syscall(SYS_write, fd, text, static_cast<size_t>(n));
            sys_close(static_cast<int>(fd));
        }
    }
    const int n = snprintf(text, sizeof text, "ledsim: can't write the trace %s: %s\n", cfg.trace,
                           strerror(err));
    syscall(SYS_write, STDERR_FILENO, text, std::min(static_cast<size_t>(n), sizeof text - 1));
    _exit(exit_simulator);
}

// Writes the whole of `len` bytes; 0, or the errno of the write that fell
// short (a line cut by a full disk or a size limit is retried once for it).
int write_whole(long fd, const char *data, size_t len)
{
    for (int tries = 0; tries < 2 && len > 0; ++tries) {
        long n;
        while ((n = syscall(SYS_write, fd, data, len)) < 0 && errno == EINTR) {
        }
        if (n < 0)
            return errno;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return len == 0 ? 0 : EIO;
}

void write_trace(const char *line, size_t len)
{
    for (int attempt = 0;; ++attempt) {
        bool kept = trace_file.fd >= 0;
        const long fd = kept ? trace_file.fd : open_own(trace_file, kept);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE))
            return; // no descriptor free for it
        if (fd < 0)
            trace_failed(errno);
        const int err = write_whole(fd, line, len);
        if (!kept)
            sys_close(static_cast<int>(fd));
        if (err == EBADF && kept && attempt == 0) {
            trace_file.fd = -1; // closed behind the simulator's back
            continue;
        }
        if (err)
            trace_failed(err);
        return;
    }
}

// One trace line, built in place: "PID" and then each word after a space.
// A word is text, a number (in decimal), hex{value, digits} ("0x" and at
// least that many lowercase digits) or keyed{"rw=", value}.
struct hex {
    unsigned long value;
    int digits;
};
struct keyed {
    const char *key;
    long value;
};

class trace_line {
  public:
    trace_line() { number(pid()); }
    trace_line &operator<<(const char *text)
    {
        put(' ');
        while (*text && n_ < capacity)
            buf_[n_++] = *text++;
        return *this;
    }
    template <std::integral T>
    trace_line &operator<<(T value)
    {
        put(' ');
        number(value);
        return *this;
    }
    trace_line &operator<<(hex h)
    {
        constexpr int bits_per_digit = 4;
        constexpr unsigned long digit_mask = 0xf;
        const int digits =
            (std::max(static_cast<int>(std::bit_width(h.value)), 1) + bits_per_digit - 1) /
            bits_per_digit;
        put(' ');
        put('0');
        put('x');
        for (int i = std::max(digits, h.digits) - 1; i >= 0; --i)
            put("0123456789abcdef"[(h.value >> (i * bits_per_digit)) & digit_mask]);
        return *this;
    }
    trace_line &operator<<(keyed k)
    {
        *this << k.key;
        number(k.value);
        return *this;
    }
    void write()
    {
        buf_[n_++] = '\n';
        write_trace(buf_, n_);
    }

  private:
    static constexpr size_t capacity = trace_line_max - 1; // room for the line end

    void put(char c)
    {
        if (n_ < capacity)
            buf_[n_++] = c;
    }
    template <std::integral T>
    void number(T value)
    {
        constexpr int base = 10;
        char digits[sizeof "-18446744073709551615"];
        int at = static_cast<int>(sizeof digits);
        const bool negative = value < 0;
        auto v = static_cast<std::make_unsigned_t<T>>(value);
        if (negative)
            v = static_cast<std::make_unsigned_t<T>>(0 - v);
        do {
            digits[--at] = static_cast<char>('0' + v % base);
            v /= base;
        } while (v != 0);
        if (negative)
            digits[--at] = '-';
        while (at < static_cast<int>(sizeof digits))
            put(digits[at++]);
    }

    char buf_[trace_line_max];
    size_t n_ = 0;
};

// A run of consecutive close() calls is traced as one line.
struct close_run {
    bool active;
    int lo;
    int hi;
};

// An open node: the memfd that stands for it, known by its inode, so that
// every descriptor of it (dup, F_DUPFD, a stream left on it) is the same
// node with the same address, as an i2c-dev client is. A slot with inode 0
// is free.
struct node_fd {
    dev_t dev;
    ino_t ino;
    int addr;
};

// A descriptor number known to refer to a node: learnt when the simulator
// hands a node out or first finds one by its inode, forgotten when the
// number is closed or replaced through a call wrapped here, so that an
// ioctl costs no system call. A slot without a node is free.
struct known_fd {
    int fd;
    node_fd *node;
};
constexpr int max_known = 16;

struct sim_state {
    close_run closes;
    node_fd nodes[max_nodes];
    known_fd known[max_known];
    unsigned long transactions;
    unsigned long pauses;
    int64_t pause_due; // monotonic ns when the last pause was due to end; 0: none yet
    int forks;
    bool announced;
    bool had_node; // a node has been handed out: only then is a descriptor looked at
};
sim_state state;

void flush_closes()
{
    if (!state.closes.active)
        return;
    state.closes.active = false;
    if (tracing())
        (trace_line() << "close" << state.closes.lo << state.closes.hi).write();
}

void announce();

// Writes one trace line of these words, after the process's "loaded" line
// and the close() calls not yet traced; nothing at all without a trace.
template <typename... Words>
void trace(const Words &...words)
{
    if (!tracing())
        return;
    if (!state.announced)
        announce();
    flush_closes();
    trace_line line;
    (line << ... << words);
    line.write();
}

// Every process the simulator is loaded into says so first, naming the
// binary: a run whose tool has no "loaded" line did not have the simulator
// under it, and one whose line names another binary ran something else
// (a wrapper that exec'd a binary the simulator cannot reach).
void announce()
{
    state.announced = true;
    char exe[PATH_MAX];
    const long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    for (long i = 0; i < n; ++i)
        if (static_cast<unsigned char>(exe[i]) < ' ' || exe[i] == '\x7f')
            exe[i] = '?';
    if (n >= 0)
        exe[n] = '\0';
    (trace_line() << "loaded" << (n < 0 ? errno_text(errno) : exe)).write();
}

void check_known_nodes(unsigned first, unsigned last);

__attribute__((constructor)) void at_load()
{
    read_settings(true);
    own_pid = static_cast<pid_t>(syscall(SYS_getpid));
    pthread_atfork(nullptr, nullptr, [] { own_pid = static_cast<pid_t>(syscall(SYS_getpid)); });
    if (cfg.trace[0] || cfg.state[0])
        find_room_for_kept();
    if (tracing() && !state.announced)
        announce();
}

__attribute__((destructor)) void at_exit()
{
    flush_closes();
    // The C library's streams are flushed after this runs: flush them
    // now, so that what they hold for a node shows in it.
    (void)fflush(nullptr);
    check_known_nodes(0, UINT_MAX);
}

// The chip's registers in LEDSIM_STATE, where every process of a run shares
// them (without it, nobody reads the chip and nothing is kept). Written with
// pwrite, never mapped: a chip file that someone truncates or replaces
// under a running effect is written anew instead of raising SIGBUS in the
// tool, which no adapter could do. It is kept at least a whole register
// file long, zeros where nothing was written yet: when it is opened, and
// at every pause (a replaced file is opened again at the next write).
bool whole_chip(long fd)
{
    struct stat st;
    return syscall(SYS_fstat, fd, &st) == 0 && (st.st_size >= static_cast<off_t>(chip_registers) ||
                                                syscall(SYS_ftruncate, fd, chip_registers) == 0);
}

void store_register(unsigned reg, unsigned char value)
{
    if (!settings_now().state[0])
        return;
    for (int attempt = 0;; ++attempt) {
        const bool was_open = chip_file.fd >= 0;
        bool kept = was_open;
        const long fd = was_open ? chip_file.fd : open_own(chip_file, kept);
        const bool stored = fd >= 0 && (was_open || whole_chip(fd)) &&
                            syscall(SYS_pwrite64, fd, &value, 1, static_cast<off_t>(reg)) == 1;
        const int err = errno;
        if (fd >= 0 && !kept)
            sys_close(static_cast<int>(fd));
        if (!stored && err == EBADF && was_open && attempt == 0) {
            chip_file.fd = -1; // closed behind the simulator's back
            continue;
        }
        if (!stored)
            trace("chip-file", errno_text(err));
        return;
    }
}

void check_chip_file()
{
    if (chip_file.fd < 0)
        return;
    struct stat st;
    const bool still_open = syscall(SYS_fstat, chip_file.fd, &st) == 0;
    if (!still_open || st.st_nlink == 0) {
        if (still_open)
            sys_close(chip_file.fd);
        chip_file.fd = -1; // gone from its path: the next write opens what is there now
        return;
    }
    if (st.st_size < static_cast<off_t>(chip_registers) &&
        syscall(SYS_ftruncate, chip_file.fd, chip_registers) != 0)
        trace("chip-file", errno_text(errno));
}

const node_name *find_node_name(const char *path)
{
    for (const node_name &n : node_names)
        if (strcmp(path, n.path) == 0)
            return &n;
    return nullptr;
}

void learn(int fd, node_fd *node)
{
    known_fd *free_slot = nullptr;
    for (known_fd &k : state.known) {
        if (k.node && k.fd == fd) {
            k.node = node;
            return;
        }
        if (!k.node && !free_slot)
            free_slot = &k;
    }
    if (free_slot)
        *free_slot = {fd, node};
}

bool known_in(const known_fd &k, unsigned first, unsigned last)
{
    return k.node && static_cast<unsigned>(k.fd) >= first && static_cast<unsigned>(k.fd) <= last;
}

bool any_node();

void forget(unsigned first, unsigned last)
{
    if (!any_node())
        return;
    for (known_fd &k : state.known)
        if (known_in(k, first, last))
            k = {0, nullptr};
}
void forget(int fd)
{
    if (fd >= 0)
        forget(static_cast<unsigned>(fd), static_cast<unsigned>(fd));
}

int open_node(const node_name &name, int flags)
{
    const config &c = settings_now();
    int err = c.node_errno[&name - std::begin(node_names)];
    const int mode = flags & O_ACCMODE;
    if (!err && (((mode == O_RDONLY || mode == O_RDWR) && !c.may_read) ||
                 ((mode == O_WRONLY || mode == O_RDWR) && !c.may_write)))
        err = EACCES;
    if (err) {
        trace("open", name.path, errno_text(err));
        errno = err;
        return -1;
    }
    const long fd =
        syscall(SYS_memfd_create, "ledsim-i2c-0", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0U);
    if (fd < 0)
        return -1;
    lost_kept(fd);
    syscall(SYS_ftruncate, fd, node_bytes);
    struct stat st;
    syscall(SYS_fstat, fd, &st);
    int slot = -1;
    for (int i = 0; i < max_nodes; ++i)
        if (state.nodes[i].ino == st.st_ino && state.nodes[i].dev == st.st_dev)
            slot = i; // a closed node's inode, handed out again
    for (int i = 0; i < max_nodes && slot < 0; ++i)
        if (state.nodes[i].ino == 0)
            slot = i;
    state.had_node = true;
    if (slot >= 0) {
        state.nodes[slot] = {st.st_dev, st.st_ino, -1};
        learn(static_cast<int>(fd), &state.nodes[slot]);
    }
    trace("open", name.path, fd);
    return static_cast<int>(fd);
}

int open_devnull(int flags, mode_t mode)
{
    const long fd = sys_open("/dev/null", flags, mode);
    lost_kept(fd);
    forget(static_cast<int>(fd));
    if (fd < 0 || !fault_of("devnull").listed) {
        trace("devnull", fd);
        return static_cast<int>(fd);
    }
    make_room(devnull_elsewhere);
    syscall(SYS_dup3, fd, devnull_elsewhere, 0);
    sys_close(static_cast<int>(fd));
    forget(devnull_elsewhere);
    trace("devnull", devnull_elsewhere);
    return devnull_elsewhere;
}

int sim_open(int dirfd, const char *path, int flags, mode_t mode)
{
    if (path) {
        if (const node_name *name = find_node_name(path))
            return open_node(*name, flags);
        if (strcmp(path, "/dev/null") == 0)
            return open_devnull(flags, mode);
    }
    const long fd = syscall(SYS_openat, dirfd, path, flags, mode);
    lost_kept(fd);
    forget(static_cast<int>(fd));
    return static_cast<int>(fd);
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

bool any_node() { return state.had_node; }

// The node that `fd` refers to, or null: a known number costs nothing, any
// other one an fstat, and only once a node has been handed out.
node_fd *find_node(int fd)
{
    if (fd < 0 || !any_node())
        return nullptr;
    for (const known_fd &k : state.known)
        if (k.node && k.fd == fd)
            return k.node;
    struct stat st;
    if (is_kept(fd) || syscall(SYS_fstat, fd, &st) != 0)
        return nullptr;
    for (node_fd &n : state.nodes)
        if (n.ino != 0 && n.ino == st.st_ino && n.dev == st.st_dev) {
            learn(fd, &n);
            return &n;
        }
    return nullptr;
}

// Bytes that the C library's own streams move through a node (a stream left
// on it, stdout above all) go straight to the kernel, past the calls
// below. Every node's memfd holds node_bytes at offset 0, so such a
// transfer shows as a file that has grown or whose offset has moved: a raw
// transfer like any other, traced once and set back.
void check_node_io(int fd)
{
    struct stat st;
    if (!find_node(fd) || syscall(SYS_fstat, fd, &st) != 0)
        return;
    const long offset = syscall(SYS_lseek, fd, 0, SEEK_CUR);
    if (offset == 0 && st.st_size == node_bytes)
        return;
    trace("raw", "stream", fd, offset > 0 ? offset : static_cast<long>(st.st_size) - node_bytes);
    syscall(SYS_ftruncate, fd, node_bytes);
    syscall(SYS_lseek, fd, 0, SEEK_SET);
}

// The same for every known node descriptor from `first` to `last`.
void check_known_nodes(unsigned first, unsigned last)
{
    for (const known_fd &k : state.known)
        if (known_in(k, first, last))
            check_node_io(k.fd);
}

int refuse(int err)
{
    errno = err;
    return -1;
}

int smbus(node_fd &node, const i2c_smbus_ioctl_data *rec)
{
    ++state.transactions;
    if (!rec || rec->read_write != I2C_SMBUS_WRITE || rec->size != I2C_SMBUS_BYTE_DATA ||
        !rec->data) {
        trace("bad-smbus", keyed{"rw=", rec ? rec->read_write : -1},
              keyed{"size=", rec ? static_cast<long>(rec->size) : 0},
              rec && rec->data ? "data=set" : "data=null", "EINVAL");
        return refuse(EINVAL);
    }
    const unsigned reg = rec->command;
    const unsigned value = rec->data->byte;
    const config &c = settings_now();
    int err = 0;
    if (static_cast<unsigned long>(node.addr) != c.chip_addr || reg >= chip_registers)
        err = ENXIO;
    else if (state.transactions == c.fail_write)
        err = EIO;
    // The register first, then its line: a line in the trace is always in
    // the chip. A signal that ends the process between the two leaves the
    // register written and its line missing, as a write nobody saw.
    if (!err)
        store_register(reg, static_cast<unsigned char>(value));
    trace("write", hex{reg, 2}, hex{value, 2}, err ? errno_text(err) : "ok");
    return err ? refuse(err) : 0;
}

int node_ioctl(node_fd &node, unsigned long request, void *arg)
{
    const config &c = settings_now();
    switch (request) {
    case I2C_FUNCS: {
        if (const int err = c.funcs_errno) {
            trace("funcs", errno_text(err));
            return refuse(err);
        }
        constexpr int funcs_digits = 8;
        trace("funcs", hex{c.funcs, funcs_digits});
        *static_cast<unsigned long *>(arg) = c.funcs;
        return 0;
    }
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        const char *what = request == I2C_SLAVE ? "slave" : "slave-force";
        const long addr = reinterpret_cast<long>(arg);
        const hex shown{static_cast<unsigned long>(addr), 2};
        if (addr < 0 || addr > max_7bit_addr) {
            trace(what, shown, "EINVAL");
            return refuse(EINVAL);
        }
        if (const int err = c.slave_errno) {
            trace(what, shown, errno_text(err));
            return refuse(err);
        }
        node.addr = static_cast<int>(addr);
        trace(what, shown, "ok");
        return 0;
    }
    case I2C_SMBUS:
        return smbus(node, static_cast<const i2c_smbus_ioctl_data *>(arg));
    default:
        trace("ioctl", hex{request, 1}, "EINVAL");
        return refuse(EINVAL);
    }
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void end_effect(const char *why)
{
    trace("signal", "SIGTERM", why);
    kill(pid(), SIGTERM);
    _exit(ledproc::signal_status(SIGTERM)); // SIGTERM was ignored by whoever started the tool
}

// A sleep of `t` times `factor`: none for 0 (or a factor that is not a
// number), and never past max_sleep_s, so that a huge factor sleeps for
// decades instead of overflowing into a negative, skipped sleep.
timespec scaled(const timespec &t, double factor)
{
    constexpr auto ns_per_s_d = static_cast<double>(ns_per_s);
    const double ns =
        (static_cast<double>(t.tv_sec) * ns_per_s_d + static_cast<double>(t.tv_nsec)) * factor;
    if (!(ns > 0))
        return {0, 0};
    if (ns >= max_sleep_s * ns_per_s_d)
        return {static_cast<time_t>(max_sleep_s), 0};
    const auto sec = static_cast<time_t>(ns / ns_per_s_d);
    return {sec, static_cast<long>(ns - static_cast<double>(sec) * ns_per_s_d)};
}

// The C library's own clock_nanosleep, beneath the scaling one below.
int real_clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    static const auto real =
        next<int (*)(clockid_t, int, const timespec *, timespec *)>("clock_nanosleep");
    return real(clock, flags, req, rem);
}

// close_range over [first, last] but for the kept descriptors in it: one
// call for each stretch between them.
long close_range_but_kept(unsigned first, unsigned last, int flags)
{
    unsigned kept[kept_count];
    size_t n = 0;
    for (const own_file *f : {&trace_file, &chip_file})
        if (f->fd >= 0 && static_cast<unsigned>(f->fd) >= first &&
            static_cast<unsigned>(f->fd) <= last)
            kept[n++] = static_cast<unsigned>(f->fd);
    if (n == 0)
        return syscall(SYS_close_range, first, last, flags);
    static_assert(kept_count == 2, "the two kept descriptors, in order");
    if (n == 2 && kept[1] < kept[0])
        std::swap(kept[0], kept[1]);
    unsigned from = first;
    for (size_t i = 0; i < n; ++i) {
        if (kept[i] > from && syscall(SYS_close_range, from, kept[i] - 1, flags) != 0)
            return -1;
        from = kept[i] + 1; // below kept_top: never wraps
    }
    return from <= last ? syscall(SYS_close_range, from, last, flags) : 0;
}

// A copy of `oldfd` onto `newfd` by `copy` (the C library's dup2 or dup3).
template <typename Copy>
int sim_dup(int oldfd, int newfd, Copy copy)
{
    if (oldfd == newfd || oldfd < 0)
        return copy();
    check_known_nodes(static_cast<unsigned>(newfd), static_cast<unsigned>(newfd));
    make_room(newfd);
    const int ret = copy();
    if (ret >= 0) {
        forget(newfd);
        if (node_fd *n = find_node(oldfd))
            learn(newfd, n);
    }
    return ret;
}

} // namespace

// The C library gives some calls several names: the large-file ones (on
// this ABI the same call), and the checked entry points of _FORTIFY_SOURCE.
// Each family is defined once, under its first name, and the others are
// aliases of it, so that no name of a call can drift from the rest.
#define LEDSIM_ALSO(name) __attribute__((alias(#name)))

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return sim_open(AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...) LEDSIM_ALSO(open);

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return sim_open(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char *path, int flags, ...) LEDSIM_ALSO(openat);

// The checked entry points carry reserved names, and take no mode: they are
// called only for an open that creates nothing.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
int __open_2(const char *path, int flags) { return sim_open(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) LEDSIM_ALSO(__open_2);
int __openat_2(int dirfd, const char *path, int flags) { return sim_open(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char *path, int flags) LEDSIM_ALSO(__openat_2);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (node_fd *node = find_node(fd)) {
        if (fd <= STDERR_FILENO)
            trace("std-node", fd);
        return node_ioctl(*node, request, arg);
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

int usleep(useconds_t usec)
{
    const config &c = settings_now();
    trace("pause", usec);
    ++state.pauses;
    check_chip_file();
    if (c.watch_pid > 0 && kill(static_cast<pid_t>(c.watch_pid), 0) < 0 && errno == ESRCH)
        end_effect("viewer-gone");
    if (c.max_pauses > 0 && state.pauses >= c.max_pauses)
        end_effect("max-pauses");
    const timespec asked{static_cast<time_t>(usec / us_per_s),
                         static_cast<long>(usec % us_per_s) * ns_per_us};
    const timespec ts = scaled(asked, c.time_scale);
    const int64_t length = static_cast<int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
    if (length == 0)
        return 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
    if (state.pause_due == 0 || state.pause_due < now_ns - late_limit_ns)
        state.pause_due = now_ns;
    state.pause_due += length;
    const timespec until{static_cast<time_t>(state.pause_due / ns_per_s),
                         static_cast<long>(state.pause_due % ns_per_s)};
    // Not through the clock_nanosleep below, which would scale it again.
    if (state.pause_due > now_ns)
        while (real_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    return 0;
}

pid_t fork(void)
{
    ++state.forks;
    if (const int err = fault(state.forks == 1 ? "fork1" : "fork2")) {
        trace("fork", errno_text(err));
        errno = err;
        return -1;
    }
    flush_closes();
    static const auto real = next<pid_t (*)()>("fork");
    const pid_t child = real();
    if (child > 0)
        trace("fork", child);
    return child;
}

// Before the load, only the sanitizer runtime's own start-up calls this, and
// gets the kernel's answer: its stack checks do not work yet, so nothing
// here may be instrumented.
__attribute__((no_sanitize_address)) int getrlimit(__rlimit_resource_t resource, struct rlimit *rl)
{
    if (!cfg_read)
        return syscall(SYS_prlimit64, 0, resource, nullptr, rl) == 0 ? 0 : -1;
    if (const int err = resource == RLIMIT_NOFILE ? fault("getrlimit") : 0) {
        trace("getrlimit", errno_text(err));
        errno = err;
        return -1;
    }
    if (syscall(SYS_prlimit64, 0, resource, nullptr, rl) < 0)
        return -1;
    if (resource == RLIMIT_NOFILE) {
        if (cfg.fake_nofile)
            rl->rlim_max = cfg.nofile_max;
        if (rl->rlim_max == RLIM_INFINITY)
            trace("getrlimit", "inf", "ok");
        else
            trace("getrlimit", static_cast<unsigned long>(rl->rlim_max), "ok");
    }
    return 0;
}
static_assert(sizeof(struct rlimit) == sizeof(struct rlimit64) &&
              sizeof(rlim_t) == sizeof(rlim64_t));
int getrlimit64(__rlimit_resource_t resource, struct rlimit64 *rl) LEDSIM_ALSO(getrlimit);

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    if (sig == SIGHUP && act) {
        if (const int err = fault("sigaction")) {
            trace("sigaction", "SIGHUP", errno_text(err));
            errno = err;
            return -1;
        }
        trace("sigaction", "SIGHUP", act->sa_handler == SIG_IGN ? "ignore" : "handler");
    }
    static const auto real =
        next<int (*)(int, const struct sigaction *, struct sigaction *)>("sigaction");
    return real(sig, act, old);
}

int chdir(const char *path)
{
    if (const int err = fault("chdir")) {
        trace("chdir", path, errno_text(err));
        errno = err;
        return -1;
    }
    const long ret = syscall(SYS_chdir, path);
    trace("chdir", path, ret == 0 ? "ok" : errno_text(errno));
    return static_cast<int>(ret);
}

// Plain transfers on a node: traced, and answered as the chip would,
// taking every byte written and giving zeros to a read.
ssize_t write(int fd, const void *buf, size_t count)
{
    if (!find_node(fd))
        return syscall(SYS_write, fd, buf, count);
    trace("raw", "write", count);
    return static_cast<ssize_t>(count);
}

ssize_t read(int fd, void *buf, size_t count)
{
    if (!find_node(fd))
        return syscall(SYS_read, fd, buf, count);
    trace("raw", "read", count);
    memset(buf, 0, count);
    return static_cast<ssize_t>(count);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    if (!find_node(fd))
        return syscall(SYS_writev, fd, iov, iovcnt);
    size_t count = 0;
    for (int i = 0; i < iovcnt; ++i)
        count += iov[i].iov_len;
    trace("raw", "writev", count);
    return static_cast<ssize_t>(count);
}

ssize_t readv(int fd, const struct iovec *iov, int iovcnt)
{
    if (!find_node(fd))
        return syscall(SYS_readv, fd, iov, iovcnt);
    size_t count = 0;
    for (int i = 0; i < iovcnt; ++i) {
        memset(iov[i].iov_base, 0, iov[i].iov_len);
        count += iov[i].iov_len;
    }
    trace("raw", "readv", count);
    return static_cast<ssize_t>(count);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    if (!find_node(fd))
        return syscall(SYS_pread64, fd, buf, count, offset);
    trace("raw", "pread", count);
    memset(buf, 0, count);
    return static_cast<ssize_t>(count);
}
static_assert(sizeof(off_t) == sizeof(off64_t));
ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) LEDSIM_ALSO(pread);

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (!find_node(fd))
        return syscall(SYS_pwrite64, fd, buf, count, offset);
    trace("raw", "pwrite", count);
    return static_cast<ssize_t>(count);
}
ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) LEDSIM_ALSO(pwrite);

int close_range(unsigned first, unsigned last, int flags)
{
    flush_closes();
    check_known_nodes(first, last);
    if (const int err = fault("close_range")) {
        trace("close_range", first, last, errno_text(err));
        errno = err;
        return -1;
    }
    const long ret = close_range_but_kept(first, last, flags);
    const int err = errno;
    trace("close_range", first, last, ret == 0 ? "ok" : errno_text(err));
    if (ret == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
        forget(first, last);
    errno = err;
    return static_cast<int>(ret);
}

// A close of a kept descriptor, as in the tool's loop over every number,
// fails as for a number never opened, and leaves it open.
int close(int fd)
{
    check_node_io(fd);
    close_run &run = state.closes;
    if (run.active && fd == run.hi + 1) {
        run.hi = fd;
    } else {
        flush_closes();
        run = {true, fd, fd};
    }
    if (is_kept(fd))
        return refuse(EBADF);
    forget(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

// dup2 and dup3 onto a kept descriptor's number move it away first; a copy
// of a node is the same node.
int dup2(int oldfd, int newfd)
{
    static const auto real = next<int (*)(int, int)>("dup2");
    return sim_dup(oldfd, newfd, [&] { return real(oldfd, newfd); });
}

int dup3(int oldfd, int newfd, int flags)
{
    static const auto real = next<int (*)(int, int, int)>("dup3");
    return sim_dup(oldfd, newfd, [&] { return real(oldfd, newfd, flags); });
}

// A program's own sleeps, scaled under LEDSIM_SCALE_SLEEPS; what is left of
// an interrupted one is handed back unscaled, as the program asked for it.
int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    const config &c = settings_now();
    if ((flags & TIMER_ABSTIME) || !req || !c.scale_sleeps)
        return real_clock_nanosleep(clock, flags, req, rem);
    const double factor = c.time_scale;
    if (!(factor > 0))
        return 0; // 0 skips the sleep, as for the tool's pauses
    const timespec want = scaled(*req, factor);
    const int err = real_clock_nanosleep(clock, flags, &want, rem);
    if (err == EINTR && rem)
        *rem = scaled(*rem, 1 / factor);
    return err;
}

int nanosleep(const timespec *req, timespec *rem)
{
    const int err = clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
    if (err == 0)
        return 0;
    errno = err;
    return -1;
}

} // extern "C"
