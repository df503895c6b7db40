// led-sim, the demo board: runs the real led under the simulated adapter and
// shows the six LEDs. These tests run the built led-sim, piped and on a
// pseudo-terminal, and check what it shows against what the tool wrote,
// that the tool's own output and status come through, and that no process
// of the tool outlives it.
#include "../streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using env_map = std::map<std::string, std::string>;

int shell_status(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

bool gone(pid_t pid) { return kill(pid, 0) < 0 && errno == ESRCH; }

// Waits for `done` for up to `timeout`.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A fresh TMPDIR for one led-sim run: led-sim makes its private trace
// directory inside it, which lets the test read what the tool did.
struct scratch {
    fs::path dir;
    scratch()
    {
        std::string templ = (fs::temp_directory_path() / "led-sim-test-XXXXXX").string();
        EXPECT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    ~scratch() { fs::remove_all(dir); }

    std::optional<fs::path> trace_path() const
    {
        for (const auto &e : fs::directory_iterator(dir))
            if (fs::exists(e.path() / "trace"))
                return e.path() / "trace";
        return std::nullopt;
    }
    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        if (const auto p = trace_path()) {
            std::ifstream in(*p);
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
        }
        return lines;
    }
    // Every process the trace shows, and the one that pauses: the effect.
    std::vector<pid_t> tool_pids() const
    {
        std::vector<pid_t> pids;
        for (const std::string &l : trace()) {
            const pid_t p = std::stoi(l);
            if (std::find(pids.begin(), pids.end(), p) == pids.end())
                pids.push_back(p);
        }
        return pids;
    }
    std::optional<pid_t> effect() const
    {
        for (const std::string &l : trace())
            if (l.find(" pause ") != std::string::npos)
                return std::stoi(l);
        return std::nullopt;
    }
};

// The child's environment: ours without any simulator setting, plus `env`.
void set_env(const scratch &s, const env_map &env)
{
    for (const char *name : {"LEDSIM_TRACE", "LEDSIM_STATE", "LEDSIM_TIME_SCALE",
                             "LEDSIM_MAX_PAUSES", "LEDSIM_WATCH_PID", "LD_PRELOAD"})
        unsetenv(name);
    setenv("TMPDIR", s.dir.c_str(), 1);
    for (const auto &[k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
}

[[noreturn]] void exec_args(const char *path, const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>(path)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
}

struct outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// led-sim (or with `direct`, the led binary itself under the simulated
// adapter) with its output on pipes. The test may look at the trace while
// it runs, then collects it with finish().
class piped_run {
  public:
    piped_run(const scratch &s, const std::vector<std::string> &args, const env_map &env = {},
              bool direct = false)
    {
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            set_env(s, env);
            if (!direct)
                exec_args(LED_SIM_BINARY, args);
            setenv("LD_PRELOAD", LEDSIM_LIBRARY, 1);
            setenv("LEDSIM_STATE", (s.dir / "chip").c_str(), 1);
            exec_args(fs::canonical(LED_BINARY).c_str(), args);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }

    // Reads both streams to their end and waits for the process.
    outcome finish()
    {
        outcome r;
        led_test::read_streams(out_fd_, err_fd_, r.out, r.err);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = shell_status(st);
        return r;
    }

    pid_t pid = -1;

  private:
    int out_fd_ = -1;
    int err_fd_ = -1;
};

outcome run_led_sim(const std::vector<std::string> &args, const env_map &env = {})
{
    scratch s;
    return piped_run(s, args, env).finish();
}

// One piped line: the step's time, six colours, six red,green,blue levels.
struct step_line {
    std::string time;
    std::vector<std::string> colours;
    std::vector<std::string> levels;
};

std::vector<step_line> parse_lines(const std::string &out)
{
    std::vector<step_line> steps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        step_line s;
        words >> s.time;
        for (std::string w; words >> w;)
            (w[0] == '#' ? s.colours : s.levels).push_back(w);
        EXPECT_EQ(s.colours.size(), 6U) << line;
        EXPECT_EQ(s.levels.size(), 6U) << line;
        steps.push_back(s);
    }
    return steps;
}

std::string six(const std::string &word)
{
    std::string s;
    for (int i = 0; i < 6; ++i)
        s += " " + word;
    return s;
}

// --- piped mode: a steady command shows one line of the state it left ---

struct steady_case {
    const char *name;
    std::vector<std::string> words;
    const char *colour; // of every LED
    const char *levels; // red,green,blue of every LED
};

const steady_case steady_cases[] = {
    {"green_on", {"g", "on"}, "#00e300", "0,8,0"},   {"red_on", {"r", "on"}, "#e30000", "8,0,0"},
    {"blue_on", {"b", "on"}, "#0000e3", "0,0,8"},    {"red_off", {"r", "off"}, "#000000", "0,0,0"},
    {"green_off", {"g", "off"}, "#000000", "0,0,0"},
};

void PrintTo(const steady_case &c, std::ostream *os) { *os << c.name; }

class piped_steady : public ::testing::TestWithParam<steady_case> {};

TEST_P(piped_steady, prints_one_line_of_the_final_state)
{
    const steady_case &c = GetParam();
    const outcome r = run_led_sim(c.words);
    EXPECT_EQ(r.out, "0.000" + six(c.colour) + six(c.levels) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(words, piped_steady, ::testing::ValuesIn(steady_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(piped_steady_after_effect, a_later_run_starts_from_a_fresh_chip)
{
    // Each run has a chip of its own: nothing of a previous red survives.
    run_led_sim({"r", "on"});
    EXPECT_EQ(run_led_sim({"b", "off"}).out, "0.000" + six("#000000") + six("0,0,0") + "\n");
}

// --- the chip model, fed with register writes by a stand-in for the tool ---

struct model_case {
    const char *name;
    const char *writes; // "REG VALUE" pairs, in order
    const char *expected;
};

const model_case model_cases[] = {
    // Each LED's triple: LED1..3 green, blue, red; LED4..6 red, blue, green.
    {"triples_in_register_order",
     "0x01 0x3f 0x02 1 0x03 2 0x04 3 0x05 4 0x06 5 0x07 6 0x08 7 0x09 8 0x0a 9 "
     "0x0b 1 0x0c 2 0x0d 3 0x0e 4 0x0f 5 0x10 6 0x11 7 0x12 8 0x13 9",
     "0.000 #551c39 #aa718e #ffc6e3 #1c5539 #71aa8e #c6ffe3 "
     "3,1,2 6,4,5 9,7,8 1,3,2 4,6,5 7,9,8"},
    {"enable_bits_gate_each_led", "0x01 0x05 0x02 8 0x05 8 0x08 8 0x0d 8 0x10 8 0x13 8",
     "0.000 #00e300 #000000 #00e300 #000000 #000000 #000000 "
     "0,8,0 0,8,0 0,8,0 0,8,0 0,8,0 0,8,0"},
    {"levels_above_nine_are_full", "0x01 0x3f 0x04 200 0x0b 10 0x02 9",
     "0.000 #ffff00 #000000 #000000 #ff0000 #000000 #000000 "
     "200,9,0 0,0,0 0,0,0 10,0,0 0,0,0 0,0,0"},
    {"mode_other_than_zero_shuts_down", "0x01 0x3f 0x02 8 0x00 0x01",
     "0.000 #000000 #000000 #000000 #000000 #000000 #000000 "
     "0,8,0 0,0,0 0,0,0 0,0,0 0,0,0 0,0,0"},
    {"outputs_start_disabled", "0x02 8 0x0e 8",
     "0.000 #000000 #000000 #000000 #000000 #000000 #000000 "
     "0,8,0 0,0,0 0,0,0 0,0,0 8,0,0 0,0,0"},
};

void PrintTo(const model_case &c, std::ostream *os) { *os << c.name; }

class chip_model : public ::testing::TestWithParam<model_case> {};

TEST_P(chip_model, turns_registers_into_colours)
{
    const model_case &c = GetParam();
    scratch s;
    const fs::path writer = s.dir / "writer";
    std::ofstream(writer) << "#!/bin/sh\n"
                             "set -- "
                          << c.writes
                          << "\n"
                             "while [ $# -gt 0 ]; do\n"
                             "  printf '%d write %s 0x%02x ok\\n' $$ \"$1\" \"$2\" >> "
                             "\"$LEDSIM_TRACE\"\n"
                             "  shift 2\n"
                             "done\n";
    fs::permissions(writer, fs::perms::owner_all);
    const outcome r = piped_run(s, {"--led", writer.string(), "g", "on"}).finish();
    EXPECT_EQ(r.out, std::string(c.expected) + "\n");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(registers, chip_model, ::testing::ValuesIn(model_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A stand-in for the tool that appends the given trace lines, "PID" in each
// replaced by its own pid.
fs::path raw_writer(const scratch &s, const std::vector<std::string> &lines)
{
    const fs::path writer = s.dir / "raw-writer";
    std::ofstream out(writer);
    out << "#!/bin/sh\n";
    for (std::string l : lines) {
        for (size_t at; (at = l.find("PID")) != std::string::npos;)
            l.replace(at, 3, "$$");
        out << "echo \"" << l << "\" >> \"$LEDSIM_TRACE\"\n";
    }
    out.close();
    fs::permissions(writer, fs::perms::owner_all);
    return writer;
}

TEST(trace_reading, only_whole_write_and_pause_lines_count)
{
    scratch s;
    const fs::path writer = raw_writer(s, {
                                              "PID write 0x01 0x3f ok",
                                              "PID write 0x04 0x08 ok",
                                              "PID  write  0x07  0x09  ok", // spacing is free
                                              "PID write 0x02 0x05 EIO",    // failed write
                                              "PID write 0x05 0x05 ok junk",
                                              "PID write 0x0a 0x1ff ok", // not a byte
                                              "PID write 0x0b 5 ok",     // no 0x
                                              "PID write 0x0c 0x0x5 ok",
                                              "PID write 0x14 0x05 ok", // no such register
                                              "-PID write 0x0d 0x05 ok",
                                              "PIDx write 0x0e 0x05 ok",
                                              "PID writes 0x0f 0x05 ok",
                                              "PID pause 250000x",
                                              "PID pause -250000",
                                              "PID pause 250000",
                                              "PID write 0x11 0x04 ok",
                                          });
    const outcome r = piped_run(s, {"--led", writer.string(), "g", "on"}).finish();
    EXPECT_EQ(r.out, "0.000 #e30000 #ff0000 #000000 #000000 #000000 #000000 "
                     "8,0,0 9,0,0 0,0,0 0,0,0 0,0,0 0,0,0\n"
                     "0.250 #e30000 #ff0000 #000000 #000000 #000000 #710000 "
                     "8,0,0 9,0,0 0,0,0 0,0,0 0,0,0 4,0,0\n");
    EXPECT_EQ(r.status, 0);
}

// --- piped mode: effects, one line per step ---

int breathe_level(size_t step)
{
    const size_t i = step % 20;
    return static_cast<int>(i < 10 ? i : 19 - i);
}

TEST(piped_effect, breathe_lines_follow_the_ramp_and_nothing_is_left_running)
{
    scratch s;
    piped_run run(s, {"r", "breathe", "--duration", "1", "--speed", "100"});
    ASSERT_TRUE(eventually([&] { return s.effect().has_value(); }));
    const pid_t effect = *s.effect();
    const std::vector<pid_t> pids = s.tool_pids();
    const outcome r = run.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 21U) << r.out; // a full ramp up and down, and more
    for (size_t i = 0; i < steps.size(); ++i) {
        char time[32];
        snprintf(time, sizeof time, "%.3f", 0.3 * static_cast<double>(i));
        EXPECT_EQ(steps[i].time, time);
        // Stopped in the middle of a group, the last line shows some LEDs
        // at the new level and the rest still at the one before.
        const bool last = i + 1 == steps.size();
        const std::string now = std::to_string(breathe_level(i)) + ",0,0";
        const std::string before = std::to_string(i > 0 ? breathe_level(i - 1) : 0) + ",0,0";
        for (size_t led = 0; led < 6; ++led) {
            const std::string &got = steps[i].levels[led];
            EXPECT_TRUE(got == now || (last && got == before))
                << "line " << i << " led " << led + 1 << ": " << got;
        }
    }
    EXPECT_EQ(steps[9].colours[0], "#ff0000");
    EXPECT_EQ(steps[10].colours[5], "#ff0000");
    EXPECT_EQ(steps[11].colours[3], "#e30000");

    // led-sim stopped the effect and reaped every process of the tool.
    EXPECT_TRUE(gone(effect));
    for (pid_t p : pids)
        EXPECT_TRUE(gone(p)) << "pid " << p;
    EXPECT_TRUE(fs::is_empty(s.dir)) << "led-sim removes its private directory";
}

TEST(piped_effect, blink_alternates_lit_and_dark_on_the_tools_clock)
{
    const outcome r = run_led_sim({"g", "blink_slow", "--duration", "0.5", "--speed", "100"});
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 4U) << r.out;
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        EXPECT_EQ(steps[i].time, std::to_string(i) + ".000");
        EXPECT_EQ(steps[i].colours[2], i % 2 ? "#000000" : "#00e300") << "line " << i;
    }
    EXPECT_EQ(r.status, 0);
}

struct self_ending_case {
    const char *name;
    env_map env;
    size_t steps;
    int status;
};

// Blue breathe: 2 setup writes and 12 darkening writes, then six per step.
const self_ending_case self_ending_cases[] = {
    // SIGTERM at the fifth pause, from the simulated adapter.
    {"max_pauses", {{"LEDSIM_MAX_PAUSES", "5"}}, 5, 128 + SIGTERM},
    // "Write i2c failed" at the second write of the fifth group (level 4).
    {"write_fails", {{"LEDSIM_FAIL_WRITE", "40"}}, 4, 255},
};

void PrintTo(const self_ending_case &c, std::ostream *os) { *os << c.name; }

class effect_ends_itself : public ::testing::TestWithParam<self_ending_case> {};

TEST_P(effect_ends_itself, the_run_ends_with_its_status_after_its_last_step)
{
    const self_ending_case &c = GetParam();
    const outcome r = run_led_sim({"b", "breathe", "--speed", "1000"}, c.env);
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_EQ(steps.size(), c.steps) << r.out;
    EXPECT_EQ(steps.back().levels[0], "0,0," + std::to_string(c.steps - 1));
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(cases, effect_ends_itself, ::testing::ValuesIn(self_ending_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- usage and errors: the tool's own output and status, nothing else ---

struct passthrough_case {
    const char *name;
    std::vector<std::string> words;
    env_map env;
    int status;
    const char *out_start; // what the tool's standard output starts with
    const char *err_start;
};

const passthrough_case passthrough_cases[] = {
    {"unknown_colour", {"x", "on"}, {}, 0, "Usage: ", ""},
    {"one_word", {"g"}, {}, 0, "Usage: ", ""},
    {"unknown_state", {"r", "breath"}, {}, 0, "Usage: ", ""},
    {"node_refused",
     {"g", "on"},
     {{"LEDSIM_NODE_DASH", "EACCES"}},
     255,
     "can't open '/dev/i2c-0'",
     ""},
    {"no_write_capability",
     {"b", "on"},
     {{"LEDSIM_FUNCS", "0x1"}},
     255,
     "adapter has no SMBus write byte capability",
     ""},
    {"write_fails_midway",
     {"g", "on"},
     {{"LEDSIM_FAIL_WRITE", "9"}},
     255,
     "Write i2c failed\n",
     ""},
    {"effect_cannot_fork", {"r", "breathe"}, {{"LEDSIM_FAIL", "fork1"}}, 255, "", "/"},
};

void PrintTo(const passthrough_case &c, std::ostream *os) { *os << c.name; }

class passthrough : public ::testing::TestWithParam<passthrough_case> {};

TEST_P(passthrough, shows_the_tools_output_and_status_unchanged)
{
    const passthrough_case &c = GetParam();
    scratch direct_dir;
    const outcome direct = piped_run(direct_dir, c.words, c.env, true).finish();
    const outcome viewed = run_led_sim(c.words, c.env);
    EXPECT_EQ(viewed.out, direct.out);
    EXPECT_EQ(viewed.err, direct.err);
    EXPECT_EQ(viewed.status, direct.status);
    EXPECT_EQ(viewed.status, c.status);
    EXPECT_EQ(viewed.out.rfind(c.out_start, 0), 0U) << viewed.out;
    EXPECT_EQ(viewed.err.rfind(c.err_start, 0), 0U) << viewed.err;
}

INSTANTIATE_TEST_SUITE_P(cases, passthrough, ::testing::ValuesIn(passthrough_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(own_errors, a_bad_option_or_a_missing_tool_is_reported_by_led_sim)
{
    const outcome speed = run_led_sim({"r", "breathe", "--speed", "0"});
    EXPECT_EQ(speed.status, 2);
    EXPECT_NE(speed.err.find("--speed"), std::string::npos) << speed.err;
    EXPECT_EQ(speed.out, "");

    const outcome missing = run_led_sim({"--led", "/nonexistent/led", "g", "on"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("can't run /nonexistent/led"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
}

// --- led-sim killed outright: the effect notices its viewer is gone ---

TEST(killed_viewer, sigkill_leaves_no_effect_running)
{
    // As subreaper the test inherits the orphaned effect and can see it end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    scratch s;
    piped_run run(s, {"r", "breathe", "--speed", "10"});
    ASSERT_TRUE(eventually([&] { return s.effect().has_value(); }));
    const pid_t effect = *s.effect();
    kill(run.pid, SIGKILL);
    EXPECT_EQ(run.finish().status, 128 + SIGKILL);

    int st = 0;
    EXPECT_TRUE(eventually([&] { return waitpid(effect, &st, WNOHANG) == effect; }))
        << "the effect is still running";
    EXPECT_EQ(shell_status(st), 128 + SIGTERM);
    const std::vector<std::string> trace = s.trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), std::to_string(effect) + " signal SIGTERM viewer-gone");
}

// --- terminal mode, on a pseudo-terminal ---

struct pty_run {
    pid_t pid = -1;
    int master = -1;
    std::string seen;

    pty_run(const scratch &s, const std::vector<std::string> &args)
    {
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            set_env(s, {});
            exec_args(LED_SIM_BINARY, args);
        }
        EXPECT_GT(pid, 0);
    }
    // Reads what is there; false at the end of the output.
    bool read_some(int timeout_ms = 50)
    {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return true;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return false;
        seen.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool read_until(const std::string &text)
    {
        return eventually([&] { return !read_some() || seen.find(text) != std::string::npos; }) &&
               seen.find(text) != std::string::npos;
    }
    int finish()
    {
        eventually([&] { return !read_some(); });
        int st = 0;
        waitpid(pid, &st, 0);
        return shell_status(st);
    }
    bool echo_on() const
    {
        termios t{};
        return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
    }
    ~pty_run() { close(master); }
};

const std::string hide_cursor = "\x1b[?25l";
const std::string restore_terminal = "\x1b[0m\x1b[?25h";

TEST(terminal, ctrl_c_ends_the_drawing_stops_the_effect_and_restores_the_terminal)
{
    scratch s;
    pty_run t(s, {"r", "breathe", "--speed", "20"});
    // A red LED at level 3 or more, drawn in 24-bit colour.
    ASSERT_TRUE(t.read_until("\x1b[48;2;85;0;0m")) << t.seen;
    EXPECT_NE(t.seen.find(hide_cursor), std::string::npos);
    EXPECT_NE(t.seen.find("LED6"), std::string::npos);
    EXPECT_NE(t.seen.find("r3 g0 b0"), std::string::npos);
    EXPECT_FALSE(t.echo_on()) << "typed keys are not echoed into the drawing";
    const std::optional<pid_t> effect = s.effect();
    ASSERT_TRUE(effect);
    EXPECT_NE(t.seen.find("effect pid " + std::to_string(*effect)), std::string::npos);
    const std::vector<pid_t> pids = s.tool_pids();

    ASSERT_EQ(write(t.master, "\x03", 1), 1); // Ctrl-C
    EXPECT_EQ(t.finish(), 0);
    EXPECT_TRUE(gone(*effect));
    for (pid_t p : pids)
        EXPECT_TRUE(gone(p)) << "pid " << p;
    ASSERT_GE(t.seen.size(), restore_terminal.size());
    EXPECT_EQ(t.seen.substr(t.seen.size() - restore_terminal.size()), restore_terminal);
    EXPECT_TRUE(t.echo_on());
}

TEST(terminal, a_steady_command_draws_once_and_exits_with_the_tools_status)
{
    scratch s;
    pty_run t(s, {"g", "on"});
    EXPECT_EQ(t.finish(), 0);
    size_t blocks = 0;
    for (size_t at = 0; (at = t.seen.find("\x1b[48;2;0;227;0m", at)) != std::string::npos; ++at)
        ++blocks;
    EXPECT_EQ(blocks, 12U) << t.seen; // six LEDs, two rows each
    EXPECT_NE(t.seen.find("r0 g8 b0  r0 g8 b0"), std::string::npos);
    EXPECT_EQ(t.seen.substr(t.seen.size() - restore_terminal.size()), restore_terminal);
}

TEST(terminal, levels_wider_than_a_column_keep_one_space_between_leds)
{
    scratch s;
    const fs::path writer = raw_writer(s, {"PID write 0x01 0x3f ok", "PID write 0x04 0xc8 ok",
                                           "PID write 0x02 0x0a ok", "PID write 0x03 0x0b ok"});
    pty_run t(s, {"--led", writer.string(), "g", "on"});
    EXPECT_EQ(t.finish(), 0);
    EXPECT_NE(t.seen.find("r200 g10 b11 r0 g0 b0  "), std::string::npos) << t.seen;
    EXPECT_EQ(t.seen.substr(t.seen.size() - restore_terminal.size()), restore_terminal);
}

TEST(terminal, usage_text_comes_through_without_drawing)
{
    scratch s;
    pty_run t(s, {"g", "dim"});
    EXPECT_EQ(t.finish(), 0);
    EXPECT_EQ(t.seen.rfind("Usage: ", 0), 0U) << t.seen;
    EXPECT_EQ(t.seen.find("\x1b["), std::string::npos) << "no drawing, no escapes";
}

} // namespace
