// led-sim-supervise, the supervisor of a run: the one process that starts
// the probe and the command, is the child subreaper of everything they start (a detached
// effect, whose parents exit at once, becomes its child), reaps every
// process and knows how each one ended, and stops them all. It tells
// led-sim what happens over a channel (channel.h) and does what led-sim
// asks. It is a program of its own, which uses nothing of led-sim's but
// the channel, and led-sim starts it in both forms.
//
// In a sealed run (seal.h) it is the first process of the sandbox, under
// bubblewrap's own init: every pid it names is the sandbox's, the one the
// trace and the script see, and led-sim itself never signals a process of
// the run. Unsealed, it is led-sim's own child in led-sim's pid namespace,
// in a session of its own, and dies with led-sim (its death signal).
// Either way it signals only its own children, never a pid read anywhere:
// until it has reaped them, their pids cannot belong to anyone else, and a
// process further down becomes its child when its parent ends. SIGTERM to
// every child, SIGKILL 3 s later to every child still there (those adopted
// since included), and sealed, to every process of its pid namespace, which
// holds the run alone; it names what is left 5 s after that.
//
// Sealed, it also counts the sandbox's processes and threads as a process
// ends and as the stop begins, and says "bound" once they have reached the
// run's bound (seal.h): a fork there fails.
#include "channel.h"
#include "clock.h"
#include "proc.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace led_sim {

using ledclock::never;
using ledclock::now;
using ledclock::poll_ms_until;

namespace {

constexpr double probe_limit_s = 10;
constexpr double term_grace_s = 3; // SIGKILL this long after SIGTERM
constexpr double kill_grace_s = 5; // give up this long after SIGKILL
// A process the COMMAND has just forked may not have run the tool yet: the
// run is idle only once it has been for this long.
constexpr double idle_settle_s = 0.02;
constexpr size_t run_words_min = 5; // run EXE SEARCH PROGRAM ARGV0
// A watched process that has ended but is not yet reaped is looked at
// again this long after, then twice as long each time, up to a second:
// another process of the run may reap it without a word to the supervisor.
constexpr double unreaped_first_look_s = 0.001;
constexpr double unreaped_last_gap_s = 1;
// How often, at most, the sandbox's processes are counted against the
// bound, and how near it a fork tells whether it is reached.
constexpr double count_gap_s = 0.05;
constexpr long bound_slack = 4;

// One process of the run: its program, its words and what its environment
// has besides the supervisor's own (which led-sim gives it without any
// setting of the simulator's).
struct launch {
    std::string program; // an absolute path, or a COMMAND's name with `search`
    std::vector<std::string> args;
    bool search = false;
    std::vector<std::string> env; // NAME=VALUE, each in place of one of the same name
    bool quiet = false;           // standard output on /dev/null
};

// Forks and runs `l` with every signal unblocked; -1 if the fork fails. A
// child that cannot run the program says so on standard error and exits 127.
pid_t start(const launch &l)
{
    ledproc::command c;
    c.program = l.program;
    c.argv = l.args;
    c.search = l.search;
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    c.env = ledproc::with_set(std::move(env), l.env);
    c.streams = l.quiet ? ledproc::output::quiet : ledproc::output::inherited;
    c.unblock_signals = true;
    c.who = "led-sim";
    return ledproc::start(c).pid;
}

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

// Whether this process has a child left, ended or not.
bool has_children()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The life of a supervised process, the probe or the command: not asked
// for yet; could not be started; running; killed at its deadline (the
// probe), not yet reaped; reaped.
enum class process_state { unasked, not_started, running, killed, reaped };

// The supervisor's own: running the run; stopping it (SIGTERM, SIGKILL,
// then naming what is left); every child reaped or named, it says bye.
enum class supervisor_state { running, stopping, stopped };

class supervisor {
  public:
    supervisor(int fd, pid_t viewer, bool sealed, long bound)
        : chan_(fd, from_led_sim_max), viewer_(viewer), sealed_(sealed), bound_(bound)
    {
    }
    int run();

  private:
    void handle(const message &m);
    void watch(const std::string &word);
    void about(pid_t pid);
    bool step(int sig_fd); // one wait and what it brought: true once the run is over
    double next_deadline() const;
    void start_probe(const std::string &trace, const std::string &program);
    void start_command(const message &m);
    void reap();
    void check_watched(bool without_pidfd);
    void answer_again();
    void say_how_it_goes();
    void begin_stop();
    void stop_children();
    void count_tasks(bool now_too);
    void signal(pid_t pid, int sig);
    // The command has run: its pid is the supervisor's child, or was.
    bool started() const
    {
        return command_ == process_state::running || command_ == process_state::reaped;
    }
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
    pid_t viewer_; // the process whose end the tool's effects watch for
    bool sealed_;  // alone in its pid namespace with the run
    long bound_;   // the sandbox's bound on tasks; 0 for none
    bool said_bound_ = false;
    double next_count_ = 0;
    std::vector<std::string> env_; // NAME=VALUE for every process started
    process_state probe_ = process_state::unasked;
    pid_t probe_pid_ = 0; // while it runs or is killed: once reaped, its pid may go to anyone
    double probe_deadline_ = 0;
    process_state command_ = process_state::unasked;
    pid_t command_pid_ = 0; // once asked: -1 where it could not be started
    std::string tool_exe_;  // "" for COLOUR STATE
    bool said_empty_ = false;
    bool said_idle_ = false;
    double idle_since_ = never; // COMMAND done and no process of the tool seen since
    std::vector<pid_t> signalled_;
    std::map<pid_t, int> watched_;     // pid: its pidfd, or -1 where there is none
    std::map<pid_t, double> unreaped_; // watched, ended, not yet reaped: the gap to the next look
    double next_look_ = never;         // at one of them
    std::set<pid_t> not_a_child_;      // asked about before it was a child: said so
    supervisor_state state_ = supervisor_state::running;
    double kill_at_ = never;
    double give_up_ = never;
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
    probe_pid_ = start(l);
    probe_deadline_ = now() + probe_limit_s;
    probe_ = probe_pid_ > 0 ? process_state::running : process_state::not_started;
    if (probe_pid_ < 0)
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
    command_pid_ = start(l);
    command_ = command_pid_ > 0 ? process_state::running : process_state::not_started;
    if (command_pid_ < 0)
        say({"cannot", std::to_string(errno)});
    else
        say({"started", std::to_string(command_pid_)});
}

void supervisor::watch(const std::string &word)
{
    const auto pid = static_cast<pid_t>(number_of(word));
    if (pid <= 0 || watched_.contains(pid))
        return;
    const int fd = ledproc::pidfd_of(pid);
    if (fd < 0 && errno == ESRCH)
        say({"gone", word});
    else
        watched_[pid] = fd; // without a pidfd, /proc tells after each reap
}

// What `pid` runs and whether it is a child yet. One that is not is asked
// about again, unasked, once a reap may have made it one.
void supervisor::about(pid_t pid)
{
    const auto st = ledproc::stat_of(pid);
    const bool child = st && st->parent == getpid();
    message reply{"about", std::to_string(pid), child ? "1" : "0"};
    const bool running = pid > 0 && st && !st->ended();
    if (running && ledproc::descends_from(pid, getpid()))
        for (const std::string &w : ledproc::cmdline(pid))
            if (reply.size() < 3 + named_words_max)
                reply.push_back(w.substr(0, named_word_max));
    say(reply);
    if (running && !child)
        not_a_child_.insert(pid);
    else
        not_a_child_.erase(pid);
}

void supervisor::answer_again()
{
    for (auto it = not_a_child_.begin(); it != not_a_child_.end();) {
        const pid_t pid = *it++;
        const auto st = ledproc::stat_of(pid);
        if (!st || st->ended() || st->parent == getpid())
            about(pid);
    }
}

void supervisor::handle(const message &m)
{
    if (m.empty())
        return;
    const std::string &what = m[0];
    if (what == "env" && m.size() == 2)
        env_.push_back(m[1]);
    else if (what == "probe" && m.size() == 3 && probe_ == process_state::unasked)
        start_probe(m[1], m[2]);
    else if (what == "run" && m.size() >= run_words_min && command_ == process_state::unasked &&
             state_ == supervisor_state::running)
        start_command(m);
    else if (what == "watch" && m.size() == 2)
        watch(m[1]);
    else if (what == "about" && m.size() == 2)
        about(static_cast<pid_t>(number_of(m[1])));
    else if (what == "stop")
        begin_stop();
}

// Every child that has ended, as SIGCHLD says; then what its end may have
// changed: the children it left, the processes asked about, the rule that
// ends a COMMAND's run, the stop.
void supervisor::reap()
{
    bool reaped = false;
    for (;;) {
        int st = 0;
        const pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0)
            break;
        reaped = true;
        if ((probe_ == process_state::running || probe_ == process_state::killed) &&
            pid == probe_pid_) {
            const int status = probe_ == process_state::killed ? -1 : ledproc::shell_status(st);
            probe_ = process_state::reaped;
            probe_pid_ = 0;
            say({"probed", std::to_string(pid), std::to_string(status)});
        } else {
            if (command_ == process_state::running && pid == command_pid_)
                command_ = process_state::reaped;
            // A zombie is still a child: none left means every one is reaped.
            const bool last = started() && !has_children();
            say({"end", std::to_string(pid), std::to_string(st), signalled(pid) ? "1" : "0",
                 last ? "0" : "1"});
            said_empty_ = said_empty_ || last;
        }
        std::erase(signalled_, pid); // its pid may now go to someone else
        not_a_child_.erase(pid);
    }
    if (!reaped)
        return;
    check_watched(true);
    answer_again();
    if (state_ == supervisor_state::stopping)
        stop_children();
}

// A watched process that has ended and been reaped: "gone" (after its
// "end", where the supervisor reaped it). Those without a pidfd, and those
// ended but not yet reaped, are looked at in /proc after a reap, or when a
// look at them is due.
void supervisor::check_watched(bool without_pidfd)
{
    for (auto it = watched_.begin(); it != watched_.end();) {
        const auto [pid, fd] = *it;
        if (!without_pidfd && unreaped_.contains(pid)) {
            ++it; // its pidfd stays readable: looked at after a reap, or when due
            continue;
        }
        bool ended = false;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ended = poll(&p, 1, 0) > 0;
        } else if (without_pidfd) {
            const auto st = ledproc::stat_of(pid);
            ended = !st || st->ended();
        }
        // One that has ended but is not reaped yet is "gone" only once it
        // is: its "end", which says its status, comes first where it is
        // reaped here (its parent, the tool, may end and leave it to the
        // supervisor); its pidfd is left out of the wait meanwhile.
        if (ended) {
            if (ledproc::stat_of(pid)) {
                auto [at, fresh] = unreaped_.try_emplace(pid, unreaped_first_look_s);
                if (!fresh)
                    at->second = std::min(at->second * 2, unreaped_last_gap_s);
                next_look_ = std::min(next_look_, now() + at->second);
                ++it;
                continue;
            }
            if (fd >= 0)
                close(fd);
            say({"gone", std::to_string(pid)});
            unreaped_.erase(pid);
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
    if (command_ != process_state::reaped || state_ != supervisor_state::running || said_empty_ ||
        said_idle_ || tool_exe_.empty())
        return;
    if (a_child_runs(tool_exe_)) {
        idle_since_ = never;
        return;
    }
    if (idle_since_ == never)
        idle_since_ = now();
    if (now() < idle_since_ + idle_settle_s)
        return;
    said_idle_ = true;
    say({"idle"});
}

void supervisor::signal(pid_t pid, int sig)
{
    kill(pid, sig);
    if (!signalled(pid))
        signalled_.push_back(pid);
}

void supervisor::begin_stop()
{
    if (state_ != supervisor_state::running)
        return;
    count_tasks(true);
    state_ = supervisor_state::stopping;
    say({"stopping"});
    kill_at_ = now() + term_grace_s;
    give_up_ = kill_at_ + kill_grace_s;
    stop_children();
}

// SIGTERM to every child not yet signalled, SIGKILL to every one once it is
// late; the children adopted since the last time included. Done once none
// is left; at the end of the grace, what is left is named.
void supervisor::stop_children()
{
    if (!has_children()) {
        state_ = supervisor_state::stopped;
        return;
    }
    const bool late = now() >= kill_at_;
    if (late && sealed_)
        kill(-1, SIGKILL); // all but bubblewrap's init and this process: the run's
    for (const pid_t p : ledproc::children()) {
        const auto st = ledproc::stat_of(p);
        if (st && st->ended())
            continue; // reaped as its SIGCHLD says
        if (late)
            signal(p, SIGKILL);
        else if (!signalled(p))
            signal(p, SIGTERM);
    }
    if (now() < give_up_)
        return;
    for (const pid_t p : ledproc::children()) {
        const auto name = ledproc::cmdline(p);
        say({"left", std::to_string(p), name.empty() ? "" : name[0].substr(0, named_word_max)});
    }
    state_ = supervisor_state::stopped;
}

// Once the sandbox's tasks have reached the bound, a fork in it fails:
// said once. Counted as something happens (at most once in count_gap_s),
// always as a child has ended (its orphans are still there: a fork that
// failed often ends its process) and as the stop begins; never on a clock
// of its own, which would wake an idle run.
void supervisor::count_tasks(bool now_too)
{
    if (bound_ <= 0 || said_bound_ || !started() || (!now_too && now() < next_count_))
        return;
    next_count_ = now() + count_gap_s;
    if (ledproc::tasks() < bound_ - bound_slack) // this pid namespace: the sandbox
        return;
    // Near it (for a user other than root, the kernel counts the user's
    // other processes too): reached only if a fork here fails.
    const pid_t p = fork();
    if (p == 0)
        _exit(0);
    if (p > 0) {
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    if (errno != EAGAIN)
        return;
    said_bound_ = true;
    say({"bound", std::to_string(bound_)});
}

// The next time something is due that no descriptor tells of.
double supervisor::next_deadline() const
{
    double at = never;
    if (probe_ == process_state::running)
        at = std::min(at, probe_deadline_);
    if (idle_since_ != never && !said_idle_)
        at = std::min(at, idle_since_ + idle_settle_s);
    if (state_ == supervisor_state::stopping)
        at = std::min(at, now() < kill_at_ ? kill_at_ : give_up_);
    return std::min(at, next_look_);
}

bool supervisor::step(int sig_fd)
{
    std::vector<pollfd> fds{{chan_.gone() ? -1 : chan_.fd(), POLLIN, 0}, {sig_fd, POLLIN, 0}};
    for (const auto &[pid, fd] : watched_)
        if (fd >= 0 && !unreaped_.contains(pid))
            fds.push_back({fd, POLLIN, 0});
    const double deadline = next_deadline();
    const int ready = poll(fds.data(), fds.size(), poll_ms_until(deadline));
    bool child_ended = false;
    for (signalfd_siginfo si{}; read(sig_fd, &si, sizeof si) == sizeof si;) {
        child_ended = child_ended || si.ssi_signo == SIGCHLD;
        if (si.ssi_signo != SIGCHLD)
            begin_stop();
    }
    while (const auto m = chan_.receive())
        handle(*m);
    if (chan_.gone())
        begin_stop();         // led-sim is gone: nobody is left to show the run
    count_tasks(child_ended); // before the reap: what has ended was counted
    reap();
    if (!unreaped_.empty() && now() >= next_look_) {
        next_look_ = never;
        check_watched(true);
    }
    if (ready > 0)
        check_watched(false);
    if (probe_ == process_state::running && now() >= probe_deadline_) {
        probe_ = process_state::killed;
        kill(probe_pid_, SIGKILL); // not yet reaped: still the probe
    }
    say_how_it_goes();
    if (state_ == supervisor_state::stopping && now() >= deadline)
        stop_children(); // SIGKILL, or the end of the grace
    return state_ == supervisor_state::stopped;
}

int supervisor::run()
{
    // Not dumpable: no process of the run, though it is of the same user,
    // can trace the supervisor or take its channel (ptrace, pidfd_getfd,
    // /proc/PID/fd). What it starts is dumpable again once it execs.
    prctl(PR_SET_DUMPABLE, 0);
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
    const double give_up = now() + term_grace_s;
    while (!chan_.gone() && now() < give_up) {
        pollfd p{chan_.fd(), POLLIN, 0};
        poll(&p, 1, poll_ms_until(give_up));
        while (chan_.receive()) {
        }
    }
    return 0;
}

} // namespace

} // namespace led_sim

// As led-sim starts it (channel.h): sealed, the first process of the
// sandbox, whose pid the tool's effects watch (the sandbox ends with
// led-sim anyway); unsealed, led-sim's child, watching led-sim.
int main(int argc, char **argv)
{
    using namespace led_sim;
    const bool sealed = argc == 2 && strcmp(argv[1], supervise_sealed) == 0;
    const bool unsealed = argc == 3 && strcmp(argv[1], supervise_unsealed) == 0;
    if ((!sealed && !unsealed) || fcntl(supervisor_channel_fd, F_GETFD) < 0) {
        (void)fprintf(stderr, "led-sim-supervise: started by led-sim only\n");
        return 2;
    }
    if (unsealed) {
        const auto viewer = static_cast<pid_t>(number_of(argv[2]));
        if (viewer <= 0 || getppid() != viewer)
            return 0; // led-sim is gone already
        return supervisor(supervisor_channel_fd, viewer, false, 0).run();
    }
    if (fcntl(supervisor_stderr_fd, F_GETFD) >= 0) {
        dup2(supervisor_stderr_fd, STDERR_FILENO);
        close(supervisor_stderr_fd);
    }
    const char *bound = getenv(bound_variable);
    const long tasks = bound ? strtol(bound, nullptr, 10) : 0;
    unsetenv(bound_variable); // not the run's
    return supervisor(supervisor_channel_fd, getpid(), true, tasks).run();
}
