// led-sim: the demo board. Runs the real led binary on the simulated
// adapter, follows the chip's registers as the tool and its detached
// effects write them, and shows the six RGB LEDs: for one command, or for a
// whole command or script that runs led as often as it likes.
//
//   led-sim [OPTION...] COLOUR STATE
//   led-sim [OPTION...] -- COMMAND [ARG...]
//
// Options (getopt_long: --opt=value or --opt value, before or after the
// words; "--" ends them): --speed=N, --duration=SECONDS, --svg=FILE,
// --led=PATH, --lib=PATH, -h/--help. usage_text below says what they do.
//
// The chip model (what the simulated board makes of its registers; the
// chip's map is in board.h):
//   0x00        mode: 0x00 is normal operation, any other value shuts the
//               chip down and every LED is dark.
//   0x01        output enable: bit n (0..5) lets LED n+1 light, 0x3F all six.
//               An LED whose bit is clear is dark whatever its levels.
//   0x02..0x13  channel levels, six triples in register order:
//               LED1 0x02 g 0x03 b 0x04 r   LED4 0x0B r 0x0C b 0x0D g
//               LED2 0x05 g 0x06 b 0x07 r   LED5 0x0E r 0x0F b 0x10 g
//               LED3 0x08 g 0x09 b 0x0A r   LED6 0x11 r 0x12 b 0x13 g
//   A channel shines at level/9 of full brightness, linearly; levels above
//   9 are as bright as 9 (8 is 0xe3 of 0xff). led-sim makes a fresh chip
//   for every run, every register 0: running, but all outputs disabled.
//
// Each time the tool pauses, the LEDs hold what it has written so far: that
// is one step (for the tool's effects, one group of six writes to one
// colour).
//   COLOUR STATE: led runs with these two words. When its last process has
//   ended, or has been stopped, the state it left is a final step if it
//   wrote since the previous one. Step times are on the tool's own clock,
//   the sum of the pauses it asked for before the step, so they do not
//   depend on --speed.
//   -- COMMAND: COMMAND runs with `led` first on PATH (a link to the tool in
//   led-sim's private directory); every process it starts writes the same
//   chip and the same trace, and with --speed its sleeps are as fast as the
//   tool's pauses. A step is a pause of any process, and the state a process
//   leaves when it ends without pausing (a steady command). Step times are
//   simulated seconds: the real time since led-sim started, times --speed.
//   The run ends when COMMAND has ended and no process of the tool is left.
//
// A run also ends at --duration (real seconds) or Ctrl-C; then every
// process still running is stopped by its pid and reaped (led-sim is their
// subreaper).
//
// On a colour terminal the LEDs are drawn in 24-bit colour and redrawn at
// each step, in a compact layout if the terminal is small (and as lines if
// even that does not fit), again after a resize and whole after Ctrl-Z and
// fg; the terminal is restored before led-sim stops or ends. Otherwise (a
// pipe, NO_COLOR set, TERM=dumb) each step is one line: the time in
// seconds, the six LEDs as #rrggbb, and their levels as red,green,blue:
//   0.300 #1c0000 #1c0000 #1c0000 #1c0000 #1c0000 #1c0000 1,0,0 1,0,0 ...
// --svg FILE also writes the whole run as an animated SVG, looping.
//
// Exit status: COMMAND's own, unless it succeeded and a detached process
// of the tool failed (a failure exit, or a signal other than the usual
// ways to stop an effect); for COLOUR STATE the first failure status of the
// tool's processes (the tool's own for a steady command or a usage or
// error case), 128 + signal for a process ended by a signal that led-sim
// did not send, otherwise 0; 2 for a bad led-sim option or none at all, 1
// when the run cannot be set up, 127 when the tool or COMMAND cannot be
// started. A process that led-sim stopped does not count.
#include "board.h"
#include "proc.h"
#include "trace.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned long register_max = 0xff; // the chip's registers are bytes
constexpr int full_brightness = 0xff;
constexpr int leds = board::led_count;

constexpr int exit_setup_failed = 1;
constexpr int exit_bad_option = 2;
constexpr int exit_cannot_run = 127;

constexpr double ns_per_s = 1e9;
constexpr double us_per_s = 1e6;
constexpr int main_poll_ms = 10;
constexpr int stop_poll_ms = 5;
constexpr double term_grace_s = 3;   // SIGKILL this long after SIGTERM
constexpr double give_up_s = 5;      // stop waiting this long after SIGTERM
constexpr int idle_polls_to_end = 2; // the children list can miss one in flux

constexpr size_t text_max = 256; // one output line or piece of the drawing
constexpr size_t event_buffer = 4096;
constexpr unsigned char utf8_tail_mask = 0xC0; // the bits that mark a UTF-8 continuation byte
constexpr unsigned char utf8_tail = 0x80;
constexpr size_t led_column = 10;    // terminal columns per LED, full layout
constexpr size_t compact_levels = 6; // columns per LED's levels, compact layout

const char *const usage_text =
    "Usage: led-sim [OPTION...] COLOUR STATE\n"
    "       led-sim [OPTION...] -- COMMAND [ARG...]\n"
    "Runs the built led on a simulated board and shows its six LEDs: one\n"
    "command (COLOUR STATE, the words led takes), or a whole COMMAND or script\n"
    "with that led first on PATH, every process of it on the same board.\n"
    "\n"
    "  --speed=N           N times as fast: the tool's pauses, the command's sleeps\n"
    "  --duration=SECONDS  stop after SECONDS of real time\n"
    "  --svg=FILE          also write the run to FILE as an animated SVG picture\n"
    "  --led=PATH          the led binary to run (default: the one built beside)\n"
    "  --lib=PATH          the simulated adapter (default: libledsim.so beside)\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "On a terminal the LEDs are drawn in colour; with NO_COLOR or TERM=dumb, or\n"
    "into a pipe, each step is one line: time, six #rrggbb colours, six\n"
    "red,green,blue levels. Ctrl-C stops the run.\n"
    "Exit status: the tool's or COMMAND's own; 2 for a bad option; 127 when the\n"
    "tool or COMMAND cannot be started.\n";

struct rgb {
    int r, g, b;
};

using chip = std::array<int, board::register_count>;

int brightness(int level)
{
    return (std::min(level, board::full_level) * full_brightness + board::full_level / 2) /
           board::full_level;
}

rgb led_colour(const chip &regs, int led)
{
    if (regs[0x00] != 0 || !(regs[0x01] >> led & 1))
        return {0, 0, 0};
    const board::led &c = board::leds[static_cast<size_t>(led)];
    return {brightness(regs[c.red]), brightness(regs[c.green]), brightness(regs[c.blue])};
}

rgb led_levels(const chip &regs, int led)
{
    const board::led &c = board::leds[static_cast<size_t>(led)];
    return {regs[c.red], regs[c.green], regs[c.blue]};
}

// Appends printf-style text to out, cut at text_max - 1 characters as a
// fixed buffer would; an encoding error appends nothing.
__attribute__((format(printf, 2, 3))) void append_format(std::string &out, const char *fmt, ...)
{
    std::array<char, text_max> buf{};
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (n > 0)
        out.append(buf.data(), std::min(static_cast<size_t>(n), buf.size() - 1));
}

std::string hex_colour(const rgb &c)
{
    std::string s;
    append_format(s, "#%02x%02x%02x", c.r, c.g, c.b);
    return s;
}

// Output goes to a terminal or a pipe that may be gone (the viewer's reader
// quit): there is nobody left to tell, so a failed write is not an error
// here; SIGPIPE ends the run.
void put(const std::string &text)
{
    (void)fputs(text.c_str(), stdout);
    (void)fflush(stdout);
}

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t resized = 0;
volatile sig_atomic_t suspend_asked = 0;
volatile sig_atomic_t continued = 0;
void on_signal(int sig) { stop_signal = sig; }
void on_winch(int /*sig*/) { resized = 1; }
void on_tstp(int /*sig*/) { suspend_asked = 1; }
void on_cont(int /*sig*/) { continued = 1; }

void handle(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

struct options {
    std::vector<const char *> words; // the tool's two words, or COMMAND and its arguments
    bool script = false;             // words are a COMMAND (after "--")
    double speed = 0;                // 0: leave the time scale alone (real time)
    double duration = 0;             // 0: until the tool is done or Ctrl-C
    std::string led;
    std::string lib;
    std::string svg;
};

[[noreturn]] void bad_option(const char *what, const char *arg)
{
    // Diagnostics on stderr: if it is closed, the status still tells.
    (void)fprintf(stderr, "led-sim: %s '%s'\n", what, arg ? arg : "");
    (void)fprintf(stderr, "Try 'led-sim --help' for more information.\n");
    exit(exit_bad_option);
}

double positive_number(const char *name, const char *text)
{
    char *end = nullptr;
    const double v = text ? strtod(text, &end) : 0;
    if (!text || end == text || *end || !(v > 0))
        bad_option(name, text);
    return v;
}

std::string own_directory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

std::string real_path(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string s = real;
    free(real);
    return s;
}

enum option_id { opt_speed = 0x100, opt_duration, opt_svg, opt_led, opt_lib };
constexpr option long_options[] = {
    {"speed", required_argument, nullptr, opt_speed},
    {"duration", required_argument, nullptr, opt_duration},
    {"svg", required_argument, nullptr, opt_svg},
    {"led", required_argument, nullptr, opt_led},
    {"lib", required_argument, nullptr, opt_lib},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Options may stand before, between or after the words. The words after a
// "--" are a COMMAND; words without one go to the tool unchanged.
options parse(int argc, char **argv)
{
    options o;
    const std::string dir = own_directory();
    o.led = real_path(dir + "/../led"); // so the tool's usage text names it plainly
    o.lib = dir + "/libledsim.so";
    const std::vector<char *> given(argv, argv + argc); // before getopt reorders argv
    opterr = 0;
    const char *last_value = nullptr;
    for (int c; (c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1;) {
        const char *opt = argv[optind - 1];
        last_value = optarg;
        switch (c) {
        case 'h':
            (void)fputs(usage_text, stdout);
            exit(0);
        case opt_speed:
            o.speed = positive_number("--speed needs a number above 0, not", optarg);
            break;
        case opt_duration:
            o.duration = positive_number("--duration needs seconds above 0, not", optarg);
            break;
        case opt_svg:
            o.svg = optarg;
            break;
        case opt_led:
            o.led = optarg;
            break;
        case opt_lib:
            o.lib = optarg;
            break;
        case ':':
            bad_option("missing value after", opt);
        default: {
            const char short_opt[] = {'-', static_cast<char>(optopt), '\0'};
            bad_option("unknown option", optopt ? short_opt : opt);
        }
        }
    }
    o.words.assign(argv + optind, argv + argc);
    // getopt leaves a "--" that ended the options just before the words.
    const char *dashes = optind > 1 ? argv[optind - 1] : nullptr;
    o.script = dashes && dashes != last_value && strcmp(dashes, "--") == 0;
    if (o.script) {
        const auto at = std::find(given.begin(), given.end(), dashes);
        const auto after = static_cast<size_t>(given.end() - at - 1);
        if (o.words.size() > after)
            bad_option("a word before '--' COMMAND:", o.words.front());
        if (o.words.empty())
            bad_option("no COMMAND after", "--");
    } else if (o.words.empty()) {
        (void)fputs(usage_text, stderr);
        exit(exit_bad_option);
    }
    return o;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

struct step {
    double time;
    chip regs;
};

// What led-sim knows about the tool's run, read from the simulator's trace.
struct run {
    bool script = false;
    double speed = 1;   // simulated seconds per real second (COMMAND form)
    double started = 0; // real time led-sim started the run
    std::string dir;
    std::string trace_path;
    std::string state_path;
    std::string bin_dir; // COMMAND form: holds the `led` link
    std::string led_exe; // the tool's binary, as /proc/PID/exe shows it
    std::optional<ledtrace::trace_follower> trace;
    int watch_fd = -1; // inotify on the directory: the trace has grown
    pid_t tool = 0;    // the process led-sim started: the tool or COMMAND
    bool tool_ended = false;
    pid_t effect = 0;             // COLOUR STATE: the detached process that writes the chip
    std::vector<pid_t> signalled; // every process led-sim stopped
    std::vector<pid_t> stopping;  // those of them not yet reaped
    int status = 0;               // COLOUR STATE: the first failure
    int command_status = 0;       // COMMAND form: COMMAND's own
    int other_failure = 0;        // COMMAND form: the first failure of another process
    int idle_polls = 0;
    chip initial{}; // what the chip file held as the run started
    chip regs{};
    double clock = 0;           // COLOUR STATE: seconds of pauses so far
    double last_step = 0;       // time of the last step
    bool unshown = false;       // writes since the last step
    double last_write = 0;      // COMMAND form: time of the latest write
    std::vector<pid_t> writers; // COMMAND form: processes with unshown writes
    std::vector<step> pending;  // steps not yet shown
    std::vector<step> history;  // every step, for the picture
};

double sim_now(const run &r) { return (now() - r.started) * r.speed; }

void add_step(run &r, double t)
{
    r.pending.push_back({t, r.regs});
    r.history.push_back({t, r.regs});
    r.unshown = false;
    r.writers.clear();
    r.last_step = t;
}

bool contains(const std::vector<pid_t> &v, pid_t p)
{
    return std::find(v.begin(), v.end(), p) != v.end();
}

// "PID write 0xRR 0xVV ok" and "PID pause USEC" are what the viewer
// follows; every other line, or one that does not parse, is passed over.
void take_event(run &r, const ledtrace::trace_event &e)
{
    if (e.kind == "write") {
        const auto reg = e.hex_arg(0);
        const auto value = e.hex_arg(1);
        if (e.args.size() != 3 || e.args[2] != "ok" || !reg || !value ||
            *reg >= static_cast<unsigned long>(board::register_count) || *value > register_max)
            return;
        r.regs[*reg] = static_cast<int>(*value);
        r.unshown = true;
        if (r.script) {
            r.last_write = sim_now(r);
            if (!contains(r.writers, e.pid))
                r.writers.push_back(e.pid);
        } else if (e.pid != r.tool && !r.effect) {
            r.effect = e.pid;
        }
    } else if (e.kind == "pause") {
        const auto usec = e.decimal_arg(0);
        if (e.args.size() != 1 || !usec)
            return;
        add_step(r, r.script ? sim_now(r) : r.clock);
        r.clock += static_cast<double>(*usec) / us_per_s;
    }
}

// A process that has ended, zombies included (another process may not
// have collected it yet).
bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
           line[paren + 2] == 'X';
}

void follow_trace(run &r)
{
    if (!r.trace)
        return;
    r.trace->poll([&](const ledtrace::trace_event &e) { take_event(r, e); });
    // A steady command ends without a pause: what it wrote is a step once
    // every process that wrote it has ended.
    if (r.script && r.unshown && std::all_of(r.writers.begin(), r.writers.end(), process_gone))
        add_step(r, r.last_write);
}

// Waits up to `ms` for the trace to grow.
void wait_trace(const run &r, int ms)
{
    if (r.watch_fd < 0) {
        poll(nullptr, 0, ms);
        return;
    }
    pollfd p{r.watch_fd, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        char buf[event_buffer];
        while (read(r.watch_fd, buf, sizeof buf) > 0) {
        }
    }
}

std::vector<pid_t> children()
{
    std::vector<pid_t> kids;
    std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t p; in >> p;)
        kids.push_back(p);
    return kids;
}

// A process of the tool: one running the led binary. A process on its
// way out has no binary any more but may still hold a child (the session
// leader, the detached effect) that is about to be handed to led-sim: it
// counts until it is a zombie.
bool is_tool(const run &r, pid_t pid)
{
    char path[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0)
        return !process_gone(pid);
    return r.led_exe == std::string(path, static_cast<size_t>(n));
}

// COMMAND form: the command has ended and has left no process of the tool.
bool command_done(run &r)
{
    if (!r.tool_ended)
        return false;
    const std::vector<pid_t> kids = children();
    if (std::any_of(kids.begin(), kids.end(), [&](pid_t p) { return is_tool(r, p); }))
        r.idle_polls = 0;
    else
        ++r.idle_polls;
    return r.idle_polls >= idle_polls_to_end;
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

void note_end(run &r, pid_t pid, int wstatus)
{
    const bool stopped_here = contains(r.signalled, pid);
    r.stopping.erase(std::remove(r.stopping.begin(), r.stopping.end(), pid), r.stopping.end());
    if (pid == r.effect)
        r.effect = -1;
    if (pid == r.tool)
        r.tool_ended = true;
    const int status = ledproc::shell_status(wstatus);
    if (!r.script) {
        if (!stopped_here && r.status == 0)
            r.status = status;
        return;
    }
    // The terminal's Ctrl-C (or a hang-up) reaches COMMAND as it reaches led-sim.
    const bool stopped_with_us =
        stop_signal && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == stop_signal;
    if (stopped_here || stopped_with_us)
        return;
    if (pid == r.tool)
        r.command_status = status;
    else if (status != 0 && !stopped_the_usual_way(wstatus) && r.other_failure == 0)
        r.other_failure = status;
}

// Collects every ended process of the tool (led-sim is their subreaper).
// Returns false once none is left.
bool reap(run &r)
{
    for (;;) {
        int st = 0;
        const pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid == 0)
            return true;
        if (pid < 0)
            return errno != ECHILD;
        // Its last trace lines are written by now: read them before its
        // pid may be reused, so that pid is never taken for the effect.
        follow_trace(r);
        note_end(r, pid, st);
    }
}

void stop(run &r, pid_t pid, int sig)
{
    kill(pid, sig);
    if (!contains(r.signalled, pid))
        r.signalled.push_back(pid);
    if (!contains(r.stopping, pid))
        r.stopping.push_back(pid);
}

struct screen;
void terminal_events(screen &s, const run &r);

// Stops the detached effect (with COMMAND: every process still running),
// by pid only, and waits until every process of the tool has ended. The
// pids are led-sim's children, so none is reused before it is reaped.
void stop_tool(run &r, screen &s)
{
    const double term_at = now();
    const double kill_at = term_at + term_grace_s;
    const double give_up = term_at + give_up_s;
    bool killed = false;
    for (;;) {
        terminal_events(s, r);
        follow_trace(r);
        if (!reap(r))
            return;
        if (r.script) {
            for (pid_t p : children())
                if (!contains(r.signalled, p))
                    stop(r, p, SIGTERM);
        } else if (r.effect > 0 && !contains(r.signalled, r.effect)) {
            stop(r, r.effect, SIGTERM);
        }
        if (!killed && now() > kill_at) {
            for (pid_t p : r.stopping)
                kill(p, SIGKILL);
            killed = true;
        }
        if (now() > give_up) {
            (void)fprintf(stderr, "led-sim: the tool's processes did not end\n");
            return;
        }
        poll(nullptr, 0, stop_poll_ms);
    }
}

std::string line_for(double t, const chip &regs)
{
    std::string line;
    append_format(line, "%.3f", t);
    for (int i = 0; i < leds; ++i)
        line += " " + hex_colour(led_colour(regs, i));
    for (int i = 0; i < leds; ++i) {
        const rgb l = led_levels(regs, i);
        append_format(line, " %d,%d,%d", l.r, l.g, l.b);
    }
    return line + "\n";
}

// --- the terminal drawing ---

// Columns a text takes: one per character of UTF-8, escapes excluded.
size_t text_width(const std::string &s)
{
    size_t w = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && !isalpha(static_cast<unsigned char>(s[i])))
                ++i;
            continue;
        }
        if ((static_cast<unsigned char>(s[i]) & utf8_tail_mask) != utf8_tail)
            ++w;
    }
    return w;
}

// Plain text cut to `width` columns (0: uncut).
std::string cut(const std::string &s, size_t width)
{
    if (width == 0)
        return s;
    size_t w = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & utf8_tail_mask) != utf8_tail && ++w > width)
            return s.substr(0, i);
    return s;
}

struct screen {
    bool tty = false;  // drawing on a colour terminal
    unsigned cols = 0; // the terminal's size; 0: not known
    unsigned rows = 0;
    size_t lines = 0;      // lines of the frame on screen now; 0: none
    bool relayout = false; // clear the old frame before drawing the next
    bool drawn = false;    // a frame was drawn: the terminal needs restoring
    bool quiet = false;    // the terminal's echo is off
    termios saved_mode{};
    bool have_last = false;
    double last_time = 0;
    chip last_regs{};
    std::string title; // "led r breathe", or COMMAND
};

void read_size(screen &s)
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        s.cols = ws.ws_col;
        s.rows = ws.ws_row;
    }
}

// A word as a shell would need it to see it as one.
std::string shell_word(const char *w)
{
    std::string s = w;
    if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+./=:,@%") == std::string::npos)
        return s;
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string title_of(const options &o)
{
    std::string t;
    if (!o.script) {
        append_format(t, "led %s %s", o.words[0], o.words.size() > 1 ? o.words[1] : "");
        return t;
    }
    for (const char *w : o.words)
        t += (t.empty() ? "" : " ") + shell_word(w);
    // A script's line ends and tabs would break the frame.
    for (char &c : t)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = ' ';
    return t;
}

std::string background(const rgb &c, const char *blank)
{
    std::string s;
    append_format(s, "\x1b[48;2;%d;%d;%dm%s\x1b[0m", c.r, c.g, c.b, blank);
    return s;
}

// The frame's lines, each without its line end; in this layout or, when
// `compact`, the small one: header, one row of blocks, the levels.
std::vector<std::string> layout(const screen &s, const run &r, double t, const chip &regs,
                                bool live, bool compact, bool levels)
{
    const size_t width = s.cols > 0 ? s.cols - 1 : 0; // never the last column
    std::string head;
    std::string more;
    if (r.script) {
        append_format(head, "t %.3f s", t);
        more = "   " + s.title;
        if (live)
            more += "   Ctrl-C stops";
    } else {
        head = s.title;
        append_format(head, "   t %.3f s", t);
        if (live && r.effect > 0)
            append_format(more, "   effect pid %d   Ctrl-C stops", static_cast<int>(r.effect));
    }
    head = cut(head, width);
    if (width > 0)
        more = width > text_width(head) ? cut(more, width - text_width(head)) : std::string();
    std::vector<std::string> out{"\x1b[1m" + head + "\x1b[0m" + more};
    std::string names;
    std::string blocks;
    std::string lv;
    for (int i = 0; i < leds; ++i) {
        const rgb c = led_colour(regs, i);
        const rgb l = led_levels(regs, i);
        const size_t before = lv.size();
        if (compact) {
            blocks += background(c, "    ") + " ";
            append_format(lv, "%d,%d,%d", l.r, l.g, l.b);
        } else {
            append_format(names, " LED%d     ", i + 1);
            blocks += "[" + background(c, "      ") + "]  ";
            append_format(lv, "r%d g%d b%d", l.r, l.g, l.b);
        }
        // At least one space after the levels, even when they fill the column.
        const size_t column = compact ? compact_levels : led_column;
        const size_t used = lv.size() - before;
        lv.append(used < column ? column - used : 1, ' ');
    }
    if (!compact) {
        out.push_back(names);
        out.push_back(blocks);
    }
    out.push_back(blocks);
    if (levels)
        out.push_back(lv);
    return out;
}

bool fits(const screen &s, const std::vector<std::string> &frame)
{
    if (s.cols == 0 || s.rows == 0)
        return true; // a terminal that does not say: as it always was
    if (frame.size() >= s.rows)
        return false;
    return std::all_of(frame.begin(), frame.end(),
                       [&](const std::string &l) { return text_width(l) < s.cols; });
}

// The largest layout that fits the terminal; none if even the smallest
// does not.
std::vector<std::string> choose_layout(const screen &s, const run &r, double t, const chip &regs,
                                       bool live)
{
    // Largest first: the full frame, compact with levels, compact blocks only.
    constexpr std::array<std::pair<bool, bool>, 3> layouts = {
        {{false, true}, {true, true}, {true, false}}};
    for (const auto &[compact, levels] : layouts) {
        std::vector<std::string> f = layout(s, r, t, regs, live, compact, levels);
        if (fits(s, f))
            return f;
    }
    return {};
}

void quiet_terminal(screen &s)
{
    if (tcgetattr(STDOUT_FILENO, &s.saved_mode) == 0) {
        termios quiet = s.saved_mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO); // typed keys would break the frame
        s.quiet = tcsetattr(STDOUT_FILENO, TCSANOW, &quiet) == 0;
    }
}

// Takes the frame off the screen (the cursor ends where it began).
std::string clear_frame(screen &s)
{
    std::string f;
    if (s.lines > 0)
        f = "\x1b[" + std::to_string(s.lines) + "A\r\x1b[J";
    s.lines = 0;
    return f;
}

void restore(screen &s)
{
    if (!s.drawn)
        return;
    put("\x1b[0m\x1b[?25h");
    if (s.quiet)
        tcsetattr(STDOUT_FILENO, TCSANOW, &s.saved_mode);
    s.drawn = false;
    s.quiet = false;
}

void draw(screen &s, const run &r, double t, const chip &regs, bool live)
{
    s.have_last = true;
    s.last_time = t;
    s.last_regs = regs;
    const std::vector<std::string> frame = choose_layout(s, r, t, regs, live);
    if (frame.empty()) { // too small for any drawing: the lines of a pipe
        std::string f = clear_frame(s);
        if (s.drawn)
            f += "\x1b[?25h";
        put(f + line_for(t, regs));
        return;
    }
    std::string f;
    if (s.relayout || (s.lines > 0 && s.lines != frame.size()))
        f = clear_frame(s);
    else if (s.lines > 0)
        f = "\x1b[" + std::to_string(s.lines) + "A";
    s.relayout = false;
    if (!s.drawn) {
        f = "\x1b[?25l" + f; // hide the cursor while drawing
        quiet_terminal(s);
    } else if (s.lines == 0) {
        f += "\x1b[?25l";
    }
    for (const std::string &line : frame)
        f += "\r\x1b[2K" + line + "\n";
    s.lines = frame.size();
    s.drawn = true;
    put(f);
}

// Shows the steps read since the last call; a drawing gets only the
// latest of them.
void show(screen &s, run &r, bool live)
{
    if (r.pending.empty())
        return;
    if (s.tty) {
        const step &last = r.pending.back();
        draw(s, r, last.time, last.regs, live);
    } else {
        for (const step &st : r.pending)
            put(line_for(st.time, st.regs));
    }
    r.pending.clear();
}

// Ctrl-Z: the terminal as led-sim found it, then stop as a job does; on
// fg (or any continue) the frame is drawn whole where the cursor is, and
// after a resize in the new size.
void terminal_events(screen &s, const run &r)
{
    if (suspend_asked) {
        suspend_asked = 0;
        const bool was_drawn = s.drawn;
        restore(s);
        (void)signal(SIGTSTP, SIG_DFL);
        kill(getpid(), SIGTSTP); // stops here until continued
        handle(SIGTSTP, on_tstp);
        continued = 1;
        s.lines = 0;
        s.drawn = false;
        if (!was_drawn)
            s.have_last = false; // nothing was on the screen: nothing to redraw
    }
    if (!s.tty)
        return;
    bool redraw = false;
    if (continued) {
        continued = 0;
        if (s.drawn) { // stopped without a word (SIGSTOP): the old frame stays up
            s.lines = 0;
        }
        read_size(s);
        redraw = true;
    }
    if (resized) {
        resized = 0;
        read_size(s);
        s.relayout = true;
        redraw = true;
    }
    if (redraw && s.have_last)
        draw(s, r, s.last_time, s.last_regs, true);
}

// --- the picture ---

std::string xml_text(const std::string &s)
{
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

constexpr int svg_pitch = 48; // pixels from one LED to the next
constexpr int svg_margin = 30;
constexpr int svg_height = 72;

// The run as an animated SVG: each LED a circle whose colour changes at
// the steps' times (discrete SMIL animation, looping over the whole run).
std::string svg_of(const run &r, double end, const std::string &title)
{
    std::vector<step> steps = r.history;
    if (steps.empty() || steps.front().time > 0)
        steps.insert(steps.begin(), {0, r.initial});
    end = std::max(end, steps.back().time);
    const int width = 2 * svg_margin + (leds - 1) * svg_pitch;
    std::string f;
    append_format(f,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\">\n",
                  width, svg_height, width, svg_height);
    f += "<title>" + xml_text(title) + "</title>\n";
    append_format(f, "<rect width=\"%d\" height=\"%d\" rx=\"8\" fill=\"#202020\"/>\n", width,
                  svg_height);
    f += "<g stroke=\"#555555\" stroke-width=\"2\">\n";
    for (int i = 0; i < leds; ++i) {
        std::vector<std::pair<double, std::string>> changes;
        for (const step &st : steps) {
            const std::string c = hex_colour(led_colour(st.regs, i));
            if (changes.empty() || changes.back().second != c)
                changes.emplace_back(st.time, c);
        }
        const bool animated = changes.size() > 1 && end > 0;
        const std::string &first = animated ? changes.front().second : changes.back().second;
        append_format(f, "<circle cx=\"%d\" cy=\"28\" r=\"16\" fill=\"%s\"",
                      svg_margin + i * svg_pitch, first.c_str());
        if (!animated) {
            f += "/>\n";
            continue;
        }
        std::string times;
        std::string values;
        for (const auto &[t, c] : changes) {
            append_format(times, "%s%.5g", times.empty() ? "" : ";", std::min(t / end, 1.0));
            values += (values.empty() ? "" : ";") + c;
        }
        std::string dur;
        append_format(dur, "%.3fs", end);
        // Long lists: past append_format's limit.
        f.append("><animate attributeName=\"fill\" dur=\"")
            .append(dur)
            .append("\" calcMode=\"discrete\" repeatCount=\"indefinite\" keyTimes=\"")
            .append(times)
            .append("\" values=\"")
            .append(values)
            .append("\"/></circle>\n");
    }
    f += "</g>\n<g fill=\"#aaaaaa\" font-family=\"sans-serif\" font-size=\"11\" "
         "text-anchor=\"middle\">\n";
    for (int i = 0; i < leds; ++i)
        append_format(f, "<text x=\"%d\" y=\"62\">LED%d</text>\n", svg_margin + i * svg_pitch,
                      i + 1);
    return f + "</g>\n</svg>\n";
}

// --- the run ---

pid_t start_tool(const options &o, const run &r)
{
    // Nothing buffered may be written twice, by both processes. If the
    // flush fails the output is gone anyway; exec drops the child's copy.
    (void)fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const char *old = getenv("LD_PRELOAD");
    const std::string preload = old && *old ? o.lib + ":" + old : o.lib;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("LEDSIM_TRACE", r.trace_path.c_str(), 1);
    setenv("LEDSIM_STATE", r.state_path.c_str(), 1);
    setenv("LEDSIM_WATCH_PID", std::to_string(getppid()).c_str(), 1);
    if (o.speed > 0) {
        std::string scale;
        append_format(scale, "%.9g", 1 / o.speed);
        setenv("LEDSIM_TIME_SCALE", scale.c_str(), 1);
        if (o.script)
            setenv("LEDSIM_SCALE_SLEEPS", "1", 1);
    }
    std::vector<char *> argv;
    if (!o.script)
        argv.push_back(const_cast<char *>(o.led.c_str()));
    for (const char *w : o.words)
        argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    if (o.script) {
        const char *path = getenv("PATH");
        const std::string search =
            r.bin_dir + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
        setenv("PATH", search.c_str(), 1);
        execvp(argv[0], argv.data());
    } else {
        execv(o.led.c_str(), argv.data());
    }
    (void)fprintf(stderr, "led-sim: can't run %s: %s\n", argv[0], strerror(errno));
    _exit(exit_cannot_run);
}

// The run's private directory: the trace, a fresh chip (every register 0)
// and, for a COMMAND, a bin directory with `led` in it.
bool prepare(run &r, const options &o)
{
    r.dir = ledproc::make_temp_dir("led-sim");
    if (r.dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        (void)fprintf(stderr, "led-sim: can't make a directory in %s: %s\n",
                      tmp && *tmp ? tmp : "/tmp", strerror(errno));
        return false;
    }
    r.trace_path = r.dir + "/trace";
    r.state_path = r.dir + "/chip";
    r.trace.emplace(r.trace_path);
    {
        std::ofstream fresh(r.state_path, std::ios::binary);
        fresh << std::string(board::register_count, '\0');
    }
    // What the board holds as the run starts, read back from the chip file
    // the tool will write: the drawing starts from the chip, not from an
    // assumption about it.
    std::ifstream chip_file(r.state_path, std::ios::binary);
    for (int &reg : r.initial) {
        char c = 0;
        if (!chip_file.get(c))
            break;
        reg = static_cast<unsigned char>(c);
    }
    r.regs = r.initial;
    r.led_exe = real_path(o.led);
    if (o.script) {
        r.bin_dir = r.dir + "/bin";
        std::string target = r.led_exe;
        if (target[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd))
                target = std::string(cwd) + "/" + target;
        }
        if (mkdir(r.bin_dir.c_str(), S_IRWXU) != 0 ||
            symlink(target.c_str(), (r.bin_dir + "/led").c_str()) != 0) {
            (void)fprintf(stderr, "led-sim: can't link led into %s: %s\n", r.bin_dir.c_str(),
                          strerror(errno));
            return false;
        }
    }
    r.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (r.watch_fd >= 0 && inotify_add_watch(r.watch_fd, r.dir.c_str(), IN_MODIFY) < 0) {
        close(r.watch_fd);
        r.watch_fd = -1;
    }
    return true;
}

void clean_up(run &r)
{
    if (r.watch_fd >= 0)
        close(r.watch_fd);
    r.trace.reset();
    unlink(r.trace_path.c_str());
    unlink(r.state_path.c_str());
    if (!r.bin_dir.empty()) {
        unlink((r.bin_dir + "/led").c_str());
        rmdir(r.bin_dir.c_str());
    }
    rmdir(r.dir.c_str());
}

bool colour_wanted()
{
    const char *term = getenv("TERM");
    return isatty(STDOUT_FILENO) && !getenv("NO_COLOR") && !(term && strcmp(term, "dumb") == 0);
}

// Writes `text` to `path` whole; false (and a message) if it cannot.
bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "we");
    const bool written = f && fputs(text.c_str(), f) >= 0;
    if ((f && fclose(f) != 0) || !written) {
        (void)fprintf(stderr, "led-sim: can't write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void set_up_signals(screen &s)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        handle(sig, on_signal);
    handle(SIGTSTP, on_tstp);
    if (s.tty) {
        read_size(s);
        handle(SIGWINCH, on_winch);
        handle(SIGCONT, on_cont);
    } else {
        // One line a step, out as soon as it is complete; should this
        // fail, put() flushes after each write all the same.
        (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    }
}

// Follows the run until it is done, then stops what is left and shows the
// last of it. Returns the run's end on its clock.
double watch(run &r, screen &s, const options &o)
{
    while (!stop_signal && (o.duration <= 0 || now() - r.started < o.duration)) {
        terminal_events(s, r);
        follow_trace(r);
        show(s, r, true);
        if (!reap(r) || (r.script && command_done(r)))
            break;
        wait_trace(r, main_poll_ms);
    }
    const double end = r.script ? sim_now(r) : 0;
    stop_tool(r, s);
    follow_trace(r);
    show(s, r, true);
    // The state the tool left (for COLOUR STATE unless it failed); a
    // terminal also loses the "Ctrl-C stops" line.
    const bool final_step = r.unshown && (r.script || r.status == 0);
    if (final_step)
        add_step(r, r.script ? r.last_write : r.clock);
    else if (s.tty && s.drawn)
        r.pending.push_back({r.last_step, r.regs});
    show(s, r, false);
    restore(s);
    return r.script ? end : r.clock;
}

int status_of(const run &r)
{
    if (r.script)
        return r.command_status != 0 ? r.command_status : r.other_failure;
    return r.status;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    // A picture that cannot be written fails before anything runs.
    if (!o.svg.empty() && !write_file(o.svg, ""))
        return exit_setup_failed;
    run r;
    r.script = o.script;
    r.speed = o.speed > 0 ? o.speed : 1;
    if (!prepare(r, o)) {
        clean_up(r);
        return exit_setup_failed;
    }

    // The detached effect is a grandchild; as subreaper led-sim inherits it
    // when its parents exit, can reap it, and its pid stays its own until then.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    screen s;
    s.tty = colour_wanted();
    s.title = title_of(o);
    set_up_signals(s);

    r.started = now();
    r.tool = start_tool(o, r);
    if (r.tool < 0) {
        (void)fprintf(stderr, "led-sim: can't fork: %s\n", strerror(errno));
        clean_up(r);
        return exit_setup_failed;
    }
    const double end = watch(r, s, o);
    const bool pictured = o.svg.empty() || write_file(o.svg, svg_of(r, end, s.title));
    clean_up(r);
    return pictured ? status_of(r) : exit_setup_failed;
}
