#include "processes.h"

#include "proc.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace led_sim {

namespace {

constexpr int poll_ms = 5;
constexpr double term_grace_s = 3; // SIGKILL this long after SIGTERM
constexpr double kill_grace_s = 5; // give up this long after SIGKILL
constexpr double ns_per_s = 1e9;

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

} // namespace

pid_t start(const launch &l)
{
    // Nothing buffered may be written twice, by both processes. If the
    // flush fails the output is gone anyway; exec drops the child's copy.
    (void)fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (const std::string &name : l.unset)
        unsetenv(name.c_str());
    for (const auto &[name, value] : l.set)
        setenv(name.c_str(), value.c_str(), 1);
    if (l.quiet) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
    }
    std::vector<char *> argv;
    for (const std::string &a : l.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (l.search)
        execvp(l.program.c_str(), argv.data());
    else
        execv(l.program.c_str(), argv.data());
    (void)fprintf(stderr, "led-sim: can't run %s: %s\n", l.program.c_str(), strerror(errno));
    _exit(exit_cannot_run);
}

finished run_to_end(const launch &l, double limit_s)
{
    const pid_t pid = start(l);
    if (pid < 0)
        return {pid, -1};
    const double give_up = now() + limit_s;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (now() > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return {pid, -1};
        }
        poll(nullptr, 0, poll_ms);
    }
    return {pid, ledproc::shell_status(st)};
}

supervisor::supervisor() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

bool supervisor::reap(const std::function<void(pid_t, int)> &ended)
{
    for (;;) {
        int st = 0;
        const pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid == 0)
            return true;
        if (pid < 0)
            return errno != ECHILD;
        ended(pid, st);
        std::erase(signalled_, pid); // its pid may now go to someone else
    }
}

bool supervisor::runs(const std::string &exe)
{
    return std::ranges::any_of(ledproc::children(), [&](pid_t p) {
        const std::string running = ledproc::exe_of(p);
        if (!running.empty())
            return running == exe;
        const auto st = ledproc::stat_of(p);
        return st && !st->ended();
    });
}

bool supervisor::signalled(pid_t pid) const
{
    return std::ranges::find(signalled_, pid) != signalled_.end();
}

void supervisor::signal(pid_t pid, int sig)
{
    kill(pid, sig);
    if (!signalled(pid))
        signalled_.push_back(pid);
}

std::vector<pid_t> supervisor::stop_all(const std::function<void(pid_t, int)> &ended,
                                        const std::function<void()> &each_poll)
{
    const double kill_at = now() + term_grace_s;
    const double give_up = kill_at + kill_grace_s;
    for (;;) {
        each_poll();
        if (!reap(ended))
            return {};
        // Only children: until led-sim has reaped them, their pids cannot
        // belong to anyone else.
        const bool late = now() > kill_at;
        for (pid_t p : ledproc::children())
            if (late)
                signal(p, SIGKILL);
            else if (!signalled(p))
                signal(p, SIGTERM);
        if (now() > give_up)
            return ledproc::children();
        poll(nullptr, 0, poll_ms);
    }
}

} // namespace led_sim
