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
//   LEDSIM_TRACE=PATH        append one line per event to PATH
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
//                            0 skips the sleep)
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
// Each line goes out in one write to a file opened with O_APPEND just for
// it, so lines of several processes never mix and tracing goes on after
// the tool has closed all of its descriptors.
#include "board.h"
#include "proc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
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
constexpr size_t dirent_buffer = 4096;
constexpr double ns_per_s = 1e9;
constexpr double max_sleep_s = 1e9; // about 31 years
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

// Whether LEDSIM_FAIL names call `what`, and the errno it is to fail with.
struct fault_hit {
    bool listed;
    int err;
};
fault_hit fault_of(const char *what)
{
    const char *list = getenv("LEDSIM_FAIL");
    fault_hit hit{false, 0};
    if (list)
        each_word(list, [&](const char *w, size_t n) {
            const fault_word f = read_fault_word(w, n);
            if (f.kind && strcmp(f.kind->name, what) == 0)
                hit = {true, f.err > 0 ? f.err : f.kind->default_errno};
            return !hit.listed;
        });
    return hit;
}

// The errno that call `what` is to fail with, or 0 if it is not to fail.
int fault(const char *what) { return fault_of(what).err; }

// The settings and the values each one takes. A process started with a
// LEDSIM_ variable that is not one of them, or with a value that does not
// read as its kind, is stopped before the tool's main runs: a misspelt
// fault would otherwise give a normal run that looks like a pass.
enum class value_kind {
    text,       // a path
    result,     // "ok", an errno name of the table above, or a number
    access,     // "rw", "r", "w" or "none"
    number,     // decimal or 0x hexadecimal, at most `max`
    scale,      // a finite number, 0 or more
    flag,       // "0" or "1"
    limit,      // a number, or "inf"
    fault_list, // comma list of fault_kinds, each with an errno or not
};
struct setting {
    const char *name;
    value_kind kind;
    unsigned long max;
};
constexpr setting settings[] = {
    {"LEDSIM_TRACE", value_kind::text, 0},
    {"LEDSIM_REPORT", value_kind::text, 0},
    {"LEDSIM_STATE", value_kind::text, 0},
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

bool valid_value(const setting &s, const char *v)
{
    switch (s.kind) {
    case value_kind::text:
        return true;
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
    case value_kind::text:
        return "any text";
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

// Every LEDSIM_ variable of the environment must be a setting with a value
// it can read. An empty value is the same as none.
void check_settings()
{
    constexpr char prefix[] = "LEDSIM_";
    for (char **e = environ; *e; ++e) {
        const char *entry = *e;
        if (strncmp(entry, prefix, sizeof prefix - 1) != 0)
            continue;
        const char *eq = strchrnul(entry, '=');
        const size_t name_len = static_cast<size_t>(eq - entry);
        const auto *s = std::ranges::find_if(settings, [&](const setting &x) {
            return strlen(x.name) == name_len && strncmp(x.name, entry, name_len) == 0;
        });
        if (s == std::end(settings))
            refuse_setting("%.*s='%s': not a setting of the simulated adapter",
                           static_cast<int>(name_len), entry, *eq ? eq + 1 : eq);
        const char *value = *eq ? eq + 1 : eq;
        if (!*value || valid_value(*s, value))
            continue;
        char wanted[message_max / 2] = {};
        (void)snprintf(wanted, sizeof wanted, "%s", kind_text(s->kind));
        append_choices(s->kind, wanted, sizeof wanted, s->max);
        refuse_setting("%s='%s': not %s", s->name, value, wanted);
    }
}

long env_number(const char *name, long fallback)
{
    const char *s = getenv(name);
    const parsed_number n = s && *s ? parse_number(s) : parsed_number{false, 0};
    return n.ok ? static_cast<long>(n.value) : fallback;
}

// The simulator's own I/O goes straight to the kernel so that it never
// passes through the calls it interposes.
long sys_open(const char *path, int flags, mode_t mode)
{
    return syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}
void sys_close(int fd) { syscall(SYS_close, fd); }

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

struct sim_state {
    close_run closes;
    node_fd nodes[max_nodes];
    long transactions;
    long pauses;
    int forks;
};
sim_state state;

// A trace that cannot be written would give a run that looks complete and
// is not: the process ends, saying so where it can.
[[noreturn]] void trace_failed(const char *path, int err)
{
    char text[message_max];
    if (const char *report = getenv("LEDSIM_REPORT"); report && *report) {
        const long fd = sys_open(report, O_WRONLY | O_NONBLOCK | O_APPEND | O_CLOEXEC, 0);
        if (fd >= 0) {
            const int n = snprintf(text, sizeof text, "%d trace %s\n", static_cast<int>(getpid()),
                                   errno_text(err));
            syscall(SYS_write, fd, text, static_cast<size_t>(n));
            sys_close(static_cast<int>(fd));
        }
    }
    const int n =
        snprintf(text, sizeof text, "ledsim: can't write the trace %s: %s\n", path, strerror(err));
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

void trace_line(const char *line, size_t len)
{
    const char *path = getenv("LEDSIM_TRACE");
    if (!path || !*path)
        return;
    const long fd = sys_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
        return; // no descriptor free for it
    if (fd < 0)
        trace_failed(path, errno);
    const int err = write_whole(fd, line, len);
    sys_close(static_cast<int>(fd));
    if (err)
        trace_failed(path, err);
}

void flush_closes();

__attribute__((format(printf, 1, 2))) void trace(const char *fmt, ...)
{
    flush_closes();
    char line[trace_line_max];
    int n = snprintf(line, sizeof line, "%d ", static_cast<int>(getpid()));
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof line) - 2)
        n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    trace_line(line, static_cast<size_t>(n));
}

void flush_closes()
{
    if (!state.closes.active)
        return;
    state.closes.active = false;
    char line[trace_line_max];
    const int n = snprintf(line, sizeof line, "%d close %d %d\n", static_cast<int>(getpid()),
                           state.closes.lo, state.closes.hi);
    trace_line(line, static_cast<size_t>(n));
}

void check_all_nodes();

// Every process the simulator is loaded into says so first, naming the
// binary: a run whose tool has no "loaded" line did not have the simulator
// under it, and one whose line names another binary ran something else
// (a wrapper that exec'd a binary the simulator cannot reach).
__attribute__((constructor)) void at_load()
{
    check_settings();
    char exe[PATH_MAX];
    const long n = syscall(SYS_readlink, "/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) {
        trace("loaded %s", errno_text(errno));
        return;
    }
    for (long i = 0; i < n; ++i)
        if (static_cast<unsigned char>(exe[i]) < ' ' || exe[i] == '\x7f')
            exe[i] = '?';
    exe[n] = '\0';
    trace("loaded %s", exe);
}

__attribute__((destructor)) void at_exit()
{
    flush_closes();
    // The C library's streams are flushed after this runs: flush them
    // now, so that what they hold for a node shows in it.
    (void)fflush(nullptr);
    check_all_nodes();
}

// Stores one register in LEDSIM_STATE, where every process of a run shares
// the chip (without it, nobody reads the chip and nothing is kept). The file is opened and written
// with pwrite for each register, never mapped: a chip file that someone truncates or replaces under
// a running effect is written anew instead of raising SIGBUS in the tool, which no adapter could
// do. It is kept at least a whole register file long, zeros where nothing was written yet.
void store_register(unsigned reg, unsigned char value)
{
    const char *path = getenv("LEDSIM_STATE");
    if (!path)
        return;
    const long fd = sys_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    bool stored = fd >= 0 && fstat(static_cast<int>(fd), &st) == 0 &&
                  (st.st_size >= static_cast<off_t>(chip_registers) ||
                   syscall(SYS_ftruncate, fd, chip_registers) == 0) &&
                  syscall(SYS_pwrite64, fd, &value, 1, static_cast<off_t>(reg)) == 1;
    const int err = errno;
    if (fd >= 0)
        sys_close(static_cast<int>(fd));
    if (!stored)
        trace("chip-file %s", errno_text(err));
}

// The two names of bus 0's node, the setting that says what opening each
// does, and what it does by default (only the dash form exists).
struct node_name {
    const char *path;
    const char *setting;
    int default_errno;
};
constexpr node_name node_names[] = {
    {"/dev/i2c-0", "LEDSIM_NODE_DASH", 0},
    {"/dev/i2c/0", "LEDSIM_NODE_SLASH", ENOENT},
};

const node_name *find_node_name(const char *path)
{
    for (const node_name &n : node_names)
        if (strcmp(path, n.path) == 0)
            return &n;
    return nullptr;
}

// Whether the node's mode, as LEDSIM_NODE_ACCESS gives it, lets the caller
// open it with `flags`.
bool access_granted(int flags)
{
    const char *grant = getenv("LEDSIM_NODE_ACCESS");
    if (!grant || !*grant)
        return true;
    const int mode = flags & O_ACCMODE;
    const bool wants_read = mode == O_RDONLY || mode == O_RDWR;
    const bool wants_write = mode == O_WRONLY || mode == O_RDWR;
    return (!wants_read || strchr(grant, 'r')) && (!wants_write || strchr(grant, 'w'));
}

int open_node(const node_name &name, int flags)
{
    const char *value = getenv(name.setting);
    int err = value && *value ? parse_errno(value) : name.default_errno;
    if (!err && !access_granted(flags))
        err = EACCES;
    if (err) {
        trace("open %s %s", name.path, errno_text(err));
        errno = err;
        return -1;
    }
    const long fd =
        syscall(SYS_memfd_create, "ledsim-i2c-0", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0U);
    if (fd < 0)
        return -1;
    syscall(SYS_ftruncate, fd, node_bytes);
    struct stat st;
    fstat(static_cast<int>(fd), &st);
    node_fd *slot = nullptr;
    for (node_fd &n : state.nodes)
        if (n.ino == st.st_ino && n.dev == st.st_dev)
            slot = &n; // a closed node's inode, handed out again
    for (node_fd &n : state.nodes)
        if (!slot && n.ino == 0)
            slot = &n;
    if (slot)
        *slot = {st.st_dev, st.st_ino, -1};
    trace("open %s %ld", name.path, fd);
    return static_cast<int>(fd);
}

int open_devnull(int flags, mode_t mode)
{
    const long fd = sys_open("/dev/null", flags, mode);
    if (fd < 0 || !fault_of("devnull").listed) {
        trace("devnull %ld", fd);
        return static_cast<int>(fd);
    }
    syscall(SYS_dup2, fd, devnull_elsewhere);
    sys_close(static_cast<int>(fd));
    trace("devnull %d", devnull_elsewhere);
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
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

bool any_node()
{
    return std::ranges::any_of(state.nodes, [](const node_fd &n) { return n.ino != 0; });
}

// The node that `fd` refers to, or null.
node_fd *find_node(int fd)
{
    if (fd < 0 || !any_node())
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    for (node_fd &n : state.nodes)
        if (n.ino != 0 && n.ino == st.st_ino && n.dev == st.st_dev)
            return &n;
    return nullptr;
}

// Calls f(fd) for every descriptor from `first` to `last` that the process
// holds, from /proc/self/fd, so that a wide range costs no more than the
// descriptors really open.
template <typename F>
void each_open_fd(unsigned first, unsigned last, F f)
{
    const long dir = sys_open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir < 0)
        return;
    alignas(dirent64) char buf[dirent_buffer];
    for (long n; (n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
        for (long at = 0; at < n;) {
            const auto *d = reinterpret_cast<const dirent64 *>(buf + at);
            at += d->d_reclen;
            const parsed_number fd = parse_number(d->d_name);
            if (fd.ok && fd.value != static_cast<unsigned long>(dir) && fd.value >= first &&
                fd.value <= last)
                f(static_cast<int>(fd.value));
        }
    }
    sys_close(static_cast<int>(dir));
}

// Bytes that the C library's own streams move through a node (a stream left
// on it, stdout above all) go straight to the kernel, past the calls
// below. Every node's memfd holds node_bytes at offset 0, so such a
// transfer shows as a file that has grown or whose offset has moved: a raw
// transfer like any other, traced once and set back.
void check_node_io(int fd)
{
    struct stat st;
    if (!find_node(fd) || fstat(fd, &st) != 0)
        return;
    const long offset = syscall(SYS_lseek, fd, 0, SEEK_CUR);
    if (offset == 0 && st.st_size == node_bytes)
        return;
    trace("raw stream %d %ld", fd,
          offset > 0 ? offset : static_cast<long>(st.st_size) - node_bytes);
    syscall(SYS_ftruncate, fd, node_bytes);
    syscall(SYS_lseek, fd, 0, SEEK_SET);
}

void check_all_nodes()
{
    if (any_node())
        each_open_fd(0, UINT_MAX, check_node_io);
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
        trace("bad-smbus rw=%d size=%u data=%s EINVAL", rec ? rec->read_write : -1,
              rec ? rec->size : 0U, rec && rec->data ? "set" : "null");
        return refuse(EINVAL);
    }
    const unsigned reg = rec->command;
    const unsigned value = rec->data->byte;
    int err = 0;
    if (node.addr != env_number("LEDSIM_CHIP_ADDR", default_chip_addr) || reg >= chip_registers)
        err = ENXIO;
    else if (state.transactions == env_number("LEDSIM_FAIL_WRITE", 0))
        err = EIO;
    // The register and its trace line change together: a signal that ends
    // the process lands before both or after both.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    if (!err)
        store_register(reg, static_cast<unsigned char>(value));
    trace("write 0x%02x 0x%02x %s", reg, value, err ? errno_text(err) : "ok");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return err ? refuse(err) : 0;
}

int node_ioctl(node_fd &node, unsigned long request, void *arg)
{
    switch (request) {
    case I2C_FUNCS: {
        if (const int err = parse_errno(getenv("LEDSIM_FUNCS_ERRNO"))) {
            trace("funcs %s", errno_text(err));
            return refuse(err);
        }
        const unsigned long funcs = static_cast<unsigned long>(
            env_number("LEDSIM_FUNCS", I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL));
        trace("funcs 0x%08lx", funcs);
        *static_cast<unsigned long *>(arg) = funcs;
        return 0;
    }
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        const char *what = request == I2C_SLAVE ? "slave" : "slave-force";
        const long addr = reinterpret_cast<long>(arg);
        if (addr < 0 || addr > max_7bit_addr) {
            trace("%s 0x%02lx EINVAL", what, addr);
            return refuse(EINVAL);
        }
        if (const int err = parse_errno(getenv("LEDSIM_SLAVE_ERRNO"))) {
            trace("%s 0x%02lx %s", what, addr, errno_text(err));
            return refuse(err);
        }
        node.addr = static_cast<int>(addr);
        trace("%s 0x%02lx ok", what, addr);
        return 0;
    }
    case I2C_SMBUS:
        return smbus(node, static_cast<const i2c_smbus_ioctl_data *>(arg));
    default:
        trace("ioctl 0x%lx EINVAL", request);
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
    trace("signal SIGTERM %s", why);
    kill(getpid(), SIGTERM);
    _exit(ledproc::signal_status(SIGTERM)); // SIGTERM was ignored by whoever started the tool
}

// The factor LEDSIM_TIME_SCALE gives (1 if unset).
double time_scale()
{
    const char *text = getenv("LEDSIM_TIME_SCALE");
    return text && *text ? strtod(text, nullptr) : 1.0;
}

bool scales_sleeps()
{
    const char *on = getenv("LEDSIM_SCALE_SLEEPS");
    return on && strcmp(on, "1") == 0;
}

// A sleep of `t` times `factor`: none for 0 (or a factor that is not a
// number), and never past max_sleep_s, so that a huge factor sleeps for
// decades instead of overflowing into a negative, skipped sleep.
timespec scaled(const timespec &t, double factor)
{
    const double ns =
        (static_cast<double>(t.tv_sec) * ns_per_s + static_cast<double>(t.tv_nsec)) * factor;
    if (!(ns > 0))
        return {0, 0};
    if (ns >= max_sleep_s * ns_per_s)
        return {static_cast<time_t>(max_sleep_s), 0};
    const auto sec = static_cast<time_t>(ns / ns_per_s);
    return {sec, static_cast<long>(ns - static_cast<double>(sec) * ns_per_s)};
}

// The C library's own clock_nanosleep, beneath the scaling one below.
int real_clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    static const auto real =
        next<int (*)(clockid_t, int, const timespec *, timespec *)>("clock_nanosleep");
    return real(clock, flags, req, rem);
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
            trace("std-node %d", fd);
        return node_ioctl(*node, request, arg);
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

int usleep(useconds_t usec)
{
    trace("pause %u", usec);
    ++state.pauses;
    const long watch = env_number("LEDSIM_WATCH_PID", 0);
    if (watch > 0 && kill(static_cast<pid_t>(watch), 0) < 0 && errno == ESRCH)
        end_effect("viewer-gone");
    const long max = env_number("LEDSIM_MAX_PAUSES", 0);
    if (max > 0 && state.pauses >= max)
        end_effect("max-pauses");
    const timespec asked{static_cast<time_t>(usec / us_per_s),
                         static_cast<long>(usec % us_per_s) * ns_per_us};
    timespec ts = scaled(asked, time_scale());
    // Not through the clock_nanosleep below, which would scale it again.
    if (ts.tv_sec > 0 || ts.tv_nsec > 0)
        while (real_clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    return 0;
}

pid_t fork(void)
{
    ++state.forks;
    if (const int err = fault(state.forks == 1 ? "fork1" : "fork2")) {
        trace("fork %s", errno_text(err));
        errno = err;
        return -1;
    }
    flush_closes();
    static const auto real = next<pid_t (*)()>("fork");
    const pid_t pid = real();
    if (pid > 0)
        trace("fork %d", static_cast<int>(pid));
    return pid;
}

__attribute__((no_sanitize_address)) int getrlimit(__rlimit_resource_t resource, struct rlimit *rl)
{
    if (const int err = resource == RLIMIT_NOFILE ? fault("getrlimit") : 0) {
        trace("getrlimit %s", errno_text(err));
        errno = err;
        return -1;
    }
    if (syscall(SYS_prlimit64, 0, resource, nullptr, rl) < 0)
        return -1;
    if (resource == RLIMIT_NOFILE) {
        if (const char *fake = getenv("LEDSIM_RLIMIT_NOFILE"); fake && *fake) {
            const parsed_number n = parse_number(fake);
            rl->rlim_max = n.ok ? n.value : RLIM_INFINITY;
        }
        if (rl->rlim_max == RLIM_INFINITY)
            trace("getrlimit inf ok");
        else
            trace("getrlimit %lu ok", static_cast<unsigned long>(rl->rlim_max));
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
            trace("sigaction SIGHUP %s", errno_text(err));
            errno = err;
            return -1;
        }
        trace("sigaction SIGHUP %s", act->sa_handler == SIG_IGN ? "ignore" : "handler");
    }
    static const auto real =
        next<int (*)(int, const struct sigaction *, struct sigaction *)>("sigaction");
    return real(sig, act, old);
}

int chdir(const char *path)
{
    if (const int err = fault("chdir")) {
        trace("chdir %s %s", path, errno_text(err));
        errno = err;
        return -1;
    }
    const long ret = syscall(SYS_chdir, path);
    trace("chdir %s %s", path, ret == 0 ? "ok" : errno_text(errno));
    return static_cast<int>(ret);
}

// Plain transfers on a node: traced, and answered as the chip would,
// taking every byte written and giving zeros to a read.
ssize_t write(int fd, const void *buf, size_t count)
{
    if (!find_node(fd))
        return syscall(SYS_write, fd, buf, count);
    trace("raw write %zu", count);
    return static_cast<ssize_t>(count);
}

ssize_t read(int fd, void *buf, size_t count)
{
    if (!find_node(fd))
        return syscall(SYS_read, fd, buf, count);
    trace("raw read %zu", count);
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
    trace("raw writev %zu", count);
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
    trace("raw readv %zu", count);
    return static_cast<ssize_t>(count);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    if (!find_node(fd))
        return syscall(SYS_pread64, fd, buf, count, offset);
    trace("raw pread %zu", count);
    memset(buf, 0, count);
    return static_cast<ssize_t>(count);
}

static_assert(sizeof(off_t) == sizeof(off64_t));
ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) LEDSIM_ALSO(pread);

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (!find_node(fd))
        return syscall(SYS_pwrite64, fd, buf, count, offset);
    trace("raw pwrite %zu", count);
    return static_cast<ssize_t>(count);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) LEDSIM_ALSO(pwrite);

int close_range(unsigned first, unsigned last, int flags)
{
    flush_closes();
    if (any_node())
        each_open_fd(first, last, check_node_io);
    if (const int err = fault("close_range")) {
        trace("close_range %u %u %s", first, last, errno_text(err));
        errno = err;
        return -1;
    }
    const long ret = syscall(SYS_close_range, first, last, flags);
    trace("close_range %u %u %s", first, last, ret == 0 ? "ok" : errno_text(errno));
    return static_cast<int>(ret);
}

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
    return static_cast<int>(syscall(SYS_close, fd));
}

// A program's own sleeps, scaled under LEDSIM_SCALE_SLEEPS; what is left of
// an interrupted one is handed back unscaled, as the program asked for it.
int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    if ((flags & TIMER_ABSTIME) || !req || !scales_sleeps())
        return real_clock_nanosleep(clock, flags, req, rem);
    const double factor = time_scale();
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
