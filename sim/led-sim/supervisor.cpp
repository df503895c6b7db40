#include "supervisor.h"
#include "clock.h"

#include "channel.h"
#include "proc.h"
#include "processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace led_sim {

using ledclock::now;

namespace {

constexpr double probe_limit_s = 10;
constexpr double term_grace_s = 3; // SIGKILL this long after SIGTERM
constexpr double kill_grace_s = 5; // give up this long after SIGKILL
constexpr int tick_ms = 10;
constexpr int idle_ticks_to_end = 2; // the children list can miss one in flux
constexpr int channel_fd = 3;
constexpr int stderr_fd = 4;
constexpr size_t run_words_min = 5; // run EXE SEARCH PROGRAM ARGV0

// Whether a child runs the binary `exe` (or is on its way out, and may
// still hand the supervisor a child that does).
bool a_child_runs(const std::string &exe)
{
    return std::ranges::any_of(ledproc::children(), [&](pid_t p) {
        const std::string running = ledproc::exe_of(p);
        if (!running.empty())
            return running == exe;
        const auto st = ledproc::stat_of(p);
        return st && !st->ended();
    });
}

class supervisor {
  public:
    supervisor(int fd, pid_t viewer) : chan_(fd), viewer_(viewer) {}
    int run();

  private:
    void handle(const message &m);
    void watch(const std::string &word);
    void about(const std::string &word);
    bool step(int sig_fd); // one round: true once the run is over
    void start_probe(const std::string &trace, const std::string &program);
    void start_command(const message &m);
    void reap();
    void check_watched();
    void say_how_it_goes();
    void begin_stop();
    bool stop_step(); // true once nothing is left to stop
    void signal(pid_t pid, int sig);
    bool signalled(pid_t pid) const
    {
        return std::ranges::find(signalled_, pid) != signalled_.end();
    }
    void say(const message &m)
    {
        if (!chan_.gone())
            chan_.send(m);
    }

    channel chan_;
    pid_t viewer_;                 // the process whose end the tool's effects watch for
    std::vector<std::string> env_; // NAME=VALUE for every process started
    pid_t probe_ = 0;
    bool probe_running_ = false;
    double probe_deadline_ = 0;
    bool probe_killed_ = false;
    pid_t command_ = 0;
    bool command_done_ = false;
    std::string tool_exe_; // "" for COLOUR STATE
    bool said_empty_ = false;
    bool said_idle_ = false;
    int idle_ticks_ = 0;
    std::vector<pid_t> signalled_;
    std::map<pid_t, int> watched_; // pid: its pidfd, or -1 where there is none
    bool stopping_ = false;
    double kill_at_ = 0;
    double give_up_ = 0;
};

void supervisor::start_probe(const std::string &trace, const std::string &program)
{
    launch l;
    l.program = program;
    l.args = {program};
    l.quiet = true;
    for (const std::string &e : env_)
        if (e.rfind("LEDSIM_STATE=", 0) != 0 && e.rfind("LEDSIM_TRACE=", 0) != 0)
            l.env.push_back(e);
    l.env.push_back("LEDSIM_TRACE=" + trace);
    l.env.push_back("LEDSIM_WATCH_PID=" + std::to_string(viewer_));
    probe_ = start(l);
    probe_deadline_ = now() + probe_limit_s;
    probe_running_ = probe_ > 0;
    if (probe_ < 0)
        say({"probed", "-1", "-1"});
}

void supervisor::start_command(const message &m)
{
    launch l;
    tool_exe_ = m[1] == "-" ? "" : m[1];
    l.search = m[2] == "1";
    l.program = m[3];
    l.args.assign(m.begin() + 4, m.end());
    l.env = env_;
    l.env.push_back("LEDSIM_WATCH_PID=" + std::to_string(viewer_));
    command_ = start(l);
    if (command_ < 0)
        say({"cannot", std::to_string(errno)});
    else
        say({"started", std::to_string(command_)});
}

void supervisor::watch(const std::string &word)
{
    const auto pid = static_cast<pid_t>(number_of(word));
    if (pid <= 0 || watched_.contains(pid))
        return;
    // glibc 2.36's <sys/pidfd.h> lacks C++ linkage: the system call itself.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH)
        say({"gone", word});
    else
        watched_[pid] = fd; // without a pidfd, /proc tells at each tick
}

void supervisor::about(const std::string &word)
{
    const auto pid = static_cast<pid_t>(number_of(word));
    const auto st = ledproc::stat_of(pid);
    message reply{"about", word, st && st->parent == getpid() ? "1" : "0"};
    if (pid > 0 && st && !st->ended() && ledproc::descends_from(pid, getpid()))
        for (const std::string &w : ledproc::cmdline(pid))
            reply.push_back(w);
    say(reply);
}

void supervisor::handle(const message &m)
{
    if (m.empty())
        return;
    const std::string &what = m[0];
    if (what == "env" && m.size() == 2)
        env_.push_back(m[1]);
    else if (what == "probe" && m.size() == 3 && probe_ == 0)
        start_probe(m[1], m[2]);
    else if (what == "run" && m.size() >= run_words_min && command_ == 0 && !stopping_)
        start_command(m);
    else if (what == "watch" && m.size() == 2)
        watch(m[1]);
    else if (what == "about" && m.size() == 2)
        about(m[1]);
    else if (what == "stop")
        begin_stop();
}

void supervisor::reap()
{
    for (;;) {
        int st = 0;
        const pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0)
            return;
        if (pid == probe_) {
            probe_running_ = false;
            const int status = probe_killed_ ? -1 : ledproc::shell_status(st);
            say({"probed", std::to_string(pid), std::to_string(status)});
        } else {
            if (pid == command_)
                command_done_ = true;
            // A zombie is still a child: none left means every one is reaped.
            const bool last = command_ > 0 && ledproc::children().empty();
            say({"end", std::to_string(pid), std::to_string(st), signalled(pid) ? "1" : "0",
                 last ? "0" : "1"});
            said_empty_ = said_empty_ || last;
        }
        std::erase(signalled_, pid); // its pid may now go to someone else
    }
}

// Called after reap(): a watched child has had its "end" said by now.
void supervisor::check_watched()
{
    for (auto it = watched_.begin(); it != watched_.end();) {
        const auto [pid, fd] = *it;
        bool ended = false;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ended = poll(&p, 1, 0) > 0;
        } else {
            const auto st = ledproc::stat_of(pid);
            ended = !st || st->ended();
        }
        // A child that has ended but is not reaped yet waits for reap().
        if (ended) {
            const auto st = ledproc::stat_of(pid);
            if (st && st->parent == getpid()) {
                ++it;
                continue;
            }
            if (fd >= 0)
                close(fd);
            say({"gone", std::to_string(pid)});
            it = watched_.erase(it);
        } else {
            ++it;
        }
    }
}

// With COLOUR STATE the run goes on while any process of it is left (the
// last "end" says none is); with COMMAND, while COMMAND or a process of the
// tool is.
void supervisor::say_how_it_goes()
{
    if (command_ <= 0 || stopping_ || said_empty_)
        return;
    if (tool_exe_.empty() || !command_done_ || said_idle_)
        return;
    idle_ticks_ = a_child_runs(tool_exe_) ? 0 : idle_ticks_ + 1;
    if (idle_ticks_ >= idle_ticks_to_end) {
        said_idle_ = true;
        say({"idle"});
    }
}

void supervisor::signal(pid_t pid, int sig)
{
    kill(pid, sig);
    if (!signalled(pid))
        signalled_.push_back(pid);
}

void supervisor::begin_stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    say({"stopping"});
    kill_at_ = now() + term_grace_s;
    give_up_ = kill_at_ + kill_grace_s;
}

bool supervisor::stop_step()
{
    const std::vector<pid_t> kids = ledproc::children();
    if (kids.empty())
        return true;
    const bool late = now() > kill_at_;
    for (const pid_t p : kids) {
        const auto st = ledproc::stat_of(p);
        if (st && st->ended())
            continue; // reaped at the next round
        if (late)
            signal(p, SIGKILL);
        else if (!signalled(p))
            signal(p, SIGTERM);
    }
    if (now() <= give_up_)
        return false;
    for (const pid_t p : ledproc::children()) {
        const auto name = ledproc::cmdline(p);
        say({"left", std::to_string(p), name.empty() ? "" : name[0]});
    }
    return true;
}

bool supervisor::step(int sig_fd)
{
    std::vector<pollfd> fds{{chan_.gone() ? -1 : chan_.fd(), POLLIN, 0}, {sig_fd, POLLIN, 0}};
    for (const auto &[pid, fd] : watched_)
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    // Woken by time only where no event tells: a deadline, a child adopted,
    // a process watched without a pidfd.
    const bool ticking = stopping_ || probe_running_ ||
                         (!tool_exe_.empty() && command_done_ && !said_idle_ && !said_empty_) ||
                         std::ranges::any_of(watched_, [](const auto &w) { return w.second < 0; });
    poll(fds.data(), fds.size(), ticking ? tick_ms : -1);
    for (signalfd_siginfo si{}; read(sig_fd, &si, sizeof si) == sizeof si;)
        if (si.ssi_signo != SIGCHLD)
            begin_stop();
    while (const auto m = chan_.receive())
        handle(*m);
    if (chan_.gone())
        begin_stop(); // led-sim is gone: nobody is left to show the run
    reap();
    check_watched();
    if (probe_running_ && now() > probe_deadline_ && !probe_killed_) {
        probe_killed_ = true;
        kill(probe_, SIGKILL);
    }
    say_how_it_goes();
    return stopping_ && stop_step();
}

int supervisor::run()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Children are reaped as SIGCHLD says; a signal that would end the
    // supervisor stops the run instead, as a "stop" from led-sim does.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int sig_fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    fcntl(chan_.fd(), F_SETFD, FD_CLOEXEC);
    say({"hello"});
    while (!step(sig_fd)) {
    }
    say({"bye"});
    // Until led-sim has read it all and closed its end: a socket closed with
    // messages unread in it resets the other end's, dropping what is left.
    for (const double give_up = now() + term_grace_s; !chan_.gone() && now() < give_up;) {
        pollfd p{chan_.fd(), POLLIN, 0};
        poll(&p, 1, tick_ms);
        while (chan_.receive()) {
        }
    }
    return 0;
}

} // namespace

int supervise(int fd, pid_t viewer) { return supervisor(fd, viewer).run(); }

int supervise_in_sandbox()
{
    if (fcntl(channel_fd, F_GETFD) < 0)
        return 2; // not started by led-sim
    if (fcntl(stderr_fd, F_GETFD) >= 0) {
        dup2(stderr_fd, STDERR_FILENO);
        close(stderr_fd);
    }
    return supervise(channel_fd, getpid()); // the sandbox ends with led-sim anyway
}

} // namespace led_sim
