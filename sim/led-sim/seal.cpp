#include "seal.h"

#include "channel.h"
#include "clock.h"
#include "proc.h"
#include "processes.h"
#include "signals.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if LED_SIM_SECCOMP
#include <seccomp.h>
#endif

namespace led_sim {

using ledclock::now;
using ledclock::poll_ms_until;

namespace {

constexpr double hello_limit_s = 30; // bubblewrap and the supervisor, on a busy machine
constexpr size_t read_chunk = 512;
constexpr int first_free_fd = 10;
// 0, 1, 2, the channel and the run's standard error, then the filter
constexpr int seccomp_fd = supervisor_stderr_fd + 1;
constexpr int sandbox_fds_end = seccomp_fd + 1;
// The pids a kernel may hand out at most (PID_MAX_LIMIT): run_id_base plus
// a pid, plus a multiple of this where passwd or group already has one.
constexpr uid_t pid_limit = 0x400000;
constexpr int identity_tries = 4;

// Kernel files under /proc that take writes: read-only inside, whoever
// the run is.
constexpr const char *proc_writable[] = {"sys", "sysrq-trigger", "irq",  "bus",
                                         "fs",  "mtrr",          "acpi", "pressure"};
// Private and empty inside, where the machine has them.
constexpr const char *private_dirs[] = {"/tmp", "/var/tmp", "/run"};

// Where `name` is on PATH, the way execvp would find it; "" if nowhere.
std::string on_path(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0, end; at <= dirs.size(); at = end + 1) {
        end = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, end - at);
        if (std::string p = (dir.empty() ? "." : dir) + "/" + name; access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

// Whether this user namespace has id `n` in `map` (/proc/self/uid_map or
// gid_map): root of a namespace that maps a few ids has no other to become.
bool mapped(const char *map, uid_t n)
{
    std::ifstream in(map);
    for (unsigned long inside = 0, outside = 0, count = 0; in >> inside >> outside >> count;)
        if (n >= inside && n - inside < count)
            return true;
    return false;
}

// Whether uid 0 here is the machine's root: root of a user namespace that
// maps it to another user has that user's power outside, and no more.
bool machine_root()
{
    std::ifstream in("/proc/self/uid_map");
    for (unsigned long inside = 0, outside = 0, count = 0; in >> inside >> outside >> count;)
        if (inside == 0)
            return outside == 0;
    return false;
}

run_identity identity_for_the_run()
{
    run_identity id{false, getuid(), getgid()};
    if (geteuid() != 0 || !machine_root())
        return id;
    for (uid_t n = run_id_base + static_cast<uid_t>(getpid()), tries = 0; tries < identity_tries;
         ++tries, n += pid_limit)
        if (mapped("/proc/self/uid_map", n) && mapped("/proc/self/gid_map", n) && !getpwuid(n) &&
            !getgrgid(n))
            return {true, n, n};
    return {false, 0, 0}; // none free: refused
}

// The filter the sandbox's processes run under (seal.h), in a memory file
// bubblewrap reads; -1 where led-sim was built without libseccomp.
int make_filter(std::string &why)
{
#if LED_SIM_SECCOMP
    // The request's low 32 bits, the i2c-dev family: 0x0700 to 0x07ff.
    constexpr uint64_t request_mask = 0xffffff00;
    constexpr uint64_t i2c_requests = 0x00000700;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) {
        why = "can't make the seccomp filter";
        return -1;
    }
    // A 32-bit program on a 64-bit machine gets the same filter.
    for (const uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32, SCMP_ARCH_ARM})
        if (seccomp_arch_native() != arch)
            (void)seccomp_arch_add(ctx, arch);
    const scmp_arg_cmp i2c_request{1, SCMP_CMP_MASKED_EQ, request_mask, i2c_requests};
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1, i2c_request);
    for (const int call :
         {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
        if (rc == 0)
            rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0);
    const int fd = memfd_create("led-sim-seccomp", MFD_CLOEXEC);
    if (rc == 0 && fd >= 0)
        rc = seccomp_export_bpf(ctx, fd);
    seccomp_release(ctx);
    if (fd < 0 || rc != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        why = std::string("can't make the seccomp filter: ") + strerror(rc < 0 ? -rc : errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
#else
    (void)why;
    return -1;
#endif
}

// The private directory and what is in it, the run identity's: its
// processes write the trace and the report FIFO, and make the probe's.
bool give_run_dir(const std::string &dir, const run_identity &id, std::string &why)
{
    if (!id.own)
        return true;
    std::error_code ec;
    bool ok = lchown(dir.c_str(), id.uid, id.gid) == 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         ok && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ok = lchown(it->path().c_str(), id.uid, id.gid) == 0;
    if (!ok || ec)
        why = "can't give the private directory " + dir +
              " to the run's own user: " + strerror(ok ? ec.value() : errno);
    return ok && !ec;
}

// Whether `path` is below one of the private directories: the rest of the
// machine's files are there, read-only, already.
bool hidden_inside(const std::string &path)
{
    return std::ranges::any_of(private_dirs, [&](const char *dir) {
        const size_t n = strlen(dir);
        return path.size() > n + 1 && path.compare(0, n, dir) == 0 && path[n] == '/';
    });
}

std::vector<std::string> bwrap_args(const seal_grants &g, const run_identity &id, bool filter)
{
    std::vector<std::string> a = {"bwrap", "--unshare-user"};
    if (id.own)
        a.insert(a.end(), {"--uid", "0", "--gid", "0"});
    a.insert(a.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--disable-userns",
                       "--cap-drop", "ALL", "--die-with-parent", "--ro-bind", "/", "/", "--dev",
                       "/dev", "--proc", "/proc"});
    if (!g.network)
        a.emplace_back("--unshare-net");
    for (const char *entry : proc_writable) {
        const std::string p = std::string("/proc/") + entry;
        a.insert(a.end(), {"--ro-bind-try", p, p});
    }
    for (const char *dir : private_dirs)
        if (struct stat st{}; lstat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            a.insert(a.end(), {"--tmpfs", dir});
    for (const std::string &p : g.read_only)
        if (hidden_inside(p))
            a.insert(a.end(), {"--ro-bind-try", p, p});
    if (!g.writable.empty())
        a.insert(a.end(), {"--bind", g.writable, g.writable});
    a.insert(a.end(), {"--bind", g.run_dir, g.run_dir});
    if (filter)
        a.insert(a.end(), {"--seccomp", std::to_string(seccomp_fd)});
    a.insert(a.end(), {"--setenv", bound_variable, std::to_string(g.processes)});
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        a.insert(a.end(), {"--chdir", cwd});
    a.insert(a.end(), {"--", g.supervisor, supervise_sealed});
    return a;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    out.reserve(v.size() + 1);
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The run identity, for good: no supplementary group, gid, then uid; and
// the process bound, before bubblewrap makes the user namespace.
bool become(const run_identity &id, const seal_grants &g)
{
    // This process, bubblewrap outside the sandbox, is counted too: the
    // sandbox holds `processes`.
    const long bound = id.own ? g.processes + 1 : ledproc::tasks(getuid()) + g.processes;
    const rlimit nproc{static_cast<rlim_t>(bound), static_cast<rlim_t>(bound)};
    if (setrlimit(RLIMIT_NPROC, &nproc) != 0) {
        (void)fprintf(stderr, "can't bound the run's processes: %s\n", strerror(errno));
        return false;
    }
    if (!id.own)
        return true;
    if (setgroups(0, nullptr) != 0 || setresgid(id.gid, id.gid, id.gid) != 0 ||
        setresuid(id.uid, id.uid, id.uid) != 0) {
        (void)fprintf(stderr, "can't run as the run's own user %u: %s\n", id.uid, strerror(errno));
        return false;
    }
    // What bubblewrap binds, the run's own user must reach.
    std::vector<std::string> reached = {g.run_dir, g.writable};
    for (const std::string &p : g.read_only)
        if (hidden_inside(p))
            reached.push_back(p);
    const auto closed = std::ranges::find_if(reached, [](const std::string &p) {
        return !p.empty() && access(p.c_str(), R_OK | X_OK) != 0 && errno == EACCES;
    });
    if (closed != reached.end()) {
        (void)fprintf(stderr, "the run's own user %u cannot reach %s: %s\n", id.uid,
                      closed->c_str(), strerror(EACCES));
        return false;
    }
    return true;
}

[[noreturn]] void exec_sandbox(const std::string &bwrap, int chan, int capture, int filter,
                               const seal_grants &g, const run_identity &id)
{
    // The supervisor's channel and the standard error the run gets in
    // place (channel.h), 2 bubblewrap's own, for led-sim to read if it
    // fails; then the filter for bubblewrap to read.
    const int c = fcntl(chan, F_DUPFD_CLOEXEC, first_free_fd);
    const int e = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, first_free_fd);
    const int w = fcntl(capture, F_DUPFD_CLOEXEC, first_free_fd);
    const int f = filter >= 0 ? fcntl(filter, F_DUPFD_CLOEXEC, first_free_fd) : -1;
    if (c < 0 || e < 0 || w < 0 || dup2(c, supervisor_channel_fd) < 0 ||
        dup2(e, supervisor_stderr_fd) < 0 || dup2(w, STDERR_FILENO) < 0 ||
        (f >= 0 && dup2(f, seccomp_fd) < 0))
        _exit(exit_cannot_run);
    close_range(f >= 0 ? sandbox_fds_end : seccomp_fd, ~0U, 0);
    if (!become(id, g))
        _exit(exit_cannot_run);
    std::vector<std::string> args = bwrap_args(g, id, f >= 0);
    std::vector<std::string> env = environment_with({});
    execve(bwrap.c_str(), c_strings(args).data(), c_strings(env).data());
    (void)fprintf(stderr, "can't run bwrap: %s\n", strerror(errno));
    _exit(exit_cannot_run);
}

// The unsealed supervisor: led-sim's child in a session of its own, which
// dies with led-sim and is not dumpable (it says so itself); what led-sim
// ignores stays ignored, as it does for the processes the supervisor starts.
[[noreturn]] void exec_unsealed(int chan, pid_t parent, const std::string &program)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int c = fcntl(chan, F_DUPFD_CLOEXEC, first_free_fd);
    if (c < 0 || dup2(c, supervisor_channel_fd) < 0)
        _exit(exit_cannot_run);
    close_range(supervisor_channel_fd + 1, ~0U, 0);
    std::vector<std::string> args = {program, supervise_unsealed, std::to_string(parent)};
    std::vector<std::string> env = environment_with({});
    execve(program.c_str(), c_strings(args).data(), c_strings(env).data());
    (void)fprintf(stderr, "can't run %s: %s\n", program.c_str(), strerror(errno));
    _exit(exit_cannot_run);
}

// The last line bubblewrap wrote, without its line end.
std::string last_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

void read_to_end(int fd, std::string &out)
{
    char buf[read_chunk];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
}

// Whether the supervisor said hello on `chan`, what bubblewrap wrote on
// `capture` meanwhile (-1: none) in `said`. False once either is gone, at
// a signal, or after a while.
bool await_hello(int chan, int capture, const volatile sig_atomic_t &stop, std::string &said)
{
    for (const double give_up = now() + hello_limit_s; stop == 0 && now() < give_up;) {
        pollfd p[3] = {{chan, POLLIN, 0}, {wake_fd(), POLLIN, 0}, {capture, POLLIN, 0}};
        poll(p, capture >= 0 ? 3 : 2, poll_ms_until(give_up));
        drain_wakes(); // a signal: `stop` says whether it was one that stops
        if (capture >= 0 && (p[2].revents & POLLIN)) {
            char buf[read_chunk];
            if (const ssize_t n = read(capture, buf, sizeof buf); n > 0)
                said.append(buf, static_cast<size_t>(n));
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char m[sizeof "hello"] = {};
            const ssize_t n = recv(chan, m, sizeof m, MSG_DONTWAIT);
            if (n > 0)
                return std::string(m, static_cast<size_t>(n)) == "hello";
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
        }
    }
    if (stop == 0)
        said += "\nbubblewrap did not start the run";
    return false;
}

// The first of the kernel's settings that refuse an unprivileged user
// namespace here, with its value; "" if none of them does.
std::string refusing_setting()
{
    struct setting {
        const char *name;
        const char *refused; // the value that refuses
        bool unprivileged_only;
    };
    constexpr setting settings[] = {
        {"user.max_user_namespaces", "0", false},
        {"kernel.unprivileged_userns_clone", "0", true},
        {"kernel.apparmor_restrict_unprivileged_userns", "1", true},
    };
    for (const setting &s : settings) {
        std::string file = std::string("/proc/sys/") + s.name;
        std::replace(file.begin(), file.end(), '.', '/');
        constexpr size_t value_room = 32;
        char value[value_room] = {};
        FILE *f = fopen(file.c_str(), "re");
        if (!f)
            continue;
        const bool read = fgets(value, sizeof value, f) != nullptr;
        (void)fclose(f);
        value[strcspn(value, "\n")] = '\0';
        if (read && strcmp(value, s.refused) == 0 && !(s.unprivileged_only && geteuid() == 0))
            return std::string(s.name) + " is " + value;
    }
    return "";
}

// What the last words of a start that never came up say (`status`, its
// exit status, where it said none): bubblewrap's, a refused namespace or
// another failure; the unsealed supervisor's, a start that failed.
void classify(supervisor_start &s, bool sealed, int status)
{
    if (s.refused.empty())
        s.refused = std::string(sealed ? "bubblewrap" : "the run's supervisor") +
                    " ended with status " + std::to_string(status);
    if (!sealed) {
        s.cause = start_failure::no_start;
        return;
    }
    const bool namespaces = s.refused.find("namespace") != std::string::npos ||
                            s.refused.find("uid map") != std::string::npos;
    s.cause = namespaces ? start_failure::no_user_namespaces : start_failure::bubblewrap_failed;
    if (namespaces)
        s.setting = refusing_setting();
}

// What a sealed run needs before its bubblewrap starts: the run's
// identity, the private directory given to it, the filter; false
// with why not in `refused`.
bool prepare_seal(const seal_grants &grants, const seal_makings &made, std::string &refused)
{
    if (geteuid() == 0 && machine_root() && !made.id.own) {
        refused = "led-sim runs as root, and this user namespace has no uid free for the run's "
                  "own user";
        return false;
    }
    if (!made.filter_failure.empty()) {
        refused = made.filter_failure;
        return false;
    }
    return give_run_dir(grants.run_dir, made.id, refused);
}

// Whether a sealed start can go on, with bubblewrap at `bwrap`; if not,
// why in `s`.
bool sealable(const std::string &bwrap, const seal_grants &grants, const seal_makings &made,
              supervisor_start &s)
{
    if (bwrap.empty()) {
        s.refused = "bwrap is not on PATH";
        s.cause = start_failure::no_bubblewrap;
        return false;
    }
    if (!prepare_seal(grants, made, s.refused)) {
        s.cause = start_failure::no_seal;
        return false;
    }
    return true;
}

seal_makings make_makings()
{
    seal_makings m;
    m.id = identity_for_the_run();
    m.filter = make_filter(m.filter_failure);
    return m;
}

} // namespace

seal_preparation::seal_preparation()
{
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    try {
        thread_ = std::thread([this] { made_ = make_makings(); });
    } catch (const std::system_error &) {
        made_ = make_makings(); // no thread to be had: here, then
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

seal_preparation::~seal_preparation()
{
    if (thread_.joinable())
        thread_.join();
    if (made_.filter >= 0)
        close(made_.filter);
}

seal_makings seal_preparation::take()
{
    if (thread_.joinable())
        thread_.join();
    seal_makings m = made_;
    made_.filter = -1;
    return m;
}

supervisor_start start_supervisor(bool sealed, const seal_grants &grants, const seal_makings &made,
                                  const volatile sig_atomic_t &stop)
{
    supervisor_start s;
    const int filter = made.filter;
    const run_identity &id = made.id;
    const std::string bwrap = sealed ? on_path("bwrap") : "";
    if (sealed && !sealable(bwrap, grants, made, s)) {
        if (filter >= 0)
            close(filter);
        return s;
    }
    int sv[2];
    int capture[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0 ||
        (sealed && pipe2(capture, O_CLOEXEC) != 0)) {
        s.refused = std::string("can't make the supervisor's channel: ") + strerror(errno);
        s.cause = start_failure::no_start;
        if (filter >= 0)
            close(filter);
        return s;
    }
    const pid_t parent = getpid();
    (void)fflush(stdout);
    s.pid = fork();
    if (s.pid == 0) {
        setsid();
        if (sealed)
            exec_sandbox(bwrap, sv[1], capture[1], filter, grants, id);
        exec_unsealed(sv[1], parent, grants.supervisor);
    }
    if (filter >= 0)
        close(filter);
    close(sv[1]);
    if (sealed)
        close(capture[1]);
    std::string said;
    if (s.pid > 0 && await_hello(sv[0], capture[0], stop, said)) {
        s.fd = sv[0];
        if (sealed)
            close(capture[0]); // bubblewrap says nothing more unless it fails
        return s;
    }
    const int fork_errno = errno;
    close(sv[0]);
    s.stopped = stop != 0;
    if (s.pid > 0) {
        // It never came up: bubblewrap says why on its way out.
        kill(s.pid, SIGKILL); // still led-sim's child, not yet reaped
        const int st = wait_supervisor(s.pid, 1);
        if (sealed)
            read_to_end(capture[0], said);
        s.refused = last_line(said);
        classify(s, sealed, WEXITSTATUS(st));
    } else {
        s.refused = std::string("can't fork: ") + strerror(fork_errno);
        s.cause = start_failure::no_start;
    }
    if (sealed)
        close(capture[0]);
    s.pid = -1;
    if (s.stopped) {
        s.refused.clear(); // not refused: asked to stop
        s.cause = start_failure::none;
    }
    return s;
}

int wait_supervisor(pid_t pid, double limit_s)
{
    // Its pidfd tells when it has ended; without one (a kernel before 5.3)
    // the wait is for as long as it takes: the supervisor gives up by itself.
    const int fd = ledproc::pidfd_of(pid);
    for (const double give_up = now() + limit_s; fd >= 0;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, poll_ms_until(give_up)) > 0)
            break;
        if (now() >= give_up) {
            kill(pid, SIGKILL); // still led-sim's child: not yet reaped
            break;
        }
    }
    if (fd >= 0)
        close(fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

} // namespace led_sim
