// led-sim: the demo board. Runs the real led binary on the simulated
// adapter (libledsim.so, sim_adapter.cpp), follows the chip's registers as
// the tool and its detached effects write them, and shows the six RGB
// LEDs: for one command, or for a whole command or script that runs led as
// often as it likes.
//
// Its parts: options.cpp, the command line; targets.cpp, the files it is
// pointed at; run_dir.cpp, the private directory; seal.cpp, the sandbox
// the run lives in, and supervisor.cpp, the process in it that starts,
// reaps and stops the run's processes, over channel.cpp; processes.cpp,
// starting one; timeline.cpp, the trace turned into steps; chip_model.cpp,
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
// Every process of the run lives in a sandbox (seal.h) that holds no real
// I2C node and sees no process outside the run; where the kernel refuses
// one, COLOUR STATE runs without it and a COMMAND only with --unsealed.
// Before the tool first runs, a probe run of it (its usage text, which
// touches no device) must show the simulator's "loaded" line naming the
// tool's binary: otherwise nothing runs.
//
// A run also ends at --duration (real seconds), at Ctrl-C or any other
// signal that would end led-sim, or when led-sim cannot write a trace
// line; then every process still running is stopped and reaped, and the
// terminal left as it was found.
//
// Exit status: 1 when led-sim itself fails (set-up, the seal, the probe,
// the trace, the picture, a process it could not stop); 128 + the signal
// for a run that a signal ended before the command (the tool, or COMMAND)
// had finished; otherwise the command's own status, or if that is 0 the
// first failure of another process of the run: a failure exit, or a signal
// that led-sim did not send (with COMMAND, other than the usual ways to
// stop an effect).
#include "channel.h"
#include "clock.h"
#include "options.h"
#include "proc.h"
#include "processes.h"
#include "run_dir.h"
#include "seal.h"
#include "supervisor.h"
#include "svg.h"
#include "targets.h"
#include "terminal.h"
#include "timeline.h"
#include "trace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using namespace led_sim;
using ledclock::now;

constexpr int main_poll_ms = 10;
constexpr double supervisor_end_limit_s = 15; // it gives up on its own after 8 s
constexpr size_t event_buffer = 4096;
constexpr size_t copy_chunk = 65536;
constexpr double stream_patience_s = 3;
constexpr int errno_max = 4095;
constexpr double about_again_s = 0.1;

volatile sig_atomic_t stop_signal = 0;
volatile int signals_seen = 0;

bool is_fault(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS || sig == SIGABRT;
}

// Every signal whose default would end led-sim stops the run instead, as
// SIGTERM does. A fault of led-sim's own, sent by the kernel or by abort(),
// restores the terminal and then ends it as the fault would; a file size
// limit reached by one of its writes fails that write, which says so.
void on_signal(int sig, siginfo_t *info, void * /*context*/)
{
    const bool own = info->si_code > 0 || info->si_pid == getpid(); // the kernel's, or its own
    if (own && is_fault(sig)) {
        restore_terminal_at_fault();
        (void)signal(sig, SIG_DFL);
        return;
    }
    if (own && sig == SIGXFSZ)
        return;
    if (stop_signal == 0)
        stop_signal = sig;
    signals_seen = signals_seen + 1;
}

// The terminal's own (Ctrl-Z, resize, fg) are the view's; one the caller
// ignores stays ignored, as it does for the run's processes.
void catch_stop_signals()
{
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD || sig == SIGCONT || sig == SIGURG ||
            sig == SIGWINCH || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)
            continue;
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 ||
            (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN))
            continue;
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_SIGINFO;
        (void)sigaction(sig, &sa, nullptr); // the C library keeps a few for itself
    }
}

void say(const std::string &message) { (void)fprintf(stderr, "led-sim: %s\n", message.c_str()); }

std::string signal_name(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// The text of an errno the simulator names ("ENOSPC"), or the name.
std::string error_text(const std::string &name)
{
    for (int e = 1; e <= errno_max; ++e)
        if (const char *n = strerrorname_np(e); n && name == n)
            return strerror(e);
    return name;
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

std::string title_of(const options &o)
{
    if (!o.command)
        return "led " + o.words[0] + " " + (o.words.size() > 1 ? o.words[1] : "");
    std::string t;
    for (const std::string &w : o.words)
        t += (t.empty() ? "" : " ") + shell_word(w);
    return t;
}

pid_t pid_word(const std::string &w) { return static_cast<pid_t>(number_of(w)); }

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
        for (const int fd : {watch_fd_, report_fd_, copy_fd_})
            if (fd >= 0)
                close(fd);
        trace_.reset();
        dir_.remove();
    }

    // The files it is pointed at, the private directory, the supervisor
    // (sealed where it can be), and proof that the simulator loads into
    // the tool; 0, or the status to exit with.
    int prepare();
    // Starts the tool (or COMMAND), follows it until it is done, then
    // stops what is left.
    void run();
    // The picture, the last of it on the terminal, and what went wrong.
    void show();
    int status() const;

  private:
    std::vector<std::string> environment() const;
    int start_supervisor_here();
    int prove_simulator();
    int stopped_in_prepare();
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
    std::string probe_failure() const;
    void wait_step();
    void follow(bool settle = true);
    void copy_trace(bool to_the_end);
    void ended(pid_t pid, int wstatus, bool sent);
    writer writer_now();
    void stop_run();
    void fail(const std::string &why)
    {
        if (failure_.empty())
            failure_ = why;
    }
    std::string how_it_ended() const;

    const options &o_;
    view view_;
    timeline timeline_;
    run_dir dir_;
    target_file picture_;
    target_file trace_out_;
    std::string picture_failure_;
    std::string failure_; // led-sim's own: the trace, the supervisor
    std::optional<ledtrace::trace_follower> trace_;
    int watch_fd_ = -1;  // inotify on the trace: it has grown
    int report_fd_ = -1; // the simulator's report FIFO
    int copy_fd_ = -1;   // the trace, read again for --trace
    off_t copied_ = 0;
    channel chan_;
    pid_t supervisor_pid_ = -1;
    std::string tool_exe_; // the tool's binary, as /proc/PID/exe shows it
    bool probed_ = false;
    pid_t probe_pid_ = 0;
    int probe_status_ = -1;
    bool started_ = false;
    pid_t command_ = 0; // the process the supervisor started: the tool or COMMAND
    bool command_ended_ = false;
    int command_status_ = 0; // its own, unless led-sim stopped it
    int other_failure_ = 0;  // the first failure of another process
    int stopped_by_ = 0;     // the signal that stopped the run, if one did
    bool cut_short_ = false; // a signal ended the run before the command had
    bool at_duration_ = false;
    bool idle_ = false;
    bool empty_ = false;
    bool bye_ = false;
    bool stopping_seen_ = false;
    std::vector<std::string> left_;
    std::set<pid_t> watched_; // writers the supervisor is asked about
    std::set<pid_t> gone_;    // of them, those that have ended
    std::set<pid_t> acted_;   // COLOUR STATE: processes that did more than load
    pid_t labelled_ = 0;      // the writer the header names
    writer writer_;
    bool about_answered_ = false;
    double about_asked_ = 0;
};

std::vector<std::string> board_run::environment() const
{
    const char *old = getenv("LD_PRELOAD");
    std::vector<std::string> env = {
        "LD_PRELOAD=" + (old && *old ? dir_.preload + ":" + old : dir_.preload),
        "LEDSIM_TRACE=" + dir_.trace,
        "LEDSIM_STATE=" + dir_.chip_file,
        "LEDSIM_REPORT=" + dir_.report,
    };
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (honoured_setting(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    if (o_.speed > 0) {
        std::string scale;
        append_format(scale, "%.9g", 1 / o_.speed);
        env.push_back("LEDSIM_TIME_SCALE=" + scale);
        if (o_.command)
            env.emplace_back("LEDSIM_SCALE_SLEEPS=1");
    }
    if (const char *tmp = getenv("TMPDIR"); tmp && *tmp)
        env.push_back("TMPDIR=" + absolute(tmp));
    if (o_.command) {
        const char *path = getenv("PATH");
        env.push_back("PATH=" + dir_.bin + ":" +
                      (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
    }
    return env;
}

int board_run::prepare()
{
    catch_stop_signals();
    // A file that cannot be written is refused before anything runs; one
    // that would be replaced stays as it is until the run has succeeded.
    const std::vector<std::string> run_files = {o_.led, o_.lib, "/proc/self/exe"};
    if (!o_.svg.empty()) {
        if (const std::string m = picture_.open(o_.svg, true, run_files); !m.empty()) {
            say(m);
            return exit_setup_failed;
        }
    }
    if (!o_.trace.empty()) {
        std::string m = trace_out_.open(o_.trace, false, run_files);
        if (m.empty() && trace_out_.same_file(picture_))
            m = "--svg and --trace name the same file, " + o_.trace;
        if (!m.empty()) {
            say(m);
            return exit_setup_failed;
        }
    }
    if (const std::string m = dir_.make(o_.led, o_.lib, o_.command); !m.empty()) {
        say(m);
        return exit_setup_failed;
    }
    report_fd_ = open(dir_.report.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (report_fd_ < 0) {
        say("can't open the report FIFO in TMPDIR (" + dir_.base + "): " + strerror(errno));
        return exit_setup_failed;
    }
    timeline_ = timeline(dir_.initial, timeline_.clock(), !o_.svg.empty());
    tool_exe_ = absolute(o_.led);
    if (const int failed = start_supervisor_here())
        return failed;
    for (const std::string &e : environment())
        chan_.send({"env", e});
    if (const int failed = prove_simulator())
        return failed;
    trace_.emplace(dir_.trace, true);
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ >= 0 && inotify_add_watch(watch_fd_, dir_.trace.c_str(), IN_MODIFY) < 0) {
        close(watch_fd_);
        watch_fd_ = -1;
    }
    return 0;
}

// Sealed unless asked not to be; where the kernel refuses the sandbox,
// COLOUR STATE runs without it, as the probe still proves the tool, and a
// COMMAND, which could run anything, is refused.
int board_run::start_supervisor_here()
{
    supervisor_start s = start_supervisor(!o_.unsealed, stop_signal);
    if (!s.refused.empty() && !o_.command)
        s = start_supervisor(false, stop_signal);
    if (s.stopped)
        return ledproc::signal_status(stop_signal);
    if (!s.refused.empty()) {
        say("can't seal the run (" + s.refused +
            "): a COMMAND runs only in a sandbox, and this system refused one; allow "
            "unprivileged user namespaces and install bubblewrap, or run it with --unsealed, "
            "where it can reach the real bus and every process");
        return exit_setup_failed;
    }
    supervisor_pid_ = s.pid;
    chan_.adopt(s.fd);
    return 0;
}

// The tool run the way the run will run it (in the COMMAND form through
// the `led` on PATH), with no words and its own trace and no chip: it
// prints its usage text and touches no device. Its trace must start with
// the simulator's "loaded" line naming the tool's binary, and no other
// process may have said it was loaded: a wrapper that ran something else
// is not the tool.
int board_run::prove_simulator()
{
    const std::string program = o_.command ? dir_.bin + "/led" : o_.led;
    chan_.send({"probe", dir_.probe_trace, program});
    while (!probed_ && !chan_.gone() && failure_.empty()) {
        if (stop_signal != 0)
            return stopped_in_prepare();
        wait_step();
        pump();
    }
    pump(); // a report the probe made on its way out
    if (!failure_.empty()) {
        say(failure_);
        return exit_setup_failed;
    }
    if (!probed_) {
        say("the run's supervisor ended before the probe did");
        return exit_setup_failed;
    }
    if (probe_status_ == exit_cannot_run)
        return exit_cannot_run; // the child has said why
    const std::string why = probe_failure();
    if (why.empty())
        return 0;
    say("the simulated adapter " + o_.lib + " did not load into " + program + " (" + why +
        "); nothing was run");
    return exit_setup_failed;
}

// What is wrong with the probe's trace; "" if nothing is.
std::string board_run::probe_failure() const
{
    std::string expected = tool_exe_;
    for (char &c : expected)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
    std::optional<std::string> loaded_into;
    bool first = true;
    for (const ledtrace::trace_event &e : ledtrace::read_all(dir_.probe_trace)) {
        if (e.pid != probe_pid_ && e.kind == "loaded")
            return "another process (pid " + std::to_string(e.pid) + ") said it was loaded";
        if (e.pid == probe_pid_ && first && e.kind == "loaded")
            loaded_into = e.text.substr(e.text.find(' ') + 1);
        first = first && e.pid != probe_pid_;
    }
    if (loaded_into)
        return *loaded_into == expected ? "" : "it loaded into " + *loaded_into + " instead";
    return probe_status_ < 0 ? "it did not end"
                             : "it ended with status " + std::to_string(probe_status_);
}

int board_run::stopped_in_prepare()
{
    stop_run();
    return ledproc::signal_status(stop_signal);
}

// Everything that has come: the supervisor's messages, the simulator's
// reports.
void board_run::pump()
{
    chan_.flush(false);
    while (const auto m = chan_.receive())
        handle(*m);
    if (chan_.gone() && !bye_)
        fail("the run's supervisor ended unexpectedly; its processes ended with it");
    char buf[event_buffer];
    std::string reports;
    for (ssize_t n; report_fd_ >= 0 && (n = read(report_fd_, buf, sizeof buf)) > 0;)
        reports.append(buf, static_cast<size_t>(n));
    for (size_t at = 0, nl; (nl = reports.find('\n', at)) != std::string::npos; at = nl + 1) {
        const auto e = ledtrace::parse_line(std::string_view(reports).substr(at, nl - at));
        if (e && e->kind == "trace" && e->args.size() == 1)
            fail("can't write the trace in TMPDIR (" + dir_.base + "): " + error_text(e->args[0]));
    }
}

void board_run::on_probed(const message &m)
{
    probed_ = true;
    probe_pid_ = pid_word(m[1]);
    probe_status_ = static_cast<int>(number_of(m[2]));
}

void board_run::on_started(const message &m)
{
    started_ = true;
    command_ = pid_word(m[1]);
    if (trace_out_.is_open())
        if (const std::string f = trace_out_.begin(); !f.empty())
            fail(f);
}

void board_run::on_cannot(const message &m)
{
    fail(std::string("can't fork: ") + strerror(static_cast<int>(number_of(m[1]))));
    command_ended_ = true;
}

void board_run::on_end(const message &m)
{
    ended(pid_word(m[1]), static_cast<int>(number_of(m[2])), m[3] == "1");
    empty_ = empty_ || m[4] == "0";
}

void board_run::on_about(const message &m)
{
    if (pid_word(m[1]) != labelled_)
        return; // the header names another by now
    about_answered_ = true;
    writer_ = {};
    if (m.size() == 3 || (!o_.command && m[2] != "1"))
        return; // ended, or not the detached effect
    writer_.pid = labelled_;
    if (o_.command) {
        writer_.what = m[3].substr(m[3].rfind('/') + 1);
        for (size_t i = 4; i < m.size(); ++i)
            writer_.what += " " + shell_word(m[i]);
    }
}

void board_run::on_gone(const message &m) { gone_.insert(pid_word(m[1])); }
void board_run::on_idle(const message & /*m*/) { idle_ = true; }
void board_run::on_bye(const message & /*m*/) { bye_ = true; }

void board_run::on_stopping(const message & /*m*/)
{
    stopping_seen_ = true;
    cut_short_ = stopped_by_ != 0 && !command_ended_;
}

void board_run::on_left(const message &m)
{
    left_.push_back(m[1] + (m[2].empty() ? "" : " (" + m[2] + ")"));
}

void board_run::handle(const message &m)
{
    using handler = void (board_run::*)(const message &);
    struct kind {
        const char *what;
        size_t size; // its words, at the least
        handler on;
    };
    static constexpr kind kinds[] = {
        {"probed", 3, &board_run::on_probed}, {"started", 2, &board_run::on_started},
        {"cannot", 2, &board_run::on_cannot}, {"end", 5, &board_run::on_end},
        {"gone", 2, &board_run::on_gone},     {"about", 3, &board_run::on_about},
        {"idle", 1, &board_run::on_idle},     {"stopping", 1, &board_run::on_stopping},
        {"left", 3, &board_run::on_left},     {"bye", 1, &board_run::on_bye},
    };
    for (const kind &k : kinds)
        if (!m.empty() && m[0] == k.what && m.size() >= k.size)
            (this->*k.on)(m);
}

void board_run::wait_step()
{
    pollfd p[4] = {{watch_fd_, POLLIN, 0},
                   {chan_.fd(), POLLIN, 0},
                   {report_fd_, POLLIN, 0},
                   {copied_ < (trace_ ? trace_->bytes_read() : 0) && trace_out_.is_stream()
                        ? trace_out_.fd()
                        : -1,
                    POLLOUT, 0}};
    if (poll(p, 4, main_poll_ms) > 0 && (p[0].revents & POLLIN)) {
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
    if (!trace_)
        return;
    std::vector<pid_t> gone;
    for (const pid_t p : timeline_.unshown_writers())
        if (gone_.contains(p))
            gone.push_back(p);
    trace_->poll([&](const ledtrace::trace_event &e) {
        timeline_.take(e);
        if (!o_.command && e.kind != "loaded")
            acted_.insert(e.pid);
    });
    for (const pid_t p : timeline_.unshown_writers())
        if (watched_.insert(p).second)
            chan_.send({"watch", std::to_string(p)}, false);
    if (settle)
        timeline_.settle(gone);
    // Those shown and ended are asked about no more.
    for (auto it = gone_.begin(); it != gone_.end();) {
        const auto &unshown = timeline_.unshown_writers();
        if (std::find(unshown.begin(), unshown.end(), *it) == unshown.end() && *it != labelled_) {
            watched_.erase(*it);
            it = gone_.erase(it);
        } else {
            ++it;
        }
    }
    view_.set_writer(writer_now());
    copy_trace(false);
}

// What --trace gets: what has been read of the trace, as far as the target
// takes it without waiting; at the end, all of it.
void board_run::copy_trace(bool to_the_end)
{
    if (!trace_out_.is_open() || !started_ || !trace_)
        return;
    if (copy_fd_ < 0)
        copy_fd_ = open(dir_.trace.c_str(), O_RDONLY | O_CLOEXEC);
    double last_progress = now();
    const int signals_before = signals_seen;
    std::string buf(copy_chunk, '\0');
    while (copy_fd_ >= 0 && copied_ < trace_->bytes_read()) {
        const auto want = static_cast<size_t>(
            std::min<off_t>(trace_->bytes_read() - copied_, static_cast<off_t>(buf.size())));
        const ssize_t n = pread(copy_fd_, buf.data(), want, copied_);
        if (n <= 0)
            break;
        std::string failure;
        for (size_t done = 0; done < static_cast<size_t>(n);) {
            const ssize_t w =
                trace_out_.write_some(buf.data() + done, static_cast<size_t>(n) - done, failure);
            if (w < 0) {
                fail(failure);
                trace_out_.discard();
                return;
            }
            if (w > 0) {
                done += static_cast<size_t>(w);
                copied_ += w;
                last_progress = now();
                continue;
            }
            if (!to_the_end)
                break;
            if (signals_seen != signals_before || now() - last_progress > stream_patience_s) {
                fail("the trace in " + trace_out_.name() + " is cut short: its reader took no " +
                     "more");
                trace_out_.discard();
                return;
            }
            pollfd p{trace_out_.fd(), POLLOUT, 0};
            poll(&p, 1, main_poll_ms);
        }
        if (!to_the_end && copied_ < trace_->bytes_read() && trace_out_.is_stream())
            break;
    }
    trace_->keep_from(copied_);
}

// The header's name for the process that wrote last, while it is one of
// the run's: with COLOUR STATE the detached effect (the supervisor's child
// by then), with COMMAND the led command it runs.
writer board_run::writer_now()
{
    const pid_t w = timeline_.last_writer();
    if (w <= 0 || w == command_ || gone_.contains(w))
        return {};
    // An effect is named once it is the supervisor's child, which it becomes
    // only when its parent has ended: until then, asked again now and then.
    const bool again = w == labelled_ && writer_.pid == 0 && about_answered_ &&
                       now() - about_asked_ > about_again_s;
    if (w != labelled_ || again) {
        labelled_ = w;
        writer_ = {};
        about_answered_ = false;
        about_asked_ = now();
        chan_.send({"about", std::to_string(w)}, false);
    }
    return writer_;
}

void board_run::ended(pid_t pid, int wstatus, bool sent)
{
    follow(false); // its last lines are in by now
    gone_.insert(pid);
    const int ended_with = ledproc::shell_status(wstatus);
    if (pid == command_) {
        command_ended_ = true;
        if (!sent)
            command_status_ = ended_with;
        view_.command_ended();
    } else if (!sent && ended_with != 0 && !(o_.command && stopped_the_usual_way(wstatus)) &&
               other_failure_ == 0) {
        other_failure_ = ended_with;
    }
    if (!o_.command && !sent && ended_with != 0)
        timeline_.no_step_for(pid);
}

// Asks the supervisor to stop every process of the run, and follows the
// run while it does: what the processes still write shows with the last of
// it.
void board_run::stop_run()
{
    stopped_by_ = stop_signal;
    chan_.send({"stop"}, false);
    const double give_up = now() + supervisor_end_limit_s;
    while (!bye_ && !chan_.gone() && now() < give_up) {
        wait_step();
        pump();
        view_.terminal_events();
        if (trace_)
            follow();
    }
    pump();
    if (!stopping_seen_)
        cut_short_ = stopped_by_ != 0 && !command_ended_;
    chan_.close();
    if (supervisor_pid_ > 0)
        (void)wait_supervisor(supervisor_pid_, supervisor_end_limit_s);
    supervisor_pid_ = -1;
}

void board_run::run()
{
    view_.start();
    const double started = now();
    timeline_.clock().start();
    message run{"run", o_.command ? tool_exe_ : "-", o_.command ? "1" : "0"};
    if (o_.command) {
        run.push_back(o_.words[0]);
        run.insert(run.end(), o_.words.begin(), o_.words.end());
    } else {
        run.insert(run.end(), {o_.led, o_.led});
        run.insert(run.end(), o_.words.begin(), o_.words.end());
    }
    chan_.send(run);
    for (;;) {
        pump();
        view_.terminal_events();
        // Once the run is over, what is left to show is its last state.
        if (stop_signal != 0 || idle_ || empty_ || !failure_.empty())
            break;
        follow();
        view_.show(timeline_.take_new());
        if (o_.duration > 0 && now() - started >= o_.duration) {
            at_duration_ = true;
            break;
        }
        wait_step();
    }
    timeline_.clock().stop();
    stop_run();
    follow();
    timeline_.settle(timeline_.unshown_writers()); // the state the run left
    copy_trace(true);
    trace_out_.discard(); // closes it; removes it only if the run never started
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
    if (picture_.is_open()) {
        if (status() == 0)
            picture_failure_ = picture_.commit(svg_of(timeline_.history(), timeline_.start(),
                                                      timeline_.clock().now(), title_of(o_)),
                                               signals_seen);
        else
            picture_.discard();
    }
    view_.finish(timeline_.take_new(), "led-sim: " + how_it_ended());
    if (!failure_.empty())
        say(failure_);
    if (!left_.empty()) {
        std::string pids;
        for (const std::string &p : left_)
            pids += " " + p;
        say("could not stop every process of the run; still running:" + pids);
    }
    if (!picture_failure_.empty())
        say(picture_failure_);
    // Words the tool does not know: it printed its usage and did nothing.
    if (!o_.command && started_ && command_ended_ && command_status_ == 0 &&
        !acted_.contains(command_) && failure_.empty())
        say("led does not know '" + o_.words[0] + (o_.words.size() > 1 ? " " + o_.words[1] : "") +
            "': it printed its usage and lit nothing");
}

int board_run::status() const
{
    if (!failure_.empty() || !left_.empty() || !picture_failure_.empty())
        return exit_setup_failed;
    if (cut_short_)
        return ledproc::signal_status(stopped_by_);
    return command_status_ != 0 ? command_status_ : other_failure_;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], supervise_word) == 0)
        return supervise_in_sandbox();
    const options o = parse(argc, argv);
    board_run b(o);
    if (const int failed = b.prepare())
        return failed;
    b.run();
    b.show();
    return b.status();
}
