#include "seal.h"

#include "clock.h"
#include "proc.h"
#include "processes.h"
#include "signals.h"
#include "supervisor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace led_sim {

using ledclock::now;
using ledclock::poll_ms_until;

namespace {

constexpr double hello_limit_s = 30; // bubblewrap and the supervisor, on a busy machine
constexpr size_t read_chunk = 512;
constexpr int first_free_fd = 10;
// 0, 1, 2, the channel and the run's standard error
constexpr int sandbox_fds_end = supervisor_stderr_fd + 1;

std::string own_binary()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> bwrap_args()
{
    std::vector<std::string> a = {
        "bwrap",
        "--unshare-user",
        "--unshare-pid",
        "--disable-userns",
        "--cap-drop",
        "ALL",
        "--die-with-parent",
        "--bind",
        "/",
        "/",
        "--dev",
        "/dev",
        "--proc",
        "/proc",
        "--ro-bind-try",
        "/sys",
        "/sys",
    };
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        a.insert(a.end(), {"--chdir", cwd});
    a.insert(a.end(), {"--", own_binary(), supervise_word});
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

// In the unsealed supervisor, a fork of led-sim: led-sim's handlers go,
// what it ignores stays ignored, as it does for the processes it starts.
void default_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) != 0)
            continue;
        const bool handled = (sa.sa_flags & SA_SIGINFO) != 0 ||
                             (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
        if (handled)
            (void)signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_sandbox(int chan, int capture)
{
    // The supervisor's channel and the standard error the run gets in
    // place (supervisor.h), 2 bubblewrap's own, for led-sim to read if it
    // fails.
    const int c = fcntl(chan, F_DUPFD_CLOEXEC, first_free_fd);
    const int e = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, first_free_fd);
    const int w = fcntl(capture, F_DUPFD_CLOEXEC, first_free_fd);
    if (c < 0 || e < 0 || w < 0 || dup2(c, supervisor_channel_fd) < 0 ||
        dup2(e, supervisor_stderr_fd) < 0 || dup2(w, STDERR_FILENO) < 0)
        _exit(exit_cannot_run);
    close_range(sandbox_fds_end, ~0U, 0);
    std::vector<std::string> args = bwrap_args();
    std::vector<std::string> env = environment_with({});
    execvpe("bwrap", c_strings(args).data(), c_strings(env).data());
    (void)fprintf(stderr, "can't run bwrap: %s\n", strerror(errno));
    _exit(exit_cannot_run);
}

[[noreturn]] void run_unsealed(int chan, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    default_handlers();
    const int c = fcntl(chan, F_DUPFD_CLOEXEC, first_free_fd);
    if (c < 0 || dup2(c, supervisor_channel_fd) < 0)
        _exit(exit_cannot_run);
    close_range(supervisor_channel_fd + 1, ~0U, 0);
    _exit(supervise(supervisor_channel_fd, parent));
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

// Whether bwrap is on PATH, as execvpe looks for it.
bool bubblewrap_installed()
{
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        if (access((dir + "/bwrap").c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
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

} // namespace

supervisor_start start_supervisor(bool sealed, const volatile sig_atomic_t &stop)
{
    supervisor_start s;
    if (sealed && !bubblewrap_installed()) {
        s.refused = "bwrap is not on PATH";
        s.cause = start_failure::no_bubblewrap;
        return s;
    }
    int sv[2];
    int capture[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0 ||
        (sealed && pipe2(capture, O_CLOEXEC) != 0)) {
        s.refused = std::string("can't make the supervisor's channel: ") + strerror(errno);
        s.cause = start_failure::no_start;
        return s;
    }
    const pid_t parent = getpid();
    (void)fflush(stdout);
    s.pid = fork();
    if (s.pid == 0) {
        setsid();
        if (sealed)
            exec_sandbox(sv[1], capture[1]);
        run_unsealed(sv[1], parent);
    }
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
