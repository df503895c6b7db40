/*
 * Turns the command line into one options record, or ends the process with a message and a status.
 * parse first fills in paths worked out from the program's own location, then lets getopt_long
 * walk the options, passing numbers through bounded_number and file names through file_name. What
 * getopt leaves over becomes the words, and a "--" before them decides whether they are a COMMAND.
 * parse relies on getopt's global optind and never resets it, so it suits one call per process.
 * honoured_setting stands apart: it only looks a name up in a fixed list.
 */
#include "options.h"

#include "run_dir.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace led_sim {

namespace {

// Bounds of the two numbers: a time scale the simulator can sleep by, and
// a run shorter than a month.
constexpr double speed_min = 0.001;
constexpr double speed_max = 1e6;
// In seconds: 1e6 is about 11.6 days.
constexpr double duration_max = 1e6;
// The run's processes: led-sim's own in the sandbox (bubblewrap twice, the
// supervisor) and a few of the tool's at the least.
constexpr long processes_default = 512;
constexpr long processes_min = 8;
constexpr long processes_max = 65536;

// Goes to stdout for --help and to stderr when no words are given. The limits and the default in
// it are typed by hand, so a change to the constants above must be repeated here.
const char *const usage_text =
    "Usage: led-sim [OPTION...] COLOUR STATE\n"
    "       led-sim [OPTION...] -- COMMAND [ARG...]\n"
    "Runs led on a simulated board and shows its six LEDs: one command\n"
    "(COLOUR STATE, the words led takes), or a whole COMMAND or script with\n"
    "that led first on PATH, every process of it on the same board.\n"
    "\n"
    "  --speed=N           N times as fast (0.001 to 1000000): the tool's\n"
    "                      pauses, the command's sleeps\n"
    "  --duration=SECONDS  stop after SECONDS of real time (up to 1000000)\n"
    "  --svg=FILE          also write the run to FILE as an animated SVG picture\n"
    "  --trace=FILE        keep the simulated bus's trace of the run in FILE\n"
    "  --led=PATH          the led binary to run (default: the one installed or\n"
    "                      built beside led-sim)\n"
    "  --lib=PATH          the simulated adapter (default: the one installed or\n"
    "                      built with led-sim)\n"
    "  --processes=N       at most N processes and threads in the run (8 to 65536,\n"
    "                      default 512): a run that reaches it fails\n"
    "  --share-network     keep the machine's network in the sandbox. RISK: the\n"
    "                      run then reaches every network service of the machine\n"
    "                      (abstract sockets too) and beyond\n"
    "  --writable=DIR      let the run write DIR (and what is below it). RISK: what\n"
    "                      it writes there stays, and runs later if DIR holds\n"
    "                      what the machine runs\n"
    "  --unsealed          run without the sandbox: for a COMMAND where the kernel\n"
    "                      refuses it. RISK: the COMMAND then reaches the real I2C\n"
    "                      bus and every process of the machine (pkill -x led stops\n"
    "                      every effect on it)\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Every process of a run is sealed in a sandbox (bubblewrap): no real I2C node,\n"
    "no process outside the run, no network, the machine's files read-only, a\n"
    "private /tmp, /var/tmp, /run and /dev/shm. Where bubblewrap is missing or the\n"
    "system refuses its namespaces, COLOUR STATE runs without it, saying so in one\n"
    "line, and a COMMAND only with --unsealed.\n"
    "On a terminal the LEDs are drawn in colour; with NO_COLOR (not empty) or\n"
    "TERM=dumb, or into a pipe, each step is one line: time, six #rrggbb colours,\n"
    "six red,green,blue levels. Ctrl-C stops the run.\n"
    "\n"
    "Exit status:\n"
    "  0      the run ended well, or at --duration; COLOUR STATE with an endless\n"
    "         effect also when a signal of the 128+N line ends it (Ctrl-C, SIGTERM,\n"
    "         SIGHUP...) or the reader of its output goes away (SIGPIPE: | head),\n"
    "         which is how such a run ends\n"
    "  1      the run could not be set up or sealed, the simulator did not load\n"
    "         into led, the trace or the picture could not be written, a process\n"
    "         could not be stopped, or the run reached --processes\n"
    "  2      a bad option, or no words\n"
    "  3      led does not know COLOUR STATE: it printed its usage and lit nothing\n"
    "  127    led or COMMAND could not be started\n"
    "  128+N  signal N (SIGINT, SIGTERM, SIGQUIT, any other that would end\n"
    "         led-sim) ended the run before led or COMMAND had finished\n"
    "  other  the status of led or COMMAND, or of a process of led that failed\n";

// Fault settings a user may want to preview a script against (led-sim(1),
// ENVIRONMENT). The rest are led-sim's own to set, or its tests'.
constexpr const char *honoured_settings[] = {"LEDSIM_FAIL_WRITE", "LEDSIM_MAX_PAUSES",
                                             "LEDSIM_NODE_DASH", "LEDSIM_FUNCS", "LEDSIM_FAIL"};

// Callers count on this not returning: bounded_number would otherwise hand back a rejected value,
// and the ':' case in parse, which has no break, would run on into default.
[[noreturn]] void bad_option(const std::string &what, const char *arg)
{
    // Diagnostics on stderr: if it is closed, the status still tells.
    (void)fprintf(stderr, "led-sim: %s '%s'\n", what.c_str(), arg ? arg : "");
    (void)fprintf(stderr, "Try 'led-sim --help' for more information.\n");
    exit(exit_bad_option);
}

// Takes whatever strtod takes, so "1e3" is 1000, but the whole text must be used up: "10s" fails
// because end stops at the "s". Zero is refused even when low is 0, which makes a low of 0 an
// exclusive bound.
double bounded_number(const char *what, double low, double high, const char *text)
{
    char *end = nullptr;
    const double v = text ? strtod(text, &end) : 0;
    // Not a number (nan) fails the first comparison, infinity the last.
    if (!text || end == text || *end || !(v > 0) || v < low || v > high) {
        // The message carries the range. %.10g keeps the upper limit readable, as 1000000 where
        // plain %g would print 1e+06; --speed=0 gives "--speed needs a number from 0.001 to
        // 1000000, not '0'".
        constexpr size_t range_max = 64;
        char range[range_max];
        if (low > 0)
            (void)snprintf(range, sizeof range, "from %.10g to %.10g", low, high);
        else
            (void)snprintf(range, sizeof range, "above 0, up to %.10g", high);
        bad_option(std::string(what) + " " + range + ", not", text);
    }
    return v;
}

std::string own_directory()
{
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string exe(path, static_cast<size_t>(n));
    // Cuts at the last slash and drops it: /usr/bin/led-sim gives /usr/bin. For a program in the
    // root directory the result is empty, which still works because callers append "/" and a name.
    return exe.substr(0, exe.rfind('/'));
}

// The build tree has led one directory up and the library and the
// supervisor beside led-sim; an installation has led beside it and the
// library and the supervisor in their own directory.
void default_paths(options &o)
{
    const std::string dir = own_directory();
    // Both files must be there to count as a build tree; one alone selects the installed layout,
    // whose paths are not tested here.
    if (access((dir + "/../led").c_str(), X_OK) == 0 &&
        access((dir + "/libledsim.so").c_str(), R_OK) == 0) {
        o.led = dir + "/../led";
        o.lib = dir + "/libledsim.so";
        o.supervisor = dir + "/led-sim-supervise";
    } else {
        o.led = dir + "/led";
        o.lib = dir + "/" LED_SIM_INSTALLED_LIBRARY;
        o.supervisor = dir + "/" LED_SIM_INSTALLED_SUPERVISOR;
    }
}

// Starts above the range of a char, so no value can collide with 'h' or with the ':' and '?' that
// getopt_long returns itself.
enum option_id {
    opt_speed = 0x100,
    opt_duration,
    opt_svg,
    opt_trace,
    opt_led,
    opt_lib,
    opt_unsealed,
    opt_version,
    opt_processes,
    opt_share_network,
    opt_writable
};
// With a null flag field getopt_long returns the last column, which parse switches on. The
// all-zero row ends the table and must stay last. Unambiguous prefixes are accepted too, so
// --dur=5 works, and a new name can make an existing abbreviation ambiguous.
constexpr option long_options[] = {
    {"speed", required_argument, nullptr, opt_speed},
    {"duration", required_argument, nullptr, opt_duration},
    {"svg", required_argument, nullptr, opt_svg},
    {"trace", required_argument, nullptr, opt_trace},
    {"led", required_argument, nullptr, opt_led},
    {"lib", required_argument, nullptr, opt_lib},
    {"unsealed", no_argument, nullptr, opt_unsealed},
    {"processes", required_argument, nullptr, opt_processes},
    {"share-network", no_argument, nullptr, opt_share_network},
    {"writable", required_argument, nullptr, opt_writable},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// A file name, never empty.
std::string file_name(const char *option, const char *text)
{
    // "--svg=" arrives here as an empty text. For --writable an empty name would later read as the
    // option not being given.
    if (!*text)
        bad_option(std::string(option) + " needs a file name, not", text);
    return text;
}

} // namespace

bool honoured_setting(const std::string &name)
{
    // Compares text, not pointers, because name is a std::string. The whole name must match.
    return std::ranges::find(honoured_settings, name) != std::end(honoured_settings);
}

// Options may stand before, between or after the words. The words after a
// "--" are a COMMAND; words without one go to the tool unchanged.
options parse(int argc, char **argv)
{
    options o;
    o.processes = processes_default;
    // Must come before the loop, so that --led and --lib replace these defaults.
    default_paths(o);
    const std::vector<char *> given(argv, argv + argc); // before getopt reorders argv
    // Silences getopt's own messages; bad_option reports instead.
    opterr = 0;
    const char *last_value = nullptr;
    // The leading ':' makes a missing value return ':' rather than the '?' of an unknown option.
    // GNU getopt moves words behind the options as it goes, so at the end they lie together from
    // optind on.
    for (int c; (c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1;) {
        // For messages: with a missing value getopt has already stepped past the option, so
        // "led-sim --svg" names '--svg'.
        const char *opt = argv[optind - 1];
        // Overwritten at each option, and null after one without a value, so it ends up describing
        // the last option alone.
        last_value = optarg;
        switch (c) {
        // Acts at once, in command line order: "--speed=0 --help" fails on the speed, "--help
        // --speed=0" prints the help.
        case 'h':
            (void)fputs(usage_text, stdout);
            exit(0);
        case opt_version:
            (void)printf("led-sim %s\n", LED_VERSION);
            exit(0);
        case opt_speed:
            o.speed = bounded_number("--speed needs a number", speed_min, speed_max, optarg);
            break;
        case opt_duration:
            o.duration = bounded_number("--duration needs seconds", 0, duration_max, optarg);
            break;
        case opt_svg:
            o.svg = file_name("--svg", optarg);
            break;
        case opt_trace:
            o.trace = file_name("--trace", optarg);
            break;
        case opt_unsealed:
            o.unsealed = true;
            break;
        case opt_processes:
            o.processes = static_cast<long>(bounded_number("--processes needs a whole number",
                                                           processes_min, processes_max, optarg));
            // The cast drops any fraction, so 100.5 becomes 100 and no longer equals the text's
            // value. The range was checked first, so the cast cannot overflow.
            if (static_cast<double>(o.processes) != strtod(optarg, nullptr))
                bad_option("--processes needs a whole number from 8 to 65536, not", optarg);
            break;
        case opt_share_network:
            o.share_network = true;
            break;
        case opt_writable:
            o.writable = file_name("--writable", optarg);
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
    // Compares pointers to tell an ending "--" from one taken as a value: in "--svg -- green on"
    // the "--" is the picture's name, and green on stay plain words.
    o.command_form = dashes && dashes != last_value && strcmp(dashes, "--") == 0;
    if (o.command_form) {
        // Searches the original order by pointer, so a further "--" among COMMAND's arguments is
        // not mistaken for this one.
        const auto at = std::find(given.begin(), given.end(), dashes);
        const auto after = static_cast<size_t>(given.end() - at - 1);
        // "green -- on" leaves two words but only one stood after the dashes, so green came before
        // them; reordering keeps the words' order, which puts it in front.
        if (o.words.size() > after)
            bad_option("a word before '--' COMMAND:", o.words.front().c_str());
        if (o.words.empty())
            bad_option("no COMMAND after", "--");
    } else if (o.words.empty()) {
        (void)fputs(usage_text, stderr);
        exit(exit_bad_option);
    }
    // Absolute before any child starts: the tool's effects, and a COMMAND,
    // may change directory.
    o.led = absolute(o.led);
    o.lib = absolute(o.lib);
    if (!o.writable.empty()) {
        o.writable = absolute(o.writable);
        struct stat st {};
        // Runs after the loop, so only the last --writable given is checked. stat follows links,
        // so a link to a directory passes.
        if (stat(o.writable.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            bad_option("--writable needs a directory, not", o.writable.c_str());
    }
    return o;
}

} // namespace led_sim
