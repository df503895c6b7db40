// led-sim: the demo board. Runs the real led binary with two words on the
// simulated adapter, follows the chip's registers as the tool and its
// detached effect write them, and shows the six RGB LEDs.
//
//   led-sim COLOUR STATE [--speed N] [--duration SECONDS] [--led PATH] [--lib PATH]
//
// The chip model (what the simulated board makes of its registers):
//   0x00        mode: 0x00 is normal operation, any other value shuts the
//               chip down and every LED is dark.
//   0x01        output enable: bit n (0..5) lets LED n+1 light, 0x3F all six.
//               An LED whose bit is clear is dark whatever its levels.
//   0x02..0x13  channel levels, six triples in register order:
//               LED1 0x02 g 0x03 b 0x04 r   LED4 0x0B r 0x0C b 0x0D g
//               LED2 0x05 g 0x06 b 0x07 r   LED5 0x0E r 0x0F b 0x10 g
//               LED3 0x08 g 0x09 b 0x0A r   LED6 0x11 r 0x12 b 0x13 g
//   A channel shines at level/9 of full brightness, linearly; levels above
//   9 are as bright as 9 (8 is 0xe3 of 0xff). The chip starts with every
//   register 0: running, but all outputs disabled.
//
// Each time the tool pauses, the LEDs hold what it has written so far: that
// is one step (for the tool's effects, one group of six writes to one
// colour). When the tool's last process has ended, or has been stopped, the
// state it left is a final step if it wrote since the previous one. Step
// times are on the tool's own clock, the sum of the pauses it asked for
// before the step, so they do not depend on --speed.
//
// On a terminal the LEDs are drawn in 24-bit colour and redrawn at each
// step until the effect ends, Ctrl-C or --duration. Otherwise each step is
// one line: the time in seconds, the six LEDs as #rrggbb, and their levels
// as red,green,blue:
//   0.300 #1c0000 #1c0000 #1c0000 #1c0000 #1c0000 #1c0000 1,0,0 1,0,0 ...
//
// Exit status: the first failure status of the tool's processes (the
// tool's own for a steady command or a usage or error case), 128 + signal
// for a process ended by a signal that led-sim did not send, otherwise 0;
// 2 for a bad led-sim option, 127 when the tool cannot be started.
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
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int registers = 0x14;
constexpr unsigned long register_max = 0xff; // the chip's registers are bytes
constexpr int full_level = 9;
constexpr int full_brightness = 0xff;
constexpr int leds = 6;

constexpr int exit_bad_option = 2;
constexpr int exit_cannot_run = 127;
constexpr int shell_signal_base = 128; // status of a process ended by a signal

constexpr double ns_per_s = 1e9;
constexpr double us_per_s = 1e6;
constexpr int main_poll_ms = 10;
constexpr int stop_poll_ms = 5;
constexpr double term_grace_s = 3; // SIGKILL this long after SIGTERM
constexpr double give_up_s = 5;    // stop waiting this long after SIGTERM

constexpr size_t trace_read_size = 8192;
constexpr size_t text_max = 256; // one output line or piece of the drawing
constexpr int decimal = 10;
constexpr int hexadecimal = 16;
constexpr size_t led_column = 10; // terminal columns per LED

// Register numbers of one LED's three channels.
struct led_channels {
    int red;
    int green;
    int blue;
};
constexpr led_channels led_map[leds] = {
    {0x04, 0x02, 0x03}, {0x07, 0x05, 0x06}, {0x0A, 0x08, 0x09},
    {0x0B, 0x0D, 0x0C}, {0x0E, 0x10, 0x0F}, {0x11, 0x13, 0x12},
};

struct rgb {
    int r, g, b;
};

using chip = std::array<int, registers>;

int brightness(int level)
{
    return (std::min(level, full_level) * full_brightness + full_level / 2) / full_level;
}

rgb led_colour(const chip &regs, int led)
{
    if (regs[0x00] != 0 || !(regs[0x01] >> led & 1))
        return {0, 0, 0};
    const led_channels &c = led_map[led];
    return {brightness(regs[c.red]), brightness(regs[c.green]), brightness(regs[c.blue])};
}

rgb led_levels(const chip &regs, int led)
{
    const led_channels &c = led_map[led];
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

// Output goes to a terminal or a pipe that may be gone (the viewer's reader
// quit): there is nobody left to tell, so a failed write is not an error
// here; SIGPIPE ends the run.
void put(const std::string &text)
{
    (void)fputs(text.c_str(), stdout);
    (void)fflush(stdout);
}

volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

struct options {
    std::vector<const char *> words;
    double speed = 0;    // 0: leave the time scale alone (real time)
    double duration = 0; // 0: until the effect ends or Ctrl-C
    std::string led;
    std::string lib;
};

[[noreturn]] void bad_option(const char *what, const char *arg)
{
    // Diagnostics on stderr: if it is closed, the status still tells.
    (void)fprintf(stderr, "led-sim: %s '%s'\n", what, arg ? arg : "");
    (void)fprintf(stderr, "usage: led-sim COLOUR STATE [--speed N] [--duration SECONDS] "
                          "[--led PATH] [--lib PATH]\n");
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

// Words that are not led-sim's own options go to the tool unchanged.
options parse(int argc, char **argv)
{
    options o;
    const std::string dir = own_directory();
    o.led = dir + "/../led";
    if (char *real = realpath(o.led.c_str(), nullptr)) {
        o.led = real; // so the tool's usage text names it plainly
        free(real);
    }
    o.lib = dir + "/libledsim.so";
    bool words_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (words_only || a.compare(0, 2, "--") != 0 || a.size() < 3) {
            o.words.push_back(argv[i]);
            continue;
        }
        if (a == "--") {
            words_only = true;
            continue;
        }
        if (a == "--speed")
            o.speed = positive_number("--speed needs a number above 0, not", value);
        else if (a == "--duration")
            o.duration = positive_number("--duration needs seconds above 0, not", value);
        else if ((a == "--led" || a == "--lib") && !value)
            bad_option("missing path after", argv[i]);
        else if (a == "--led")
            o.led = value;
        else if (a == "--lib")
            o.lib = value;
        else
            bad_option("unknown option", argv[i]);
        ++i;
    }
    return o;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

// What led-sim knows about the tool's run, read from the simulator's trace.
struct run {
    std::string trace_path;
    std::string state_path;
    int trace_fd = -1;
    std::string partial; // a trace line not yet complete
    pid_t tool = 0;      // the process led-sim started
    pid_t effect = 0;    // the detached process that writes the chip
    bool effect_signalled = false;
    int status = 0;
    chip regs{};
    double clock = 0;          // seconds of pauses so far
    double last_step = 0;      // time of the last step
    bool unshown = false;      // writes since the last step
    std::vector<double> steps; // times of steps not yet shown
    std::vector<chip> step_regs;
};

// Trace fields are separated by spaces. Each reader below skips to the
// next field, takes it only if the whole field is what it wants, and then
// moves p past it.
const char *field_start(const char *p)
{
    while (*p == ' ')
        ++p;
    return p;
}

bool field_ends(const char *p) { return *p == ' ' || *p == '\0'; }

bool word_field(const char *&p, const char *word)
{
    const char *f = field_start(p);
    const size_t n = strlen(word);
    if (strncmp(f, word, n) != 0 || !field_ends(f + n))
        return false;
    p = f + n;
    return true;
}

// A decimal number, or with hexadecimal a 0x-prefixed one, at most max.
bool number_field(const char *&p, int base, unsigned long max, unsigned long &value)
{
    const char *f = field_start(p);
    const bool hex = base == hexadecimal;
    if (hex && (f[0] != '0' || f[1] != 'x'))
        return false;
    const char *digits = hex ? f + 2 : f;
    // strtoul would also take spaces or a sign, and the prefix alone as 0.
    const auto first = static_cast<unsigned char>(*digits);
    if (hex ? !isxdigit(first) : !isdigit(first))
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(f, &end, base); // one 0x only: "0x0x5" ends at "x5"
    if (errno == ERANGE || !field_ends(end) || v > max)
        return false;
    p = end;
    value = v;
    return true;
}

bool line_ends(const char *p) { return *field_start(p) == '\0'; }

// "PID write 0xRR 0xVV RESULT" and "PID pause USEC" are what the viewer
// follows; every other line, or one that does not parse, is passed over.
void take_line(run &r, const char *line)
{
    const char *p = line;
    unsigned long pid = 0;
    if (!number_field(p, decimal, INT_MAX, pid))
        return;
    if (word_field(p, "write")) {
        unsigned long reg = 0;
        unsigned long value = 0;
        if (!number_field(p, hexadecimal, ULONG_MAX, reg) ||
            !number_field(p, hexadecimal, register_max, value) || !word_field(p, "ok") ||
            !line_ends(p) || reg >= registers)
            return;
        r.regs[reg] = static_cast<int>(value);
        r.unshown = true;
        if (static_cast<pid_t>(pid) != r.tool && !r.effect)
            r.effect = static_cast<pid_t>(pid);
    } else if (word_field(p, "pause")) {
        unsigned long usec = 0;
        if (!number_field(p, decimal, ULONG_MAX, usec) || !line_ends(p))
            return;
        r.steps.push_back(r.clock);
        r.step_regs.push_back(r.regs);
        r.unshown = false;
        r.last_step = r.clock;
        r.clock += static_cast<double>(usec) / us_per_s;
    }
}

void follow_trace(run &r)
{
    if (r.trace_fd < 0)
        r.trace_fd = open(r.trace_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.trace_fd < 0)
        return;
    char buf[trace_read_size];
    ssize_t n;
    while ((n = read(r.trace_fd, buf, sizeof buf)) > 0) {
        r.partial.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = r.partial.find('\n', start)) != std::string::npos;
             start = end + 1) {
            r.partial[end] = '\0';
            take_line(r, r.partial.c_str() + start);
        }
        r.partial.erase(0, start);
    }
}

int shell_status(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : shell_signal_base + WTERMSIG(wstatus);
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
        const bool stopped_here = pid == r.effect && r.effect_signalled;
        if (pid == r.effect)
            r.effect = -1;
        if (!stopped_here && r.status == 0)
            r.status = shell_status(st);
    }
}

// Stops the detached effect, by its pid only, and waits until every
// process of the tool has ended.
void stop_tool(run &r)
{
    const double term_at = now();
    const double kill_at = term_at + term_grace_s;
    const double give_up = term_at + give_up_s;
    bool killed = false;
    for (;;) {
        follow_trace(r);
        if (!reap(r))
            return;
        if (r.effect > 0 && !r.effect_signalled) {
            kill(r.effect, SIGTERM);
            r.effect_signalled = true;
        }
        if (r.effect > 0 && !killed && now() > kill_at) {
            kill(r.effect, SIGKILL);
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
    for (int i = 0; i < leds; ++i) {
        const rgb c = led_colour(regs, i);
        append_format(line, " #%02x%02x%02x", c.r, c.g, c.b);
    }
    for (int i = 0; i < leds; ++i) {
        const rgb l = led_levels(regs, i);
        append_format(line, " %d,%d,%d", l.r, l.g, l.b);
    }
    return line + "\n";
}

// The terminal drawing: a header, the LED names, two rows of blocks, the
// levels. Each LED is 10 columns wide.
constexpr int frame_lines = 5;

struct screen {
    bool tty = false;
    bool drawn = false;
    bool saved = false;
    termios saved_mode{};
};

void draw(screen &s, const run &r, const options &o, double t, const chip &regs, bool live)
{
    std::string f;
    if (s.drawn)
        f += "\x1b[" + std::to_string(frame_lines) + "A";
    f += "\r\x1b[2K\x1b[1m";
    append_format(f, "led %s %s   t %.3f s", !o.words.empty() ? o.words[0] : "",
                  o.words.size() > 1 ? o.words[1] : "", t);
    f += "\x1b[0m";
    if (live && r.effect > 0)
        append_format(f, "   effect pid %d   Ctrl-C stops", static_cast<int>(r.effect));
    f += "\n\r\x1b[2K";
    for (int i = 0; i < leds; ++i)
        append_format(f, " LED%d     ", i + 1);
    for (int row = 0; row < 2; ++row) {
        f += "\n\r\x1b[2K";
        for (int i = 0; i < leds; ++i) {
            const rgb c = led_colour(regs, i);
            append_format(f, "[\x1b[48;2;%d;%d;%dm      \x1b[0m]  ", c.r, c.g, c.b);
        }
    }
    f += "\n\r\x1b[2K";
    for (int i = 0; i < leds; ++i) {
        const rgb l = led_levels(regs, i);
        const size_t before = f.size();
        append_format(f, "r%d g%d b%d", l.r, l.g, l.b);
        // At least one space after the levels, even when they fill the column.
        const size_t width = f.size() - before;
        f.append(width < led_column ? led_column - width : 1, ' ');
    }
    f += "\n";
    if (!s.drawn) {
        f = "\x1b[?25l" + f; // hide the cursor while drawing
        if (tcgetattr(STDOUT_FILENO, &s.saved_mode) == 0) {
            termios quiet = s.saved_mode;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO); // typed keys would break the frame
            s.saved = tcsetattr(STDOUT_FILENO, TCSANOW, &quiet) == 0;
        }
    }
    s.drawn = true;
    put(f);
}

void restore(screen &s)
{
    if (!s.drawn)
        return;
    put("\x1b[0m\x1b[?25h");
    if (s.saved)
        tcsetattr(STDOUT_FILENO, TCSANOW, &s.saved_mode);
}

// Shows the steps read since the last call; a terminal gets only the
// latest of them.
void show(screen &s, run &r, const options &o, bool live)
{
    if (r.steps.empty())
        return;
    if (s.tty)
        draw(s, r, o, r.steps.back(), r.step_regs.back(), live);
    else
        for (size_t i = 0; i < r.steps.size(); ++i)
            put(line_for(r.steps[i], r.step_regs[i]));
    r.steps.clear();
    r.step_regs.clear();
}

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
    }
    std::vector<char *> argv{const_cast<char *>(o.led.c_str())};
    for (const char *w : o.words)
        argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    execv(o.led.c_str(), argv.data());
    (void)fprintf(stderr, "led-sim: can't run %s: %s\n", o.led.c_str(), strerror(errno));
    _exit(exit_cannot_run);
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);

    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/led-sim.XXXXXX";
    if (!mkdtemp(dir.data())) {
        (void)fprintf(stderr, "led-sim: can't make a directory in %s: %s\n", tmp ? tmp : "/tmp",
                      strerror(errno));
        return 1;
    }
    run r;
    r.trace_path = dir + "/trace";
    r.state_path = dir + "/chip";

    // The detached effect is a grandchild; as subreaper led-sim inherits it
    // when its parents exit, can reap it, and its pid stays its own until then.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(sig, &sa, nullptr);

    screen s;
    s.tty = isatty(STDOUT_FILENO);
    if (!s.tty)
        // One line a step, out as soon as it is complete; should this
        // fail, put() flushes after each write all the same.
        (void)setvbuf(stdout, nullptr, _IOLBF, 0);

    const double started = now();
    r.tool = start_tool(o, r);
    if (r.tool < 0) {
        (void)fprintf(stderr, "led-sim: can't fork: %s\n", strerror(errno));
        return 1;
    }
    while (!stop_signal && (o.duration <= 0 || now() - started < o.duration)) {
        follow_trace(r);
        show(s, r, o, true);
        if (!reap(r))
            break;
        poll(nullptr, 0, main_poll_ms);
    }
    stop_tool(r);
    follow_trace(r);
    show(s, r, o, true);
    // The state the tool left, unless it failed; a terminal also loses the
    // "Ctrl-C stops" line.
    const bool final_step = r.unshown && r.status == 0;
    if (final_step || s.drawn) {
        r.steps.push_back(final_step ? r.clock : r.last_step);
        r.step_regs.push_back(r.regs);
    }
    show(s, r, o, false);
    restore(s);

    if (r.trace_fd >= 0)
        close(r.trace_fd);
    unlink(r.trace_path.c_str());
    unlink(r.state_path.c_str());
    rmdir(dir.c_str());
    return r.status;
}
