// What led-sim promises a board developer who runs it on a machine that
// may have a real bus: it never runs the tool without the simulator under
// it, signals only its own processes and leaves none behind, exits with a
// status that tells a cut-short run from a finished one, takes only
// bounded numbers, keeps an old picture until a run has succeeded, and
// does not grow with the length of a run.
#include "led_sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace led_sim_test;

const std::string green_line = "0.000" + six("#00e300") + six("0,8,0") + "\n";

std::string file_text(const fs::path &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// led-sim's private directory in the run's TMPDIR, while it exists.
std::optional<fs::path> private_dir(const scratch &s, const fs::path &tmpdir = {})
{
    for (const auto &e : fs::directory_iterator(tmpdir.empty() ? s.dir : tmpdir))
        if (e.path().filename().string().rfind("led-sim.", 0) == 0)
            return e.path();
    return std::nullopt;
}

// Waits until led-sim's own trace shows `count` lines of `kind`.
bool private_trace_shows(const scratch &s, const char *kind, size_t count = 1)
{
    return eventually([&] {
        const auto dir = private_dir(s);
        if (!dir)
            return false;
        size_t n = 0;
        for (const auto &e : ledtrace::read_all((*dir / "trace").string()))
            n += e.kind == kind;
        return n >= count;
    });
}

// A copy of the build's led, simulator and led-sim, laid out as the build
// tree has them, under `root`.
fs::path copy_build(const fs::path &root)
{
    const fs::path tree = root / "build";
    fs::create_directories(tree / "sim");
    const auto copy = [](const fs::path &from, const fs::path &to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    copy(LED_BINARY, tree / "led");
    copy(LEDSIM_LIBRARY, tree / "sim" / "libledsim.so");
    copy(LED_SIM_BINARY, tree / "sim" / "led-sim");
    return tree / "sim" / "led-sim";
}

// --- never the real bus ---

// Where the build tree and TMPDIR are: LD_PRELOAD splits its list at a
// space, so a library path with one must reach the tool another way.
struct place_case {
    const char *name;
    const char *build_dir;
    const char *tmpdir; // "" for the run's own
    int status;
    bool runs;
};

const place_case place_cases[] = {
    {"space_in_the_library_path", "with space", "", 0, true},
    {"space_in_tmpdir", "plain", "tmp dir", 0, true},
    {"space_in_both", "with space", "tmp dir", 1, false},
    {"colon_in_the_library_path", "with:colon", "", 0, true},
};

void PrintTo(const place_case &c, std::ostream *os) { *os << c.name; }

class never_the_real_bus : public ::testing::TestWithParam<place_case> {};

TEST_P(never_the_real_bus, the_simulator_reaches_the_tool_wherever_the_build_is_or_nothing_runs)
{
    const place_case &c = GetParam();
    scratch s;
    const fs::path led_sim = copy_build(s.dir / c.build_dir);
    if (*c.tmpdir) {
        fs::create_directory(s.dir / c.tmpdir);
        s.sim.set("TMPDIR", (s.dir / c.tmpdir).string());
    }
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"g", "on"}, {"--", "sh", "-c", "cd /; led g on"}}) {
        const led_test::result r = s.sim.run_program(led_sim, words);
        EXPECT_EQ(r.status, c.status) << words[0] << ": " << r.out << r.err;
        if (c.runs) {
            EXPECT_EQ(parse_lines(r.out).size(), 1U) << r.out;
            EXPECT_EQ(r.out.substr(5), green_line.substr(5)) << words[0];
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "") << "the tool ran";
            EXPECT_NE(r.err.find("LD_PRELOAD"), std::string::npos) << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(places, never_the_real_bus, ::testing::ValuesIn(place_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(never_the_real_bus, a_relative_library_still_reaches_a_command_that_changes_directory)
{
    scratch s;
    const fs::path lib = fs::canonical(LEDSIM_LIBRARY);
    const led_test::result r = s.sim.run_program(
        "/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --lib=\"$2\" -- sh -c 'cd /; led g on'",
                    lib.parent_path().string(), LED_SIM_BINARY, lib.filename().string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(5), green_line.substr(5)) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(never_the_real_bus, a_tool_the_simulator_does_not_load_into_is_never_run)
{
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"g", "on"}, {"--", "sh", "-c", "led g on"}}) {
        std::vector<std::string> args{"--lib=/nonexistent/libledsim.so"};
        args.insert(args.end(), words.begin(), words.end());
        const led_test::result r = run_led_sim(args);
        EXPECT_EQ(r.status, 1) << words[0] << ": " << r.out;
        EXPECT_EQ(r.out, "") << "the tool ran without the simulator";
        EXPECT_NE(r.err.find("did not load into"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was run"), std::string::npos) << r.err;
    }
}

// A relative TMPDIR: the effect works from "/", a COMMAND may go anywhere.
struct relative_tmpdir_case {
    const char *name;
    std::vector<std::string> args;
    size_t lines_at_least;
};

const relative_tmpdir_case relative_tmpdir_cases[] = {
    {"an_effect", {"--duration", "1", "--speed", "10", "g", "breathe"}, 3},
    {"a_command_that_changes_directory", {"--", "sh", "-c", "cd /; led g on"}, 1},
};

void PrintTo(const relative_tmpdir_case &c, std::ostream *os) { *os << c.name; }

class relative_tmpdir : public ::testing::TestWithParam<relative_tmpdir_case> {};

TEST_P(relative_tmpdir, is_made_absolute_for_every_process_of_the_run)
{
    const relative_tmpdir_case &c = GetParam();
    scratch s;
    std::vector<std::string> args{"-c", "cd \"$0\" && TMPDIR=. exec \"$@\"", s.dir.string(),
                                  LED_SIM_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const led_test::result r = s.sim.run_program("/bin/sh", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), c.lines_at_least) << r.out;
    EXPECT_EQ(steps.back().colours[0].substr(0, 3), "#00") << r.out;
    EXPECT_FALSE(private_dir(s)) << "the private directory is removed";
}

INSTANTIATE_TEST_SUITE_P(cases, relative_tmpdir, ::testing::ValuesIn(relative_tmpdir_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- only its own processes, all of them ---

TEST(own_processes, a_pid_in_the_trace_that_is_not_of_the_run_gets_no_signal)
{
    // A process of the test's, and a tool whose first trace line names it
    // as the writer (as a stray line in a trace would).
    const pid_t bystander = fork();
    if (bystander == 0)
        for (;;)
            pause();
    scratch s;
    const fs::path tool = s.dir / "tool";
    std::ofstream(tool) << "#!/bin/sh\n"
                        << "[ $# -gt 0 ] && echo '" << bystander
                        << " write 0x01 0x3f ok' >> \"$LEDSIM_TRACE\"\n"
                        << "exec '" << LED_BINARY << "' \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    const led_test::result r =
        s.run({"--led", tool.string(), "--duration", "1", "--speed", "10", "r", "breathe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(parse_lines(r.out).size(), 3U) << r.out;
    int st = 0;
    EXPECT_EQ(waitpid(bystander, &st, WNOHANG), 0) << "the bystander was ended";
    kill(bystander, SIGKILL);
    waitpid(bystander, &st, 0);
}

TEST(own_processes, one_that_ignores_sigterm_is_killed_with_what_it_leaves_and_reaped)
{
    scratch s;
    s.sim.time_limit(15s);
    const fs::path pid_file = s.dir / "sleep.pid";
    const led_test::result r =
        s.run({"--duration", "1", "--", "bash", "-c",
               "exec >/dev/null 2>&1; trap '' TERM; sleep 101.5 & echo $! > '" + pid_file.string() +
                   "'; wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "everything was stopped";
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    ASSERT_GT(sleeper, 0);
    // One that led-sim left behind would now be the test's own, its
    // subreaper's; the pid may since have gone to another process.
    EXPECT_FALSE(led_test::own_process(sleeper)) << "sleep 101.5 was left behind";
}

// --- a true status ---

struct stop_case {
    const char *name;
    int sig;
    std::vector<std::string> args;
    const char *waits_for; // the trace line kind that shows the run under way
    int status;
};

const stop_case stop_cases[] = {
    {"sigint_cuts_a_command_short",
     SIGINT,
     {"--", "sh", "-c", "led g on; sleep 60"},
     "write",
     signal_status(SIGINT)},
    {"sigterm_cuts_a_command_short",
     SIGTERM,
     {"--", "sh", "-c", "led g on; sleep 60"},
     "write",
     signal_status(SIGTERM)},
    {"sighup_cuts_a_command_short",
     SIGHUP,
     {"--", "sh", "-c", "led g on; sleep 60"},
     "write",
     signal_status(SIGHUP)},
    // An endless effect of the two-word form has no end of its own: Ctrl-C
    // is how such a run ends.
    {"sigint_ends_an_effect_as_it_should", SIGINT, {"r", "breathe", "--speed", "10"}, "pause", 0},
};

void PrintTo(const stop_case &c, std::ostream *os) { *os << c.name; }

class stopped_by_a_signal : public ::testing::TestWithParam<stop_case> {};

TEST_P(stopped_by_a_signal, exits_128_plus_it_when_the_command_had_not_finished)
{
    const stop_case &c = GetParam();
    scratch s;
    std::vector<std::string> args{"--duration", "60"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = s.start(args);
    ASSERT_TRUE(private_trace_shows(s, c.waits_for));
    if (c.status == 0) {
        // The effect's run: the tool itself has finished once every process
        // of the trace but the effect has ended.
        const auto dir = private_dir(s);
        ASSERT_TRUE(dir);
        ASSERT_TRUE(eventually([&] {
            const auto events = ledtrace::read_all((*dir / "trace").string());
            const auto effect = std::find_if(events.begin(), events.end(),
                                             [](const auto &e) { return e.kind == "pause"; });
            return std::all_of(events.begin(), events.end(),
                               [&](const auto &e) { return e.pid == effect->pid || gone(e.pid); });
        }));
    }
    ASSERT_TRUE(run.signal(c.sig));
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(parse_lines(r.out).empty());
}

INSTANTIATE_TEST_SUITE_P(cases, stopped_by_a_signal, ::testing::ValuesIn(stop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- bounded numbers ---

const char *const bad_numbers[] = {
    "--speed=inf",    "--speed=nan",    "--speed=3e-20",   "--speed=1e300",
    "--speed=0.0009", "--duration=inf", "--duration=nan",  "--duration=1e20",
    "--duration=-1",  "--duration=0",   "--speed=1000001",
};

class bounded_numbers : public ::testing::TestWithParam<const char *> {};

TEST_P(bounded_numbers, outside_their_bounds_are_a_bad_option)
{
    const std::string arg = GetParam();
    const led_test::result r = run_led_sim({arg, "g", "on"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    const std::string name = arg.substr(0, arg.find('='));
    EXPECT_EQ(r.err.rfind("led-sim: " + name + " needs", 0), 0U) << r.err;
    EXPECT_NE(r.err.find("'" + arg.substr(arg.find('=') + 1) + "'"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(cases, bounded_numbers, ::testing::ValuesIn(bad_numbers),
                         [](const auto &info) {
                             std::string n = info.param + 2;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(bounded_numbers, their_bounds_themselves_are_taken)
{
    for (const char *arg : {"--speed=0.001", "--speed=1000000", "--duration=1000000"}) {
        const led_test::result r = run_led_sim({arg, "g", "on"});
        EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
        EXPECT_EQ(r.out, green_line) << arg;
    }
}

// --- the picture replaces the old one only after a run that succeeded ---

struct kept_picture_case {
    const char *name;
    env_map env;
    std::vector<std::string> args;
    int status;
};

const kept_picture_case kept_picture_cases[] = {
    {"no_tmpdir", {{"TMPDIR", "/nonexistent"}}, {"g", "on"}, 1},
    {"no_such_tool", {}, {"--led", "/nonexistent/led", "g", "on"}, 127},
    {"the_tool_fails", {{"LEDSIM_NODE_DASH", "EACCES"}}, {"g", "on"}, 255},
    {"bad_option", {}, {"--speed=0", "g", "on"}, 2},
};

void PrintTo(const kept_picture_case &c, std::ostream *os) { *os << c.name; }

class kept_picture : public ::testing::TestWithParam<kept_picture_case> {};

TEST_P(kept_picture, a_run_that_fails_leaves_the_old_file_as_it_was)
{
    const kept_picture_case &c = GetParam();
    scratch s(c.env);
    const fs::path svg = s.dir / "existing.svg";
    const std::string old = "<svg>the picture of an earlier run</svg>\n";
    std::ofstream(svg) << old;
    std::vector<std::string> args{"--svg=" + svg.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const led_test::result r = s.run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(file_text(svg), old);
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(s.dir))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"existing.svg"}) << "nothing is left beside it";
}

INSTANTIATE_TEST_SUITE_P(cases, kept_picture, ::testing::ValuesIn(kept_picture_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(kept_picture, a_run_that_succeeds_replaces_it_and_leaves_nothing_beside)
{
    scratch s;
    const fs::path svg = s.dir / "existing.svg";
    std::ofstream(svg) << "<svg>old</svg>\n";
    fs::permissions(svg, fs::perms::owner_read | fs::perms::owner_write);
    const mode_t mask = umask(022);
    const led_test::result r = s.run({"--svg=" + svg.string(), "g", "on"});
    umask(mask);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(file_text(svg).find("<circle"), std::string::npos);
    EXPECT_EQ(fs::status(svg).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read)
        << "a new file's mode";
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(s.dir))
        files += !e.is_directory();
    EXPECT_EQ(files, 1U);
}

// --- the simulator's own files ---

TEST(chip_file, emptied_under_a_running_effect_leaves_it_running)
{
    scratch s;
    auto run = s.start({"r", "breathe", "--speed", "10", "--duration", "2"});
    ASSERT_TRUE(private_trace_shows(s, "pause", 3));
    const auto dir = private_dir(s);
    ASSERT_TRUE(dir);
    fs::resize_file(*dir / "chip", 0);
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 0) << "not ended by a signal from its own adapter";
    EXPECT_GE(parse_lines(r.out).size(), 10U) << r.out;
}

// --- bounded growth ---

// The peak memory of led-sim and the most disk its private directory
// held, over a run of `steps` steps of a fast blink (output thrown away).
struct footprint {
    long peak_kb = 0;
    std::uintmax_t disk = 0;
};

footprint run_footprint(size_t steps)
{
    scratch s({{"LEDSIM_MAX_PAUSES", std::to_string(steps)}});
    s.sim.time_limit(120s);
    auto run = s.sim.start_program(
        "/bin/sh", {"-c", "exec \"$0\" --speed=1000000 g blink_fast > /dev/null", LED_SIM_BINARY});
    footprint f;
    const std::string status = "/proc/" + std::to_string(run.pid()) + "/status";
    for (;;) {
        std::ifstream in(status);
        std::string line;
        bool alive = false;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) {
                f.peak_kb = std::max(f.peak_kb, std::stol(line.substr(6)));
                alive = true;
            }
        if (!alive)
            break;
        if (const auto dir = private_dir(s)) {
            std::uintmax_t used = 0;
            for (const auto &e : fs::recursive_directory_iterator(
                     *dir, fs::directory_options::skip_permission_denied)) {
                struct stat st {};
                if (lstat(e.path().c_str(), &st) == 0)
                    used += static_cast<std::uintmax_t>(st.st_blocks) * 512;
            }
            f.disk = std::max(f.disk, used);
        }
        std::this_thread::sleep_for(5ms);
    }
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, signal_status(SIGTERM)) << "the effect ended itself: " << r.err;
    return f;
}

TEST(growth, memory_and_disk_do_not_grow_with_the_length_of_a_run)
{
    // Ten times the steps: the same memory, and disk for the trace lines
    // not yet read only (about 170 bytes a step were kept before).
    const footprint shorter = run_footprint(2000);
    const footprint longer = run_footprint(20000);
    EXPECT_LT(longer.disk, 1024U * 1024U) << "bytes of TMPDIR in use";
#ifdef LED_SANITIZER_RUNTIME
    GTEST_SKIP() << "AddressSanitizer holds freed memory back: the peak grows with the work";
#endif
    EXPECT_LT(longer.peak_kb - shorter.peak_kb, 1024)
        << shorter.peak_kb << " kB, then " << longer.peak_kb << " kB";
}

} // namespace
