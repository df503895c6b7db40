// led-sim: the demo board. Runs the real led binary on the simulated
// adapter (libledsim.so, sim_adapter.cpp), follows the chip's registers as
// the tool and its detached effects write them, and shows the six RGB
// LEDs: for one command, or for a whole command or script that runs led as
// often as it likes.
//
// Its parts: options.cpp, the command line and the exit statuses;
// signals.cpp, the signals that stop a run; targets.cpp, the files it is
// pointed at; run_dir.cpp, the private directory; seal.cpp, the sandbox
// the run lives in, and the start of its supervisor (led-sim-supervise,
// ../supervisor/), which starts, reaps and stops the run's processes and
// talks to led-sim over the channel (channel.h); processes.cpp, the run's
// environment and the probe's verdict; timeline.cpp, the trace as steps;
// writers.cpp, the processes that write; chip_model.cpp, what the
// registers show; terminal.cpp, the live view; svg.cpp, the picture. This
// file is the outline: parse, prepare, run, show, status.
//
// Its processes and channels (doc/hacking.md draws them whole):
//   led-sim -> bwrap (sealed) -> led-sim-supervise -> the probe, the tool or COMMAND
//   channel  led-sim <-> supervisor: SOCK_SEQPACKET, words (channel.h);
//            64 kB a message to led-sim, 32 MB to the supervisor
//   env      led-sim -> supervisor ("env") -> every process (processes.cpp)
//   trace    libledsim.so -> led-sim, lines, 64 kB reads, 1 MB a line
//   report   libledsim.so -> led-sim, a FIFO: a trace line it could not write
//   chip     libledsim.so <-> libledsim.so, the 20 registers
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
// Every process of the run lives in a sandbox (seal.h) that holds no real
// I2C node and sees no process outside the run; where the kernel refuses
// one, COLOUR STATE runs without it and a COMMAND only with --unsealed.
// The simulator must be proven to load into the tool: its "loaded" line
// must be the tool's first and name the tool's binary. Unsealed, and
// before a COMMAND, a probe run of the tool (its usage text, which touches
// no device) proves it first: otherwise nothing runs. COLOUR STATE in the
// sandbox, where a tool without the simulator reaches no bus, is proven by
// its own lines as they come, and fails the run if they do not prove it.
//
// A run also ends at --duration (real seconds), at Ctrl-C or any other
// signal that would end led-sim, or when led-sim cannot write a trace
// line; then every process still running is stopped and reaped, and the
// terminal left as it was found.
//
// led-sim sleeps until something has changed: a signal, a message of the
// supervisor, a report of the simulator, the trace growing (a watch on its
// directory), the
// --trace target taking more, the next frame or --duration coming. It
// reads the trace as it grows, at most once a millisecond, so that a fast
// writer is read in batches, and draws at most 30 frames a second.
#include "channel.h"
#include "clock.h"
#include "options.h"
#include "proc.h"
#include "processes.h"
#include "run_dir.h"
#include "seal.h"
#include "signals.h"
#include "svg.h"
#include "targets.h"
#include "terminal.h"
#include "timeline.h"
#include "trace.h"
#include "writers.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace led_sim;
using ledclock::never;
using ledclock::now;
using ledclock::poll_ms_until;

constexpr double supervisor_end_limit_s = 15; // it gives up on its own after 8 s
// The trace is read as it grows, but no sooner than this after the last
// read; without the watch, at this pace all the time.
constexpr double read_gap_s = 0.001;
constexpr double unwatched_read_gap_s = 1.0 / 30;
// What one read of the trace takes at most (64 kB reads), and how long the
// last one may go on: a trace the run has made huge holds led-sim no longer.
constexpr size_t trace_reads_max = 64;
constexpr double last_read_limit_s = 2;
// The supervisor's messages handled before led-sim looks at the time and
// the signals again, and the names of what it could not stop kept.
constexpr int messages_per_turn = 256;
constexpr size_t left_kept = 32;
constexpr long errno_max = 4095;
constexpr size_t kind_shown_max = 16; // of a message that cannot be

void say(const std::string &message) { (void)fprintf(stderr, "led-sim: %s\n", message.c_str()); }

std::string signal_name(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// How a COMMAND's script usually stops an effect, or how the terminal
// stops everyone: not a failure of the tool.
bool stopped_the_usual_way(int wstatus)
{
    if (!WIFSIGNALED(wstatus))
        return false;
    const int sig = WTERMSIG(wstatus);
    return sig == SIGTERM || sig == SIGKILL || sig == SIGINT || sig == SIGHUP || sig == SIGPIPE;
}

// Why the sandbox could not be had, and what would give it.
std::string why_not_sealed(const supervisor_start &s)
{
    switch (s.cause) {
    case start_failure::no_bubblewrap:
        return "bubblewrap is not installed (" + s.refused + "); install it (package bubblewrap)";
    case start_failure::no_user_namespaces:
        return "this system refuses a user namespace (" + s.refused + "); " +
               (s.setting.empty() ? "allow unprivileged user namespaces where led-sim runs"
                                  : "allow them (" + s.setting + " here)");
    default:
        return s.refused;
    }
}

pid_t pid_word(const std::string &w) { return static_cast<pid_t>(number_of(w)); }

std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// What the sandbox binds back besides the private directory: the
// directories of led, the simulator and led-sim, and the current one, and
// COMMAND's where it is named by a path: the machine's files are
// read-only, and /tmp empty.
seal_grants grants_of(const options &o, const run_dir &dir)
{
    seal_grants g;
    g.run_dir = dir.dir;
    g.writable = o.writable;
    g.network = o.share_network;
    g.processes = o.processes;
    g.supervisor = o.supervisor;
    std::vector<std::string> paths = {directory_of(o.led), directory_of(o.lib),
                                      directory_of(o.supervisor),
                                      directory_of(absolute("/proc/self/exe"))};
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
        paths.emplace_back(cwd);
    if (o.command_form && o.words[0].find('/') != std::string::npos)
        paths.push_back(directory_of(absolute(o.words[0])));
    for (const std::string &p : paths)
        if (!p.empty() && std::ranges::find(g.read_only, p) == g.read_only.end())
            g.read_only.push_back(p);
    return g;
}

run_clock clock_of(const options &o)
{
    return o.command_form ? run_clock::of_real_time(o.speed > 0 ? o.speed : 1)
                          : run_clock::of_pauses();
}

class board_run {
  public:
    explicit board_run(const options &o)
        : o_(o), title_(title_of(o.command_form, o.words)), view_(o.command_form, title_),
          writers_(o.command_form)
    {
    }
    board_run(const board_run &) = delete;
    board_run &operator=(const board_run &) = delete;
    ~board_run() { finish(); }

    // The files it is pointed at, the private directory, the supervisor
    // (sealed where it can be), and proof that the simulator loads into
    // the tool; 0, or the status to exit with.
    int prepare();
    // Starts the tool (or COMMAND), follows it until it is done, stops
    // what is left, and keeps the picture of a run that succeeded.
    void run();
    // The last of it on the terminal, and what went wrong.
    void show();
    // Removes the private directory and waits for the sandbox's end (at
    // once, however the run went): once every process of the run has
    // ended, while bubblewrap tears the sandbox down; otherwise after it.
    void finish();
    // The exit status, as led-sim --help lists them.
    int status() const;

  private:
    std::string open_targets();
    int start_supervisor_here();
    int prove_simulator();
    std::string not_loaded(const std::string &program, const std::string &why,
                           const char *then) const;
    void judge_the_tool();
    // COLOUR STATE in the sandbox: no probe, the tool's own lines prove
    // the simulator.
    bool proven_by_its_lines() const { return sealed_ && !o_.command_form; }
    int stopped_in_prepare();
    bool over() const;
    void arm_watch();
    void wait_for_change(double deadline);
    void take_what_came();
    void pump();
    // The supervisor's messages (channel.h), one kind each.
    void handle(const message &m);
    void on_probed(const message &m);
    void on_started(const message &m);
    void on_cannot(const message &m);
    void on_end(const message &m);
    void on_gone(const message &m);
    void on_about(const message &m);
    void on_idle(const message &m);
    void on_stopping(const message &m);
    void on_left(const message &m);
    void on_bye(const message &m);
    void on_bound(const message &m);
    bool expected(const message &m);
    bool read_trace(bool to_the_end = false);
    void follow(bool to_the_end = false);
    void show_steps();
    void copy_trace(bool to_the_end);
    void ended(pid_t pid, int wstatus, bool sent);
    void stop_run();
    void end_supervisor();
    bool all_ended() const;
    void keep_picture();
    void fail(const std::string &why)
    {
        if (failure_.empty())
            failure_ = why;
    }
    int run_status() const;
    bool words_unknown() const;
    std::string how_it_ended() const;

    const options &o_;
    const std::string title_; // what runs, as the view and the picture name it
    view view_;
    std::optional<timeline> timeline_; // once the chip it starts from is known
    run_writers writers_;
    run_dir dir_;
    target_file picture_file_; // --svg
    svg_picture picture_;
    target_file trace_file_; // --trace
    std::string picture_failure_;
    std::string failure_; // led-sim's own: the trace, the supervisor
    std::optional<ledtrace::trace_follower> trace_;
    int watch_fd_ = -1;        // on the trace's directory: it has grown
    bool watch_armed_ = false; // one event, then none until armed again
    bool trace_due_ = false;   // it may hold more, or an end may make a step
    double next_read_ = 0;     // no read of it before this
    channel chan_;
    pid_t supervisor_pid_ = -1;
    std::optional<seal_preparation> seal_; // what a sealed run is made with
    bool sealed_ = false;
    std::optional<load_proof> tool_proof_; // with proven_by_its_lines(), once started
    bool command_ended_itself_ = false;    // not stopped by led-sim
    std::string tool_exe_;                 // the tool's binary, as /proc/PID/exe shows it
    // The supervisor's life as led-sim sees it, and the probe's and the
    // command's within it: each moves one way only.
    enum class supervisor_state { running, stop_sent, stopping, done };
    enum class probe_state { unsent, asked, answered };
    enum class command_state { unsent, asked, running, refused, ended };
    supervisor_state supervisor_ = supervisor_state::running;
    probe_state probe_ = probe_state::unsent;
    command_state command_ = command_state::unsent;
    bool command_started() const
    {
        return command_ == command_state::running || command_ == command_state::ended;
    }
    bool command_over() const
    {
        return command_ == command_state::ended || command_ == command_state::refused;
    }
    bool last_end_seen_ = false; // an "end" said no process is left
    bool idle_seen_ = false;
    pid_t probe_pid_ = 0;
    int probe_status_ = -1;
    pid_t command_pid_ = 0;  // the process the supervisor started: the tool or COMMAND
    int command_status_ = 0; // its own, unless led-sim stopped it
    int other_failure_ = 0;  // the first failure of another process
    int stopped_by_ = 0;     // the signal that stopped the run, if one did
    bool cut_short_ = false; // a signal ended the run before the command had
    bool at_duration_ = false;
    bool tool_left_ = true;            // with a COMMAND: it, or a process of the tool, runs
    bool any_left_ = true;             // a process of the run is left
    std::vector<std::string> left_;    // what the supervisor could not stop, the first of it
    size_t left_more_ = 0;             // and how many more
    std::set<pid_t> more_than_loaded_; // COLOUR STATE: processes that did more than load
    std::vector<step> last_steps_;     // the steps the run's end made
    std::vector<pid_t> ended_unread_;  // ended before their first writes were read
};

int board_run::prepare()
{
    if (!o_.unsealed)
        seal_.emplace();
    catch_stop_signals();
    if (const std::string m = open_targets(); !m.empty()) {
        say(m);
        return exit_setup_failed;
    }
    if (const std::string m = dir_.make(o_.led, o_.lib, o_.command_form); !m.empty()) {
        say(m);
        return exit_setup_failed;
    }
    if (picture_file_.is_open()) {
        const std::string beside = picture_file_.spool_dir();
        if (const std::string m = picture_.open(beside.empty() ? dir_.dir : beside, dir_.initial);
            !m.empty()) {
            say(m);
            return exit_setup_failed;
        }
    }
    timeline_.emplace(dir_.initial, clock_of(o_));
    tool_exe_ = absolute(o_.led);
    if (const int failed = start_supervisor_here())
        return failed;
    for (const std::string &e : run_environment(o_, dir_))
        chan_.send({"env", e});
    if (!proven_by_its_lines()) {
        if (const int failed = prove_simulator())
            return failed;
    } else if (access(o_.led.c_str(), X_OK) != 0) {
        // As the probe would have found: nothing starts, --trace is untouched.
        say("can't run " + o_.led + ": " + strerror(errno));
        return exit_cannot_run;
    }
    trace_.emplace(fd_path(dir_.trace_fd), true);
    watch_fd_ = watch_dir(dir_.dir.c_str());
    trace_due_ = true;
    return 0;
}

// The watch on the trace's directory is one-shot, armed only when led-sim
// is about to wait for the trace: while a watch is there, every write of
// the run's processes to it costs them a notice. What came before it was
// armed is seen by the trace's size.
void board_run::arm_watch()
{
    if (watch_armed_ || watch_fd_ < 0)
        return;
    if (!arm_dir_watch(watch_fd_)) {
        close(watch_fd_);
        watch_fd_ = -1; // then it is read at the frame rate
        trace_due_ = true;
        return;
    }
    watch_armed_ = true;
    struct stat st {};
    if (fstat(dir_.trace_fd, &st) == 0 && st.st_size > trace_->bytes_read())
        trace_due_ = true;
}

// A file that cannot be written is refused before anything runs; one that
// would be replaced stays as it is until the run has succeeded.
std::string board_run::open_targets()
{
    const std::vector<std::string> run_files = {o_.led, o_.lib, o_.supervisor, "/proc/self/exe"};
    if (!o_.svg.empty())
        if (std::string m = picture_file_.open(o_.svg, true, run_files); !m.empty())
            return m;
    if (o_.trace.empty())
        return {};
    std::string m = trace_file_.open(o_.trace, false, run_files);
    if (m.empty() && trace_file_.same_file(picture_file_))
        m = "--svg and --trace name the same file, " + o_.trace;
    return m;
}

// Sealed unless asked not to be; where the kernel refuses the sandbox,
// COLOUR STATE runs without it, as the probe still proves the tool, and a
// COMMAND, which could run anything, is refused.
int board_run::start_supervisor_here()
{
    const seal_grants grants = grants_of(o_, dir_);
    bool sealed = !o_.unsealed;
    supervisor_start s =
        start_supervisor(sealed, grants, seal_ ? seal_->take() : seal_makings{}, stop_signal());
    const bool no_sandbox = s.cause != start_failure::none && s.cause != start_failure::no_start;
    if (no_sandbox && !o_.command_form && !s.stopped) {
        say("running led unsealed: " + why_not_sealed(s));
        sealed = false;
        s = start_supervisor(false, grants, {}, stop_signal());
    }
    if (s.stopped)
        return ledproc::signal_status(stop_signal());
    if (s.cause == start_failure::no_start) {
        say("can't start the run: " + s.refused);
        return exit_setup_failed;
    }
    if (s.cause != start_failure::none) {
        say("can't seal the run: " + why_not_sealed(s) +
            "; a COMMAND runs only in a sandbox, or with --unsealed, where it can reach the "
            "real bus and every process");
        return exit_setup_failed;
    }
    supervisor_pid_ = s.pid;
    sealed_ = sealed;
    if (sealed)
        writers_.sealed_under(s.pid);
    chan_.adopt(s.fd);
    return 0;
}

// The tool run the way the run will run it (in the COMMAND form through
// the `led` on PATH), with no words and its own trace and no chip: it
// prints its usage text and touches no device (processes.h).
int board_run::prove_simulator()
{
    const std::string program = o_.command_form ? dir_.bin + "/led" : o_.led;
    probe_ = probe_state::asked;
    chan_.send({"probe", dir_.probe_trace, program});
    while (probe_ != probe_state::answered && !chan_.gone() && failure_.empty()) {
        if (stop_signal() != 0)
            return stopped_in_prepare();
        wait_for_change(never);
        pump();
    }
    pump(); // a report the probe made on its way out
    if (!failure_.empty()) {
        say(failure_);
        return exit_setup_failed;
    }
    if (probe_ != probe_state::answered) {
        say("the run's supervisor ended before the probe did");
        return exit_setup_failed;
    }
    if (probe_status_ == exit_cannot_run)
        return exit_cannot_run; // the child has said why
    const std::string why =
        probe_failure(fd_path(dir_.probe_fd), probe_pid_, probe_status_, tool_exe_);
    if (why.empty())
        return 0;
    say(not_loaded(program, why, "nothing was run"));
    return exit_setup_failed;
}

std::string board_run::not_loaded(const std::string &program, const std::string &why,
                                  const char *then) const
{
    return "the simulated adapter " + o_.lib + " did not load into " + program + " (" + why +
           "); " + then;
}

// The tool's own lines, as far as they have come; at the end, a tool that
// never wrote one, unless a signal stopped the run or it could not be run
// at all (its child has said why).
void board_run::judge_the_tool()
{
    if (!tool_proof_ || !failure_.empty())
        return;
    const bool at_the_end = supervisor_ == supervisor_state::done;
    if (!tool_proof_->failed() && (!at_the_end || tool_proof_->heard() || stopped_by_ != 0 ||
                                   (command_ended_itself_ && command_status_ == exit_cannot_run)))
        return;
    const int ended_with = command_ended_itself_ ? command_status_ : -1;
    fail(not_loaded(o_.led, tool_proof_->failure(ended_with),
                    "it ran in the sandbox, which holds no I2C node"));
}

int board_run::stopped_in_prepare()
{
    stop_run();
    return ledproc::signal_status(stop_signal());
}

// Once the run is over, what is left to show is its last state.
bool board_run::over() const
{
    return stop_signal() != 0 || !tool_left_ || !any_left_ || !failure_.empty();
}

// Sleeps until something has changed, or `deadline`. A frame that waits
// is drawn first if it is due, and the lines kept back go out.
void board_run::wait_for_change(double deadline)
{
    view_.catch_up();
    chan_.flush(false);
    if (trace_ && !trace_due_)
        arm_watch();
    double until = std::min(deadline, view_.frame_due());
    if (trace_due_)
        until = std::min(until, next_read_);
    const bool copy_waits = trace_ && trace_file_.copy_waits(trace_->bytes_read());
    pollfd p[] = {
        {wake_fd(), POLLIN, 0},
        {chan_.gone() ? -1 : chan_.fd(),
         static_cast<short>(POLLIN | (chan_.has_queue() ? POLLOUT : 0)), 0},
        {dir_.report_fd, POLLIN, 0},
        {copy_waits ? trace_file_.fd() : -1, POLLOUT, 0},
    };
    (void)poll(p, std::size(p), poll_ms_until(until));
    drain_wakes(); // what a signal changed is in its flags
    if (dir_changed()) {
        watch_armed_ = false;
        trace_due_ = true;
    }
    if (p[3].revents != 0)
        trace_due_ = true; // the copy can go on
}

void board_run::take_what_came()
{
    view_.terminal_events();
    pump();
    if (trace_due_ && now() >= next_read_)
        follow();
}

// Everything the supervisor has said, and the simulator's reports.
void board_run::pump()
{
    chan_.flush(false);
    for (int n = 0; n < messages_per_turn; ++n) {
        const auto m = chan_.receive();
        if (!m)
            break;
        handle(*m);
    }
    if (chan_.broken())
        fail("the run's supervisor sent a malformed message; the run is stopped");
    if (chan_.overflowed())
        fail("the run's supervisor takes no more messages; the run is stopped");
    if (chan_.gone() && supervisor_ != supervisor_state::done)
        fail("the run's supervisor ended unexpectedly; its processes ended with it");
    if (const std::string f = dir_.trace_failure(); !f.empty())
        fail(f);
}

void board_run::on_probed(const message &m)
{
    probe_ = probe_state::answered;
    probe_pid_ = pid_word(m[1]);
    probe_status_ = static_cast<int>(number_of(m[2]));
}

void board_run::on_started(const message &m)
{
    command_ = command_state::running;
    command_pid_ = pid_word(m[1]);
    if (proven_by_its_lines())
        tool_proof_.emplace(command_pid_, tool_exe_);
    if (trace_file_.is_open())
        if (const std::string f = trace_file_.begin(); !f.empty())
            fail(f);
}

void board_run::on_cannot(const message &m)
{
    fail(std::string("can't fork: ") + strerror(static_cast<int>(number_of(m[1]))));
    command_ = command_state::refused;
}

void board_run::on_end(const message &m)
{
    ended(pid_word(m[1]), static_cast<int>(number_of(m[2])), m[3] == "1");
    any_left_ = any_left_ && m[4] != "0";
    last_end_seen_ = last_end_seen_ || m[4] == "0";
}

void board_run::on_gone(const message &m)
{
    writers_.ended(pid_word(m[1]));
    trace_due_ = true; // its writes may make a step now
}

void board_run::on_about(const message &m)
{
    writers_.answer(m);
    view_.set_writer(writers_.name(timeline_->last_writer(), command_pid_, chan_));
}

void board_run::on_idle(const message & /*m*/)
{
    tool_left_ = false;
    idle_seen_ = true;
}
void board_run::on_bye(const message & /*m*/) { supervisor_ = supervisor_state::done; }

// A fork in the run now fails: the run fails, and ends.
void board_run::on_bound(const message &m)
{
    fail("the run reached its bound of " + m[1] + " processes and threads (--processes)");
}

void board_run::on_stopping(const message & /*m*/)
{
    supervisor_ = supervisor_state::stopping;
    cut_short_ = stopped_by_ != 0 && !command_over();
}

void board_run::on_left(const message &m)
{
    if (left_.size() < left_kept)
        left_.push_back(m[1] + (m[2].empty() ? "" : " (" + escaped(m[2]) + ")"));
    else
        ++left_more_;
}

// Whether the supervisor can have said `m` now (channel.h), its words
// being what they must be.
bool board_run::expected(const message &m)
{
    const std::string &k = m[0];
    const auto pid_at = [&](size_t i) { return is_number(m[i], 1, INT_MAX); };
    const auto flag_at = [&](size_t i) { return m[i] == "0" || m[i] == "1"; };
    if (supervisor_ == supervisor_state::done)
        return false;
    if (k == "probed")
        return probe_ == probe_state::asked && is_number(m[1], -1, INT_MAX) &&
               is_number(m[2], -1, UCHAR_MAX);
    if (k == "started")
        return command_ == command_state::asked && pid_at(1);
    if (k == "cannot")
        return command_ == command_state::asked && is_number(m[1], 1, errno_max);
    if (k == "end")
        return !last_end_seen_ && pid_at(1) && is_number(m[2], 0, USHRT_MAX) && flag_at(3) &&
               flag_at(4) && (m[3] == "0" || supervisor_ != supervisor_state::running);
    if (k == "gone")
        return pid_at(1) && writers_.take_gone(pid_word(m[1]));
    if (k == "about")
        return pid_at(1) && flag_at(2) && writers_.asked_about(pid_word(m[1])) &&
               std::all_of(m.begin() + 3, m.end(),
                           [](const std::string &w) { return w.size() <= named_word_max; });
    if (k == "idle")
        return o_.command_form && command_started() && !idle_seen_;
    if (k == "stopping")
        return supervisor_ == supervisor_state::stop_sent;
    if (k == "left")
        return supervisor_ == supervisor_state::stopping && pid_at(1) &&
               m[2].size() <= named_word_max;
    if (k == "bound")
        return is_number(m[1], 1, INT_MAX);
    return k == "bye" && supervisor_ == supervisor_state::stopping;
}

// A message the supervisor cannot have sent ends the run as failed, and
// the channel with it: the supervisor, which takes that as a stop, stops
// the run.
void board_run::handle(const message &m)
{
    using handler = void (board_run::*)(const message &);
    struct kind {
        const char *what;
        size_t least; // its words
        size_t most;
        handler on;
    };
    static constexpr kind kinds[] = {
        {"probed", 3, 3, &board_run::on_probed},
        {"started", 2, 2, &board_run::on_started},
        {"cannot", 2, 2, &board_run::on_cannot},
        {"end", 5, 5, &board_run::on_end},
        {"gone", 2, 2, &board_run::on_gone},
        {"about", 3, 3 + named_words_max, &board_run::on_about},
        {"idle", 1, 1, &board_run::on_idle},
        {"stopping", 1, 1, &board_run::on_stopping},
        {"left", 3, 3, &board_run::on_left},
        {"bye", 1, 1, &board_run::on_bye},
        {"bound", 2, 2, &board_run::on_bound},
    };
    for (const kind &k : kinds)
        if (m[0] == k.what && m.size() >= k.least && m.size() <= k.most && expected(m)) {
            (this->*k.on)(m);
            return;
        }
    fail("the run's supervisor said what it cannot have (\"" +
         escaped(m[0].substr(0, kind_shown_max)) + "\"); the run is stopped");
    chan_.close();
}

// Whatever the trace has gained: every line goes to the timeline, and the
// supervisor is asked to say when each new writer ends.
// A few reads at a time, so that a trace the run makes huge holds led-sim
// no longer than that (and `to_the_end`, no longer than a while); whether
// it read as far as the trace went when it began.
bool board_run::read_trace(bool to_the_end)
{
    if (!trace_)
        return true;
    // Unprobed, the tool's lines are judged by its pid, which "started"
    // brings: until then they wait.
    if (proven_by_its_lines() && command_ == command_state::asked) {
        trace_due_ = true;
        next_read_ = now() + read_gap_s;
        return false;
    }
    const double give_up = now() + last_read_limit_s;
    const int signals_before = signals_seen();
    struct stat at_first {};
    (void)fstat(dir_.trace_fd, &at_first);
    bool more = false;
    do {
        trace_->poll(
            [&](const ledtrace::trace_event &e) {
                timeline_->take(e);
                if (!o_.command_form && e.kind != "loaded")
                    more_than_loaded_.insert(e.pid);
                if (tool_proof_)
                    tool_proof_->take(e);
            },
            trace_reads_max);
        struct stat st {};
        more = fstat(dir_.trace_fd, &st) == 0 && st.st_size > trace_->bytes_read();
        // cppcheck-suppress knownConditionTrueFalse ; a signal handler counts them
    } while (to_the_end && more && now() < give_up && signals_seen() == signals_before);
    judge_the_tool();
    const std::vector<pid_t> fresh = timeline_->take_fresh_writers();
    writers_.watch(fresh, chan_);
    for (const pid_t p : fresh)
        if (writers_.has_ended(p))
            ended_unread_.push_back(p); // complete at the next read
    trace_due_ = watch_fd_ < 0 || more;
    next_read_ = now() + (watch_fd_ < 0 ? unwatched_read_gap_s : read_gap_s);
    copy_trace(false);
    return trace_->bytes_read() >= at_first.st_size;
}

// Reads the trace. A writer that had ended before the read has all its
// lines in it: once none with writes to show is left, they make a step
// (once the read has come that far).
void board_run::follow(bool to_the_end)
{
    for (const pid_t p : writers_.take_newly_ended())
        timeline_->ended(p);
    for (const pid_t p : ended_unread_)
        timeline_->ended(p);
    ended_unread_.clear();
    if (read_trace(to_the_end) || to_the_end)
        timeline_->settle();
    if (!timeline_->has_unshown())
        writers_.forget_shown();
    view_.set_writer(writers_.name(timeline_->last_writer(), command_pid_, chan_));
}

// The new steps, to the picture and the view.
void board_run::show_steps()
{
    const std::vector<step> steps = timeline_->take_new();
    picture_.add(steps);
    view_.show(steps);
}

// What --trace gets: what has been read of the trace, as far as the target
// takes it without waiting; at the end, all of it. The disk of what needs
// no copy goes back as the trace is read.
void board_run::copy_trace(bool to_the_end)
{
    if (!trace_)
        return;
    if (trace_file_.is_open() && command_started())
        if (const std::string f =
                trace_file_.copy(fd_path(dir_.trace_fd), trace_->bytes_read(), to_the_end);
            !f.empty())
            fail(f);
    trace_->keep_from(trace_file_.is_open() ? trace_file_.copied()
                                            : std::numeric_limits<off_t>::max());
}

void board_run::ended(pid_t pid, int wstatus, bool sent)
{
    read_trace(); // its last lines are in by now
    writers_.ended(pid);
    trace_due_ = true;
    const int ended_with = ledproc::shell_status(wstatus);
    if (command_ == command_state::running && pid == command_pid_) { // a later one may have its pid
        command_ = command_state::ended;
        command_ended_itself_ = !sent;
        if (!sent)
            command_status_ = ended_with;
        view_.command_ended();
    } else if (!sent && ended_with != 0 && !(o_.command_form && stopped_the_usual_way(wstatus)) &&
               other_failure_ == 0) {
        other_failure_ = ended_with;
    }
    if (!o_.command_form && !sent && ended_with != 0)
        timeline_->no_step_for(pid);
}

// Asks the supervisor to stop every process of the run, and follows the
// run while it does: what the processes still write shows with the last of
// it.
void board_run::stop_run()
{
    stopped_by_ = stop_signal();
    supervisor_ = supervisor_state::stop_sent;
    chan_.send({"stop"}, false);
    const double give_up = now() + supervisor_end_limit_s;
    while (supervisor_ != supervisor_state::done && !chan_.gone() && now() < give_up) {
        wait_for_change(give_up);
        take_what_came();
    }
    pump();
    if (supervisor_ != supervisor_state::done)
        fail("the run's supervisor did not stop the run in " +
             std::to_string(static_cast<int>(supervisor_end_limit_s)) + " s, and was killed");
    if (supervisor_ == supervisor_state::stop_sent) // it never said it was stopping
        cut_short_ = stopped_by_ != 0 && !command_over();
    chan_.close();
    // What may still run ends with the sandbox before the trace's last
    // lines are read.
    if (!all_ended())
        end_supervisor();
}

// Whether the supervisor has said that every process of the run has
// ended: none is left to write the trace or the private directory.
bool board_run::all_ended() const { return supervisor_ == supervisor_state::done && left_.empty(); }

// Waits for the supervisor's process, the whole sandbox sealed, to end.
// One that has not said it is done will not be: killed at once.
void board_run::end_supervisor()
{
    if (supervisor_pid_ > 0)
        (void)wait_supervisor(supervisor_pid_,
                              supervisor_ == supervisor_state::done ? supervisor_end_limit_s : 0);
    supervisor_pid_ = -1;
}

void board_run::finish()
{
    if (!all_ended())
        end_supervisor();
    if (watch_fd_ >= 0)
        close(watch_fd_);
    watch_fd_ = -1;
    trace_.reset();
    dir_.remove();
    end_supervisor();
}

void board_run::run()
{
    view_.start();
    timeline_->clock().start();
    const double deadline = o_.duration > 0 ? now() + o_.duration : never;
    message run{"run", o_.command_form ? tool_exe_ : "-", o_.command_form ? "1" : "0"};
    if (o_.command_form) {
        run.push_back(o_.words[0]);
        run.insert(run.end(), o_.words.begin(), o_.words.end());
    } else {
        run.insert(run.end(), {o_.led, "led"}); // the name its usage text shows
        run.insert(run.end(), o_.words.begin(), o_.words.end());
    }
    command_ = command_state::asked;
    chan_.send(run);
    for (;;) {
        take_what_came();
        if (over())
            break;
        show_steps();
        if (now() >= deadline) {
            at_duration_ = true;
            break;
        }
        wait_for_change(deadline);
    }
    timeline_->clock().stop();
    stop_run();
    follow(true);
    judge_the_tool();
    timeline_->settle_all(); // the state the run left
    last_steps_ = timeline_->take_new();
    picture_.add(last_steps_);
    copy_trace(true);
    trace_file_.discard(); // closes it; removes it only if the run never started
    keep_picture();
}

// The picture goes in place only for a run that succeeded; a file it would
// replace is otherwise left as it was.
void board_run::keep_picture()
{
    if (!picture_file_.is_open())
        return;
    if (run_status() != 0) {
        picture_file_.discard();
        return;
    }
    if (const std::string why = picture_.close_spool(); !why.empty()) {
        picture_failure_ = "can't write " + o_.svg + ": " + why;
        picture_file_.discard();
        return;
    }
    picture_failure_ = picture_file_.commit([&](const piece_sink &out) {
        return picture_.write(timeline_->clock().now(), title_, out);
    });
}

std::string board_run::how_it_ended() const
{
    const int st = status();
    if (!failure_.empty() || !left_.empty() || !picture_failure_.empty())
        return "failed, status " + std::to_string(st);
    if (stopped_by_ != 0)
        return "stopped by " + signal_name(stopped_by_) +
               (stopped_by_ == SIGINT ? " (Ctrl-C)" : "");
    if (at_duration_)
        return "stopped at --duration";
    return st == 0 ? "finished" : "finished, status " + std::to_string(st);
}

void board_run::show()
{
    view_.finish(last_steps_, "led-sim: " + how_it_ended());
    if (!failure_.empty())
        say(failure_);
    if (!left_.empty()) {
        std::string pids;
        for (const std::string &p : left_)
            pids += " " + p;
        if (left_more_ > 0)
            pids += " and " + std::to_string(left_more_) + " more";
        say("could not stop every process of the run; still running:" + pids);
    }
    if (!picture_failure_.empty())
        say(picture_failure_);
    if (words_unknown()) {
        std::string words;
        for (const std::string &w : o_.words)
            words += " '" + w + "'";
        say("led does not know" + words + ": it printed its usage and lit nothing");
    }
}

// COLOUR STATE that the tool does not know: it printed its usage, with
// status 0, and did nothing else.
bool board_run::words_unknown() const
{
    return !o_.command_form && command_ == command_state::ended && command_status_ == 0 &&
           !more_than_loaded_.contains(command_pid_) && failure_.empty();
}

// The run's own status, which decides whether the picture is kept: led-sim's
// own failure first, then a signal that cut the command short, then words
// the tool does not know, then the command's status, or if that is 0 the
// first failure of another process of the run (with a COMMAND, not one of
// the usual ways to stop an effect).
int board_run::run_status() const
{
    if (!failure_.empty() || !left_.empty())
        return exit_setup_failed;
    if (cut_short_)
        return ledproc::signal_status(stopped_by_);
    if (words_unknown())
        return exit_unknown_words;
    return command_status_ != 0 ? command_status_ : other_failure_;
}

// The picture that could not be written fails a run that succeeded.
int board_run::status() const
{
    return picture_failure_.empty() ? run_status() : exit_setup_failed;
}

} // namespace

int main(int argc, char **argv)
{
    // Not dumpable, like the supervisor: an unsealed run's processes, of
    // the same user, can neither trace led-sim nor take its descriptors.
    prctl(PR_SET_DUMPABLE, 0);
    const options o = parse(argc, argv);
    board_run b(o);
    if (const int failed = b.prepare())
        return failed;
    b.run();
    b.show();
    b.finish();
    return b.status();
}
