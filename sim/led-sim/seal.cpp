#include "seal.h"

#include "clock.h"
#include "proc.h"
#include "processes.h"
#include "signals.h"
#include "supervisor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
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

} // namespace

supervisor_start start_supervisor(bool sealed, const volatile sig_atomic_t &stop)
{
    supervisor_start s;
    int sv[2];
    int capture[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0 ||
        (sealed && pipe2(capture, O_CLOEXEC) != 0)) {
        s.refused = std::string("can't make the supervisor's channel: ") + strerror(errno);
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
        if (s.refused.empty())
            s.refused = "bubblewrap ended with status " + std::to_string(WEXITSTATUS(st));
    } else {
        s.refused = std::string("can't fork: ") + strerror(fork_errno);
    }
    if (sealed)
        close(capture[0]);
    s.pid = -1;
    if (s.stopped)
        s.refused.clear(); // not refused: asked to stop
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
