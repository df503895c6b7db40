// led-sim: the demo board. Runs the real led binary on the simulated
// adapter (libledsim.so, sim_adapter.cpp), follows the chip's registers as
// the tool and its detached effects write them, and shows the six RGB
// LEDs: for one command, or for a whole command or script that runs led as
// often as it likes.
//
// Its parts: options.cpp, the command line; run_dir.cpp, the private
// directory; processes.cpp, starting, following and stopping the tool's
// processes; timeline.cpp, the trace turned into steps; chip_model.cpp,
// what the registers show; terminal.cpp, the live view; svg.cpp, the
// picture. This file is the outline: parse, prepare, run, show, status.
//
//   COLOUR STATE: led runs with these two words. Step times are on the
//   tool's own clock. When the tool fails, its output and status are all
//   there is: what a failed process wrote is no step.
//   -- COMMAND: COMMAND runs with `led` first on PATH (a link to the tool in
//   the private directory); every process it starts writes the same chip
//   and the same trace, and with --speed its sleeps are as fast as the
//   tool's pauses. Step times are simulated seconds. The run ends when
//   COMMAND has ended and no process of the tool is left.
//
// A run also ends at --duration (real seconds) or Ctrl-C; then every
// process still running is stopped and reaped. Before the tool first runs,
// a probe run of it (its usage text, which touches no device) must show
// the simulator's "loaded" line: otherwise nothing runs, so that no run
// ever reaches a real bus.
//
// Exit status: 1 when led-sim itself fails (set-up, the probe, the
// picture, a process it could not stop); 128 + the signal for a run that a
// signal ended before the command (the tool, or COMMAND) had finished;
// otherwise the command's own status, or if that is 0 the first failure of
// another process of the run: a failure exit, or a signal that led-sim did
// not send (with COMMAND, other than the usual ways to stop an effect).
#include "options.h"
#include "proc.h"
#include "processes.h"
#include "run_dir.h"
#include "svg.h"
#include "terminal.h"
#include "timeline.h"
#include "trace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using namespace led_sim;

constexpr int main_poll_ms = 10;
constexpr int idle_polls_to_end = 2; // the children list can miss one in flux
constexpr double probe_limit_s = 10;
constexpr size_t event_buffer = 4096;
constexpr double ns_per_s = 1e9;

volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

void say(const std::string &message) { (void)fprintf(stderr, "led-sim: %s\n", message.c_str()); }

// How a COMMAND's script usually stops an effect, or how the terminal
// stops everyone: not a failure of the tool.
bool stopped_the_usual_way(int wstatus)
{
    if (!WIFSIGNALED(wstatus))
        return false;
    const int sig = WTERMSIG(wstatus);
    return sig == SIGTERM || sig == SIGKILL || sig == SIGINT || sig == SIGHUP || sig == SIGPIPE;
}

// A process whose every trace line is in the file: it has ended, and if it
// is led-sim's own child, has been reaped (so its status is known).
bool has_ended(pid_t pid)
{
    const auto st = ledproc::stat_of(pid);
    return !st || (st->ended() && st->parent != getpid());
}

std::string title_of(const options &o)
{
    if (!o.command)
        return "led " + o.words[0] + " " + (o.words.size() > 1 ? o.words[1] : "");
    std::string t;
    for (const std::string &w : o.words)
        t += (t.empty() ? "" : " ") + shell_word(w);
    return t;
}

class board_run {
  public:
    explicit board_run(const options &o)
        : o_(o), view_(o.command, title_of(o)),
          timeline_(chip{},
                    o.command ? run_clock::of_real_time(o.speed > 0 ? o.speed : 1)
                              : run_clock::of_pauses(),
                    !o.svg.empty())
    {
    }
    board_run(const board_run &) = delete;
    board_run &operator=(const board_run &) = delete;
    ~board_run()
    {
        if (watch_fd_ >= 0)
            close(watch_fd_);
        trace_.reset();
        dir_.remove();
    }

    // The picture's file, the private directory, and proof that the
    // simulator loads into the tool; 0, or the status to exit with.
    int prepare();
    // Starts the tool (or COMMAND), follows it until it is done, then
    // stops what is left.
    void run();
    // The last of it on the terminal, and the picture.
    void show();
    int status() const;

  private:
    std::vector<std::pair<std::string, std::string>> environment(const std::string &trace) const;
    int prove_simulator();
    void follow(bool settle = true);
    void ended(pid_t pid, int wstatus);
    std::string writer_label();
    void wait_trace() const;

    const options &o_;
    view view_;
    timeline timeline_;
    run_dir dir_;
    picture_file picture_;
    std::string picture_failure_;
    std::optional<ledtrace::trace_follower> trace_;
    int watch_fd_ = -1; // inotify on the trace: it has grown
    supervisor supervisor_;
    launch tool_;
    std::string tool_exe_; // the tool's binary, as /proc/PID/exe shows it
    pid_t command_ = 0;    // the process led-sim started: the tool or COMMAND
    bool command_ended_ = false;
    int command_status_ = 0; // its own, unless led-sim stopped it
    int other_failure_ = 0;  // the first failure of another process
    bool cut_short_ = false; // a signal ended the run before the command had
    std::vector<pid_t> left_;
    pid_t labelled_ = 0; // the writer writer_ names
    std::string writer_;
};

std::vector<std::pair<std::string, std::string>>
board_run::environment(const std::string &trace) const
{
    const char *old = getenv("LD_PRELOAD");
    std::vector<std::pair<std::string, std::string>> env = {
        {"LD_PRELOAD", old && *old ? dir_.preload + ":" + old : dir_.preload},
        {"LEDSIM_TRACE", trace},
        {"LEDSIM_STATE", dir_.chip_file},
        {"LEDSIM_WATCH_PID", std::to_string(getpid())},
    };
    if (o_.speed > 0) {
        std::string scale;
        append_format(scale, "%.9g", 1 / o_.speed);
        env.emplace_back("LEDSIM_TIME_SCALE", scale);
        if (o_.command)
            env.emplace_back("LEDSIM_SCALE_SLEEPS", "1");
    }
    if (const char *tmp = getenv("TMPDIR"); tmp && *tmp)
        env.emplace_back("TMPDIR", absolute(tmp));
    if (o_.command) {
        const char *path = getenv("PATH");
        env.emplace_back("PATH",
                         dir_.bin + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
    }
    return env;
}

int board_run::prepare()
{
    // A picture that cannot be written fails before anything runs; the
    // file it would replace stays as it is until the run has succeeded.
    if (!o_.svg.empty()) {
        if (const std::string m = picture_.open(o_.svg); !m.empty()) {
            say(m);
            return exit_setup_failed;
        }
    }
    if (const std::string m = dir_.make(o_.led, o_.lib, o_.trace, o_.command); !m.empty()) {
        say(m);
        return exit_setup_failed;
    }
    timeline_ = timeline(dir_.initial, timeline_.clock(), !o_.svg.empty());
    tool_exe_ = absolute(o_.led);
    tool_.set = environment(dir_.trace);
    if (o_.command) {
        tool_.program = o_.words[0];
        tool_.search = true;
        tool_.args = o_.words;
    } else {
        tool_.program = o_.led;
        tool_.args = {o_.led, o_.words[0]};
        tool_.args.insert(tool_.args.end(), o_.words.begin() + 1, o_.words.end());
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
    if (const int failed = prove_simulator())
        return failed;
    trace_.emplace(dir_.trace, dir_.own_trace);
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ >= 0 && inotify_add_watch(watch_fd_, dir_.trace.c_str(), IN_MODIFY) < 0) {
        close(watch_fd_);
        watch_fd_ = -1;
    }
    return 0;
}

// The tool run the way the run will run it (in the COMMAND form through
// the `led` on PATH), with no words and its own trace and no chip: it
// prints its usage text and touches no device, and its trace must start
// with the simulator's "loaded" line.
int board_run::prove_simulator()
{
    launch probe;
    probe.program = o_.command ? dir_.bin + "/led" : o_.led;
    probe.args = {probe.program};
    probe.set = environment(dir_.probe_trace);
    std::erase_if(probe.set, [](const auto &e) { return e.first == "LEDSIM_STATE"; });
    probe.unset = {"LEDSIM_STATE"};
    probe.quiet = true;
    const auto [pid, probe_status] = run_to_end(probe, probe_limit_s);
    if (probe_status == exit_cannot_run)
        return exit_cannot_run; // the child has said why
    bool loaded = false;
    for (const ledtrace::trace_event &e : ledtrace::read_all(dir_.probe_trace))
        loaded = loaded || (e.pid == pid && e.kind == "loaded");
    if (loaded)
        return 0;
    const std::string why = probe_status < 0
                                ? "it did not end"
                                : "it ended with status " + std::to_string(probe_status);
    say("the simulated adapter " + o_.lib + " did not load into " + probe.program + " (" + why +
        "); nothing was run");
    return exit_setup_failed;
}

void board_run::wait_trace() const
{
    if (watch_fd_ < 0) {
        poll(nullptr, 0, main_poll_ms);
        return;
    }
    pollfd p{watch_fd_, POLLIN, 0};
    if (poll(&p, 1, main_poll_ms) > 0) {
        char buf[event_buffer];
        while (read(watch_fd_, buf, sizeof buf) > 0) {
        }
    }
}

// Reads what the trace has gained. A writer that had ended before the read
// has all its lines in it: once none with writes to show is left, they
// make a step.
void board_run::follow(bool settle)
{
    std::vector<pid_t> gone;
    for (pid_t p : timeline_.unshown_writers())
        if (has_ended(p))
            gone.push_back(p);
    trace_->poll([&](const ledtrace::trace_event &e) { timeline_.take(e); });
    if (settle)
        timeline_.settle(gone);
    view_.set_writer(writer_label());
}

// The header's name for the process that wrote last, while it is one of
// the run's: with COLOUR STATE the detached effect (led-sim's child by
// then), with COMMAND the led command it runs.
std::string board_run::writer_label()
{
    const pid_t w = timeline_.last_writer();
    if (w <= 0 || w == command_)
        return {};
    const auto st = ledproc::stat_of(w);
    const bool alive = st && !st->ended();
    if (!o_.command)
        return alive && st->parent == getpid() ? "effect pid " + std::to_string(w) : "";
    if (w != labelled_) {
        labelled_ = w;
        writer_.clear();
        std::vector<std::string> words = ledproc::cmdline(w);
        if (alive && !words.empty() && ledproc::descends_from(w, getpid())) {
            words[0] = words[0].substr(words[0].rfind('/') + 1);
            for (const std::string &word : words)
                writer_ += (writer_.empty() ? "" : " ") + shell_word(word);
            writer_ += " (pid " + std::to_string(w) + ")";
        }
    }
    return writer_;
}

void board_run::ended(pid_t pid, int wstatus)
{
    follow(false); // its last lines are in by now
    const int ended_with = ledproc::shell_status(wstatus);
    const bool stopped_here = supervisor_.signalled(pid);
    if (pid == command_) {
        command_ended_ = true;
        if (!stopped_here)
            command_status_ = ended_with;
    } else if (!stopped_here && ended_with != 0 &&
               !(o_.command && stopped_the_usual_way(wstatus)) && other_failure_ == 0) {
        other_failure_ = ended_with;
    }
    if (!o_.command && !stopped_here && ended_with != 0)
        timeline_.no_step_for(pid);
}

void board_run::run()
{
    view_.start();
    const auto on_end = [this](pid_t pid, int st) { ended(pid, st); };
    const double started = now();
    timeline_.clock().start();
    command_ = start(tool_);
    if (command_ < 0) {
        say(std::string("can't fork: ") + strerror(errno));
        command_ended_ = true;
        command_status_ = exit_setup_failed;
        return;
    }
    for (int idle = 0; !stop_signal && (o_.duration <= 0 || now() - started < o_.duration);) {
        view_.terminal_events();
        follow();
        view_.show(timeline_.take_new());
        // With COLOUR STATE the run goes on while any process of it is
        // left; with COMMAND, while COMMAND or a process of the tool is.
        if (!supervisor_.reap(on_end))
            break;
        idle = o_.command && command_ended_ && !supervisor::runs(tool_exe_) ? idle + 1 : 0;
        if (idle >= idle_polls_to_end)
            break;
        wait_trace();
    }
    supervisor_.reap(on_end);
    cut_short_ = stop_signal != 0 && !command_ended_;
    timeline_.clock().stop();
    // What the processes still write while they stop is shown with the
    // last of the run, as it ends.
    left_ = supervisor_.stop_all(on_end, [this] {
        view_.terminal_events();
        follow();
    });
    follow();
    timeline_.settle(timeline_.unshown_writers()); // the state the run left
}

void board_run::show()
{
    view_.finish(timeline_.take_new());
    if (!left_.empty()) {
        std::string pids;
        for (pid_t p : left_) {
            const auto words = ledproc::cmdline(p);
            pids += " " + std::to_string(p) + (words.empty() ? "" : " (" + words[0] + ")");
        }
        say("could not stop every process of the run; still running:" + pids);
    }
    if (picture_.is_open()) {
        if (status() == 0)
            picture_failure_ = picture_.commit(svg_of(timeline_.history(), timeline_.start(),
                                                      timeline_.clock().now(), title_of(o_)));
        else
            picture_.discard();
        if (!picture_failure_.empty())
            say(picture_failure_);
    }
}

int board_run::status() const
{
    if (!left_.empty() || !picture_failure_.empty())
        return exit_setup_failed;
    if (cut_short_)
        return ledproc::signal_status(stop_signal);
    return command_status_ != 0 ? command_status_ : other_failure_;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    board_run b(o);
    if (const int failed = b.prepare())
        return failed;
    b.run();
    b.show();
    return b.status();
}
