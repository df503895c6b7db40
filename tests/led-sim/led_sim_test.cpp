// led-sim, the demo board: runs the real led under the simulated adapter and
// shows the six LEDs, for two words or for a whole script. These tests run
// the built led-sim, piped and on a pseudo-terminal, and check what it
// shows against what the tool wrote, that the tool's (or the script's) own
// output and status come through, and that no process of the tool outlives
// it. The run directories, statuses, stream reading and the end-of-suite
// check for leftover processes come from the main harness.
#include "led_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using namespace led_sim_test;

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

class piped_steady : public ::testing::TestWithParam<steady_case> {};

TEST_P(piped_steady, prints_one_line_of_the_final_state)
{
    const steady_case &c = GetParam();
    const led_test::result r = run_led_sim(c.words);
    EXPECT_EQ(r.out, "0.000" + six(c.colour) + six(c.levels) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(words, piped_steady, ::testing::ValuesIn(steady_cases),
                         ::testing::PrintToStringParamName());

// --- the chip model, fed with register writes by a stand-in for the tool ---

// The one table of the suite that writes the board's LED map out as
// register numbers, on purpose: a map that drifted in sim/board.h together
// with led-sim would pass every test that reads it from there. Moving a
// colour's register changes these cases too (doc/hacking.md).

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

class chip_model : public ::testing::TestWithParam<model_case> {};

TEST_P(chip_model, turns_registers_into_colours)
{
    const model_case &c = GetParam();
    scratch s;
    std::vector<std::string> lines;
    std::istringstream pairs(c.writes);
    for (std::string reg, value; pairs >> reg >> value;) {
        char line[64];
        (void)snprintf(line, sizeof line, "PID write %s 0x%02lx ok", reg.c_str(),
                       std::stoul(value, nullptr, 0));
        lines.emplace_back(line);
    }
    const fs::path writer = raw_writer(s, lines);
    const led_test::result r = s.run({"--led", writer.string(), "g", "on"});
    EXPECT_EQ(r.out, std::string(c.expected) + "\n");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(registers, chip_model, ::testing::ValuesIn(model_cases),
                         ::testing::PrintToStringParamName());

TEST(piped_steady_after_effect, a_later_run_starts_from_a_fresh_chip)
{
    // Each run has a chip of its own: nothing of a previous red survives,
    // not even on the registers a later run does not write. The runs share
    // one TMPDIR, as one user's runs do.
    scratch s;
    const fs::path enable_only = raw_writer(s, {"PID write 0x01 0x3f ok"});
    for (const std::vector<std::string> &later :
         {std::vector<std::string>{"b", "off"}, {"--led", enable_only.string(), "g", "on"}}) {
        EXPECT_EQ(s.run({"r", "on"}).status, 0);
        EXPECT_EQ(s.run(later).out, "0.000" + six("#000000") + six("0,0,0") + "\n") << later[0];
    }
}

// "0x" and two hex digits: a register as the trace writes it.
std::string hex(int reg)
{
    char text[8];
    (void)snprintf(text, sizeof text, "0x%02x", reg);
    return text;
}

TEST(trace_reading, only_whole_write_and_pause_lines_count)
{
    // Red of LED1, 2 and 6 written in good lines; every other line names a
    // channel of LED3, 4 or 5, or LED1's green, and must change nothing.
    const auto &led = board::leds;
    scratch s;
    const fs::path writer =
        raw_writer(s, {
                          "PID write 0x01 0x3f ok",
                          "PID write " + hex(led[0].red) + " 0x08 ok",
                          "PID  write  " + hex(led[1].red) + "  0x09  ok", // spacing is free
                          "PID write " + hex(led[0].green) + " 0x05 EIO",  // failed write
                          "PID write " + hex(led[2].green) + " 0x05 ok junk",
                          "PID write " + hex(led[2].red) + " 0x1ff ok", // not a byte
                          "PID write " + hex(led[3].red) + " 5 ok",     // no 0x
                          "PID write " + hex(led[3].blue) + " 0x0x5 ok",
                          "PID write 0x14 0x05 ok", // no such register
                          "-PID write " + hex(led[3].green) + " 0x05 ok",
                          "PIDx write " + hex(led[4].red) + " 0x05 ok",
                          "PID writes " + hex(led[4].blue) + " 0x05 ok",
                          "PID pause 250000x",
                          "PID pause -250000",
                          "PID pause 250000",
                          "PID write " + hex(led[5].red) + " 0x04 ok",
                      });
    const led_test::result r = s.run({"--led", writer.string(), "g", "on"});
    EXPECT_EQ(r.out, "0.000 #e30000 #ff0000 #000000 #000000 #000000 #000000 "
                     "8,0,0 9,0,0 0,0,0 0,0,0 0,0,0 0,0,0\n"
                     "0.250 #e30000 #ff0000 #000000 #000000 #000000 #710000 "
                     "8,0,0 9,0,0 0,0,0 0,0,0 0,0,0 4,0,0\n");
    EXPECT_EQ(r.status, 0);
}

// A process that fails is no step, even when its parent holds it unreaped
// for a while after its end: its status comes before it counts as gone.
TEST(trace_reading, a_failed_process_held_unreaped_makes_no_step)
{
    scratch s;
    const fs::path writer = raw_writer(
        s, {"fork", "PID write 0x01 0x3f ok", "PID write " + hex(board::leds[0].red) + " 0x08 ok"});
    const led_test::result r = s.run({"--led", writer.string(), "g", "on"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "") << "the failed process's writes made a step";
}

// --- piped mode: effects, one line per step ---

int breathe_level(size_t step) { return expected::effect_level(expected::effect::breathe, step); }

TEST(piped_effect, breathe_lines_follow_the_ramp_and_nothing_is_left_running)
{
    scratch s;
    auto run = s.start(s.traced({"r", "breathe", "--duration", "1", "--speed", "100"}));
    ASSERT_TRUE(eventually([&] { return s.effect().has_value(); }));
    const led_test::result r = run.finish();
    const std::vector<pid_t> pids = s.tool_pids();
    ASSERT_GE(pids.size(), 3U) << "the tool, the session leader and the effect";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 21U) << r.out; // a full ramp up and down, and more
    for (size_t i = 0; i < steps.size(); ++i) {
        char time[32];
        (void)snprintf(time, sizeof time, "%.3f", 0.3 * static_cast<double>(i));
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
    EXPECT_TRUE(nothing_of_the_run_left());
    for (const auto &e : fs::directory_iterator(s.dir))
        EXPECT_EQ(e.path().filename(), "trace") << "led-sim removes its private directory";
}

TEST(piped_effect, blink_alternates_lit_and_dark_on_the_tools_clock)
{
    const led_test::result r =
        run_led_sim({"g", "blink_slow", "--duration", "0.5", "--speed", "100"});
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
    {"max_pauses", {{"LEDSIM_MAX_PAUSES", "5"}}, 5, 143},
    // "Write i2c failed" at the second write of the fifth group (level 4).
    {"write_fails", {{"LEDSIM_FAIL_WRITE", "40"}}, 4, 255},
};

class effect_ends_itself : public ::testing::TestWithParam<self_ending_case> {};

TEST_P(effect_ends_itself, the_run_ends_with_its_status_after_its_last_step)
{
    const self_ending_case &c = GetParam();
    // The duration only bounds a run whose effect never ends itself.
    const led_test::result r =
        run_led_sim({"b", "breathe", "--speed", "1000", "--duration", "10"}, c.env);
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_EQ(steps.size(), c.steps) << r.out;
    EXPECT_EQ(steps.back().levels[0], "0,0," + std::to_string(c.steps - 1));
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(cases, effect_ends_itself, ::testing::ValuesIn(self_ending_cases),
                         ::testing::PrintToStringParamName());

// --- usage and errors: the tool's own output and status, nothing else ---

// The tool runs by the name a user types, `led`, which its usage text and
// its messages show. Words it does not know are led-sim's own status 3,
// every word quoted in led-sim's line: the tool's 0 would pass a check.
struct passthrough_case {
    const char *name;
    std::vector<std::string> words;
    env_map env;
    int status;
    const char *out_start; // what the tool's standard output starts with
    const char *err_start;
    const char *led_sim_says = ""; // after the tool's own standard error
    int own_status = -1;           // led-sim's, where it is not the tool's
};

const passthrough_case passthrough_cases[] = {
    {"unknown_colour",
     {"x", "on"},
     {},
     0,
     "Usage: led [r|g|b]",
     "",
     "led-sim: led does not know 'x' 'on': it printed its usage and lit nothing\n",
     3},
    {"one_word",
     {"g"},
     {},
     0,
     "Usage: led [r|g|b]",
     "",
     "led-sim: led does not know 'g': it printed its usage and lit nothing\n",
     3},
    {"unknown_state",
     {"r", "breath"},
     {},
     0,
     "Usage: led [r|g|b]",
     "",
     "led-sim: led does not know 'r' 'breath': it printed its usage and lit nothing\n",
     3},
    {"a_third_word",
     {"g", "on", "extra"},
     {},
     0,
     "Usage: led [r|g|b]",
     "",
     "led-sim: led does not know 'g' 'on' 'extra': it printed its usage and lit nothing\n",
     3},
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
    {"effect_cannot_fork",
     {"r", "breathe"},
     {{"LEDSIM_FAIL", "fork1"}},
     255,
     "",
     "led: can't fork"},
};

class passthrough : public ::testing::TestWithParam<passthrough_case> {};

TEST_P(passthrough, shows_the_tools_output_and_status_unchanged)
{
    const passthrough_case &c = GetParam();
    const scratch direct_dir(c.env);
    const led_test::result direct = direct_dir.sim.run(c.words, "led");
    // A tool that stopped detaching would hold the run: the duration ends it.
    std::vector<std::string> args = c.words;
    args.insert(args.end(), {"--duration", "10"});
    const led_test::result viewed = run_led_sim(args, c.env);
    EXPECT_EQ(viewed.out, direct.out);
    EXPECT_EQ(viewed.err, direct.err + c.led_sim_says);
    EXPECT_EQ(direct.status, c.status);
    EXPECT_EQ(viewed.status, c.own_status >= 0 ? c.own_status : c.status);
    EXPECT_THAT(viewed.out, StartsWith(c.out_start));
    EXPECT_THAT(viewed.err, StartsWith(c.err_start));
}

INSTANTIATE_TEST_SUITE_P(cases, passthrough, ::testing::ValuesIn(passthrough_cases),
                         ::testing::PrintToStringParamName());

TEST(own_errors, a_bad_option_or_a_missing_tool_is_reported_by_led_sim)
{
    const led_test::result speed = run_led_sim({"r", "breathe", "--speed", "0"});
    EXPECT_EQ(speed.status, 2);
    EXPECT_THAT(speed.err, HasSubstr("--speed"));
    EXPECT_EQ(speed.out, "");

    const led_test::result missing = run_led_sim({"--led", "/nonexistent/led", "g", "on"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_THAT(missing.err, HasSubstr("can't run /nonexistent/led"));
    EXPECT_EQ(missing.out, "");

    // A relative name is the caller's, and named so wherever the run is.
    const scratch s;
    const led_test::result relative =
        s.sim.run_program("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --led missing-led g on",
                                      s.dir.string(), LED_SIM_BINARY});
    EXPECT_EQ(relative.status, 127);
    EXPECT_THAT(relative.err,
                HasSubstr("can't run " + fs::canonical(s.dir).string() + "/missing-led:"));
    EXPECT_EQ(relative.out, "");
}

// --- led-sim killed outright ---

// Sealed, every process of the run lives in led-sim's sandbox, which ends
// with led-sim: all of them go at once, the script's own included.
TEST(killed_viewer, sigkill_ends_the_whole_sealed_run_with_it)
{
    scratch s;
    auto run = s.start(s.traced(
        {"--speed", "10", "--duration", "30", "--", "sh", "-c", "led r breathe; sleep 60"}));
    ASSERT_TRUE(eventually([&] { return s.effect().has_value(); }));
    // Watched through pidfds: an ended process, never a pid given to another.
    std::vector<led_test::own_process> watched;
    ASSERT_TRUE(eventually([&] { return run_processes(run.pid()).size() >= 5; }))
        << "bubblewrap's init, the supervisor, sh, sleep and the effect";
    for (const auto &[inner, outer] : run_processes(run.pid()))
        watched.emplace_back(outer);
    ASSERT_TRUE(run.signal(SIGKILL));
    EXPECT_EQ(run.finish().status, 137);
    for (const led_test::own_process &p : watched)
        EXPECT_TRUE(eventually([&] { return !p.running(); }))
            << "a process of the run is still running";
    EXPECT_TRUE(nothing_of_the_run_left());
}

// Unsealed, the tool's effects notice their viewer is gone at their next
// pause.
TEST(killed_viewer, sigkill_leaves_no_effect_running_unsealed)
{
    scratch s;
    auto run =
        s.start(s.traced({"--unsealed", "r", "breathe", "--speed", "10", "--duration", "30"}));
    ASSERT_TRUE(eventually([&] { return s.effect().has_value(); }));
    const pid_t effect = *s.effect();
    const led_test::own_process watched(effect); // held while the run's tree stands
    ASSERT_TRUE(watched);
    ASSERT_TRUE(run.signal(SIGKILL));
    EXPECT_EQ(run.finish().status, 137);

    // The effect ends. As subreaper the test inherits it orphaned and sees
    // its status; but the supervisor, which may see led-sim's end before its
    // own death signal, may stop and collect it first, and then only its end
    // shows.
    EXPECT_TRUE(eventually([&] { return !watched.running(); })) << "the effect is still running";
    if (const std::optional<int> status = watched.wait(2s, true)) {
        EXPECT_EQ(*status, 143);
    }
    // --trace is led-sim's copy, which ended with it: the private trace,
    // which a SIGKILL leaves behind, has the effect's last line. The effect
    // ends itself at its next pause; or the supervisor, which may see
    // led-sim's end before its own death signal, stops it first.
    const std::optional<fs::path> dir = private_dir(s);
    ASSERT_TRUE(dir);
    const auto trace = ledtrace::read_all((*dir / "trace").string());
    ASSERT_FALSE(trace.empty());
    const std::string last = std::to_string(trace.back().pid) + " " + trace.back().text;
    if (trace.back().kind == "signal")
        EXPECT_EQ(last, std::to_string(effect) + " signal SIGTERM viewer-gone");
    else
        EXPECT_EQ(trace.back().pid, effect) << last;
}

// Every process under a running led-sim, held while the run's tree stands;
// the supervisor among them (led-sim itself, sealed or not).
struct run_tree {
    std::vector<led_test::own_process> all;
    std::optional<led_test::own_process> supervisor;
};

run_tree hold_run_tree(pid_t led_sim)
{
    run_tree t;
    // The supervisor is not dumpable: a user other than root cannot read
    // its exe, but its first word is the program led-sim started.
    const std::string supervisor_exe = fs::canonical(LED_SIM_SUPERVISOR).string();
    for (std::vector<pid_t> todo = ledproc::children(led_sim); !todo.empty();) {
        const pid_t p = todo.back();
        todo.pop_back();
        const std::vector<std::string> words = ledproc::cmdline(p);
        if (!t.supervisor && (ledproc::exe_of(p) == supervisor_exe ||
                              (!words.empty() && words[0] == supervisor_exe)))
            t.supervisor.emplace(p);
        else
            t.all.emplace_back(p);
        for (const pid_t c : ledproc::children(p))
            todo.push_back(c);
    }
    return t;
}

// Sealed or unsealed (the parameter: sealed).
class killed_viewer : public ::testing::TestWithParam<bool> {
  protected:
    static std::vector<std::string> args(std::vector<std::string> a)
    {
        if (!GetParam())
            a.insert(a.begin(), "--unsealed");
        return a;
    }
};

// A supervisor that has stopped (or hangs) cannot end the run when led-sim
// goes: the run ends with led-sim all the same (bubblewrap's death signal,
// the unsealed supervisor's own).
TEST_P(killed_viewer, a_stopped_supervisor_ends_with_it)
{
    scratch s;
    auto run = s.start(s.traced(args({"--speed", "10", "--duration", "30", "r", "breathe"})));
    ASSERT_TRUE(eventually([&] { return s.effect().has_value(); }));
    // Read again until it holds the effect: while the tool detaches, the
    // effect is for a moment the child of no process the walk reads.
    const pid_t effect = *s.effect();
    run_tree tree;
    ASSERT_TRUE(eventually([&] {
        tree = hold_run_tree(run.pid());
        return tree.supervisor &&
               std::ranges::any_of(tree.all, [&](const led_test::own_process &p) {
                   const std::vector<pid_t> ns = ledproc::ns_pids(p.pid());
                   return !ns.empty() && ns.back() == effect; // its pid in the trace
               });
    })) << "the supervisor and the effect";
    ASSERT_TRUE(tree.supervisor->signal(SIGSTOP));
    ASSERT_TRUE(eventually([&] { return stopped(tree.supervisor->pid()); }));
    ASSERT_TRUE(run.signal(SIGKILL));
    EXPECT_EQ(run.finish().status, 137);
    EXPECT_TRUE(eventually([&] { return !tree.supervisor->running(); }))
        << "the stopped supervisor outlived led-sim";
    for (const led_test::own_process &p : tree.all)
        EXPECT_TRUE(eventually([&] { return !p.running(); }))
            << "process " << p.pid() << " of the run is still running";
    tree.supervisor->signal(SIGKILL);
    for (const led_test::own_process &p : tree.all)
        p.signal(SIGKILL);
}

// The supervisor gone mid-run: the run fails at once, and says why.
TEST_P(killed_viewer, a_supervisor_that_dies_mid_run_fails_it_at_once)
{
    scratch s;
    s.sim.time_limit(20s);
    auto run = s.start(s.traced(args({"--speed", "10", "--duration", "30", "r", "breathe"})));
    ASSERT_TRUE(eventually([&] { return s.effect().has_value(); }));
    run_tree tree;
    ASSERT_TRUE(
        eventually([&] { return (tree = hold_run_tree(run.pid())).supervisor.has_value(); }));
    ASSERT_TRUE(tree.supervisor->signal(SIGKILL));
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("led-sim: the run's supervisor ended unexpectedly"));
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(seals, killed_viewer, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "sealed" : "unsealed"; });

// --- terminal mode, on a pseudo-terminal ---

// The terminal's size (0 by 0: one that does not say), environment, and
// with job_control the test plays an interactive shell: led-sim runs as a
// job, in a process group of its own in the terminal's foreground, whose
// parent is in the same session. Only such a job stops at Ctrl-Z (the
// group of a session leader is orphaned, and the kernel does not stop it).
struct pty_options {
    unsigned short cols = 0;
    unsigned short rows = 0;
    env_map env;
    bool job_control = false;
    const char *program = LED_SIM_BINARY; // or a shell that runs it
};

pid_t only_child_of(pid_t parent)
{
    const std::vector<pid_t> kids = ledproc::children(parent);
    return kids.empty() ? 0 : kids.front();
}

struct pty_run {
    pid_t pid = -1; // led-sim, or with job_control the shell
    pid_t job = -1; // led-sim
    int master = -1;
    std::string seen;

    pty_run(scratch &s, const std::vector<std::string> &args, const pty_options &o = {})
    {
        for (const auto &[k, v] : o.env)
            s.sim.set(k, v);
        winsize ws{o.rows, o.cols, 0, 0};
        if (!o.job_control) {
            pid = forkpty(&master, nullptr, nullptr, o.cols ? &ws : nullptr);
            if (pid == 0) {
                s.sim.exec_program(o.program, args);
            }
            job = pid;
            EXPECT_GT(pid, 0);
            return;
        }
        int slave = -1;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, o.cols ? &ws : nullptr), 0);
        pid = fork();
        if (pid == 0) {
            close(master);
            if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
                _exit(126);
            const pid_t child = fork();
            if (child == 0) {
                setpgid(0, 0);
                while (tcgetpgrp(slave) != getpid()) // the shell hands over the terminal
                    usleep(1000);
                for (int fd = 0; fd < 3; ++fd)
                    dup2(slave, fd);
                close(slave);
                s.sim.exec_program(LED_SIM_BINARY, args);
            }
            setpgid(child, child);
            tcsetpgrp(slave, child);
            int st = 0;
            waitpid(child, &st, 0); // not WUNTRACED: a stopped job is not an ended one
            _exit(shell_status(st));
        }
        close(slave);
        EXPECT_TRUE(eventually([&] { return (job = only_child_of(pid)) > 0; }));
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
    pty_run t(s, s.traced({"r", "breathe", "--speed", "20", "--duration", "30"}));
    // A red LED at level 3 or more, drawn in 24-bit colour.
    ASSERT_TRUE(t.read_until("\x1b[48;2;85;0;0m")) << t.seen;
    EXPECT_THAT(t.seen, HasSubstr(hide_cursor));
    EXPECT_THAT(t.seen, HasSubstr("LED6"));
    // The levels line comes after the blocks: the read may have stopped
    // between them.
    EXPECT_TRUE(t.read_until("r3 g0 b0")) << t.seen;
    EXPECT_FALSE(t.echo_on()) << "typed keys are not echoed into the drawing";
    // The effect by the pid the machine knows, not the sandbox's.
    const std::optional<pid_t> effect = s.effect();
    ASSERT_TRUE(effect);
    const pid_t machines = run_processes(t.pid)[*effect];
    ASSERT_GT(machines, 0);
    EXPECT_NE(machines, *effect) << "the sandbox's pid and the machine's differ";
    EXPECT_TRUE(t.read_until("effect pid " + std::to_string(machines) + " ")) << t.seen;

    ASSERT_EQ(write(t.master, "\x03", 1), 1); // Ctrl-C
    EXPECT_EQ(t.finish(), 0);
    EXPECT_TRUE(nothing_of_the_run_left());
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
    EXPECT_TRUE(t.echo_on());
}

// Every key that ends a run from the terminal: the effect's run ends as it
// should, a COMMAND cut short says so in its status, and the terminal is
// left as it was found in each case.
struct key_case {
    const char *name;
    char key;
    std::vector<std::string> args;
    int status;
    const char *last_line;
};

const key_case key_cases[] = {
    {"ctrl_backslash_ends_an_effect", '\x1c', {"r", "breathe"}, 0, "led-sim: stopped by SIGQUIT\n"},
    {"ctrl_c_cuts_a_command_short",
     '\x03',
     {"--", "sh", "-c", "led r breathe; sleep 60"},
     130,
     "led-sim: stopped by SIGINT (Ctrl-C)\n"},
    {"ctrl_backslash_cuts_a_command_short",
     '\x1c',
     {"--", "sh", "-c", "led r breathe; sleep 60"},
     131,
     "led-sim: stopped by SIGQUIT\n"},
};

class terminal_keys : public ::testing::TestWithParam<key_case> {};

TEST_P(terminal_keys, end_the_run_and_restore_the_terminal)
{
    const key_case &c = GetParam();
    scratch s;
    std::vector<std::string> args{"--speed", "20", "--duration", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pty_run t(s, s.traced(args));
    ASSERT_TRUE(t.read_until("\x1b[48;2;85;0;0m")) << t.seen; // red at level 3
    EXPECT_FALSE(t.echo_on());
    ASSERT_EQ(write(t.master, &c.key, 1), 1);
    EXPECT_EQ(t.finish(), c.status);
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
    EXPECT_THAT(
        t.seen,
        HasSubstr(std::string(c.last_line).replace(std::strlen(c.last_line) - 1, 1, "\r\n") +
                  restore_terminal))
        << "the last line, then the terminal as it was";
    EXPECT_TRUE(t.echo_on());
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(cases, terminal_keys, ::testing::ValuesIn(key_cases),
                         ::testing::PrintToStringParamName());

// The last line says how the run ended, below its last frame.
struct ending_case {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    int status;
    const char *last_line;
};

const ending_case ending_cases[] = {
    {"finished", LED_SIM_BINARY, {"g", "on"}, 0, "led-sim: finished"},
    {"finished_with_a_status",
     LED_SIM_BINARY,
     {"--", "sh", "-c", "led g on; exit 3"},
     3,
     "led-sim: finished, status 3"},
    {"at_duration",
     LED_SIM_BINARY,
     {"--duration", "0.5", "--speed", "20", "r", "breathe"},
     0,
     "led-sim: stopped at --duration"},
    // The picture, larger than the file size limit, cannot be written.
    {"failed",
     "/bin/sh",
     {"-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" --svg=\"$1\" --led=\"$2\" g on", LED_SIM_BINARY,
      "{svg}", "{stand_in}"},
     1,
     "led-sim: failed, status 1"},
};

class run_ending : public ::testing::TestWithParam<ending_case> {};

TEST_P(run_ending, says_how_on_its_last_line)
{
    const ending_case &c = GetParam();
    scratch s;
    const fs::path stand_in = raw_writer(s, {"PID write 0x01 0x3f ok"});
    std::vector<std::string> args = c.args;
    for (std::string &a : args)
        if (a == "{svg}")
            a = (s.dir / "picture.svg").string();
        else if (a == "{stand_in}")
            a = stand_in.string();
    pty_run t(s, args, {80, 24, {}, false, c.program});
    EXPECT_EQ(t.finish(), c.status) << t.seen;
    EXPECT_THAT(t.seen, HasSubstr(std::string(c.last_line) + "\r\n" + restore_terminal));
}

INSTANTIATE_TEST_SUITE_P(cases, run_ending, ::testing::ValuesIn(ending_cases),
                         ::testing::PrintToStringParamName());

TEST(terminal, a_steady_command_draws_once_and_exits_with_the_tools_status)
{
    scratch s;
    pty_run t(s, {"g", "on"});
    EXPECT_EQ(t.finish(), 0);
    size_t blocks = 0;
    for (size_t at = 0; (at = t.seen.find("\x1b[48;2;0;227;0m", at)) != std::string::npos; ++at)
        ++blocks;
    EXPECT_EQ(blocks, 12U) << t.seen; // six LEDs, two rows each
    EXPECT_THAT(t.seen, HasSubstr("r0 g8 b0  r0 g8 b0"));
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
}

TEST(terminal, levels_wider_than_a_column_keep_one_space_between_leds)
{
    scratch s;
    const board::led &led1 = board::leds[0];
    const fs::path writer =
        raw_writer(s, {"PID write 0x01 0x3f ok", "PID write " + hex(led1.red) + " 0xc8 ok",
                       "PID write " + hex(led1.green) + " 0x0a ok",
                       "PID write " + hex(led1.blue) + " 0x0b ok"});
    pty_run t(s, {"--led", writer.string(), "g", "on"});
    EXPECT_EQ(t.finish(), 0);
    EXPECT_THAT(t.seen, HasSubstr("r200 g10 b11 r0 g0 b0  "));
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
}

TEST(terminal, usage_text_comes_through_without_drawing)
{
    scratch s;
    pty_run t(s, {"g", "dim"});
    EXPECT_EQ(t.finish(), 3);
    EXPECT_THAT(t.seen, StartsWith("Usage: led [r|g|b]"));
    EXPECT_THAT(t.seen, Not(HasSubstr("\x1b["))) << "no drawing, no escapes";
}

// --- the terminal's conventions ---

// The lines a terminal shows of `out`, escape sequences left out.
std::vector<std::string> visible_lines(const std::string &out)
{
    std::vector<std::string> lines{""};
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b') { // ESC [ parameters final byte
            if (i + 1 < out.size() && out[i + 1] == '[')
                for (i += 2; i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7e); ++i) {
                }
            continue;
        }
        if (out[i] == '\n' || out[i] == '\r')
            lines.emplace_back();
        else
            lines.back() += out[i];
    }
    return lines;
}

// Every redraw moves the cursor up by exactly the lines the frame before
// it took: frames are drawn over each other, never piled up. Returns the
// first mismatch, or "".
std::string frames_in_place(const std::string &out)
{
    const std::regex up("\x1b\\[([0-9]+)A");
    size_t from = out.find(hide_cursor);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), up); it != std::sregex_iterator();
         ++it) {
        const auto at = static_cast<size_t>(it->position());
        const auto lines =
            static_cast<size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(from),
                                           out.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        if (from == std::string::npos || lines != std::stoul((*it)[1]))
            return "cursor up " + (*it)[1].str() + " after " + std::to_string(lines) +
                   " lines, at byte " + std::to_string(at);
        from = at;
    }
    return "";
}

size_t widest(const std::string &out)
{
    size_t w = 0;
    for (const std::string &l : visible_lines(out))
        w = std::max(w, l.size());
    return w;
}

// The header's words, as the window's rows, cut to its width: what a
// header line that draws the COMMAND reads like.
std::vector<std::string> header_lines(const std::string &seen, const std::string &start)
{
    std::vector<std::string> out;
    for (const std::string &l : visible_lines(seen))
        if (l.starts_with(start))
            out.push_back(l);
    return out;
}

TEST(terminal, the_header_says_when_the_script_has_ended_and_what_ends_its_effects)
{
    scratch s;
    pty_run t(s, s.traced({"--speed", "20", "--duration", "30", "--", "sh", "-c", "led r breathe"}),
              {120, 30, {}, false});
    ASSERT_TRUE(t.read_until("Ctrl-C stops its effects")) << t.seen;
    EXPECT_THAT(t.seen, HasSubstr("ended: sh -c 'led r breathe'"));
    ASSERT_EQ(write(t.master, "\x03", 1), 1);
    EXPECT_EQ(t.finish(), 0) << "the script had ended: Ctrl-C is how its effects end";
}

// At 40 columns, the writer keeps its line, and the script's name is cut
// with a marker where it does not fit.
TEST(terminal, a_narrow_window_keeps_the_writer_and_marks_a_cut_name)
{
    scratch s;
    pty_run t(s,
              s.traced({"--speed", "20", "--duration", "30", "--", "sh", "-c",
                        "led r breathe; sleep 60 # a comment that makes it long"}),
              {40, 10, {}, false});
    ASSERT_TRUE(t.read_until("led r breathe (pid ")) << t.seen;
    ASSERT_TRUE(t.read_until("\x1b[4A")) << "two header lines, the blocks, the levels";
    const std::optional<pid_t> effect = s.effect();
    ASSERT_TRUE(effect);
    EXPECT_THAT(t.seen, HasSubstr("led r breathe (pid " +
                                  std::to_string(run_processes(t.pid)[*effect]) + ")"));
    const std::vector<std::string> names = header_lines(t.seen, "t ");
    ASSERT_FALSE(names.empty()) << t.seen;
    EXPECT_THAT(names.back(), HasSubstr("   sh -c "));
    EXPECT_THAT(names.back(), EndsWith("..."));
    EXPECT_LT(widest(t.seen), 40U);
    ASSERT_EQ(write(t.master, "\x03", 1), 1);
    EXPECT_EQ(t.finish(), 130);
}

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;
};

const usage_case usage_cases[] = {
    {"help", {"--help"}, 0, true},
    {"h", {"-h"}, 0, true},
    {"help_among_words", {"r", "--help", "on"}, 0, true},
    {"no_arguments", {}, 2, false},
    {"options_only", {"--speed=3"}, 2, false},
};

class own_usage : public ::testing::TestWithParam<usage_case> {};

TEST_P(own_usage, is_led_sims_on_the_right_stream_with_its_status)
{
    const usage_case &c = GetParam();
    const led_test::result r = run_led_sim(c.args);
    const std::string &text = c.on_stdout ? r.out : r.err;
    EXPECT_THAT(text, StartsWith("Usage: led-sim "));
    EXPECT_THAT(text, HasSubstr("-- COMMAND"));
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(cases, own_usage, ::testing::ValuesIn(usage_cases),
                         ::testing::PrintToStringParamName());

struct option_form_case {
    const char *name;
    std::vector<std::string> args;
};

// The same run, its options written in the usual getopt_long ways.
const option_form_case option_form_cases[] = {
    {"before_with_equals", {"--speed=100", "--duration=0.3", "g", "blink_slow"}},
    {"after_words", {"g", "blink_slow", "--speed", "100", "--duration", "0.3"}},
    {"between_words", {"g", "--speed=100", "blink_slow", "--duration", "0.3"}},
};

class option_forms : public ::testing::TestWithParam<option_form_case> {};

TEST_P(option_forms, all_mean_the_same_run)
{
    const led_test::result r = run_led_sim(GetParam().args);
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 2U) << r.out;
    EXPECT_EQ(steps[0].time, "0.000");
    EXPECT_EQ(steps[0].colours[0], "#00e300");
    EXPECT_EQ(steps[1].time, "1.000");
    EXPECT_EQ(steps[1].colours[0], "#000000");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(cases, option_forms, ::testing::ValuesIn(option_form_cases),
                         ::testing::PrintToStringParamName());

TEST(option_forms, words_after_double_dash_are_the_commands_own)
{
    const led_test::result r = run_led_sim({"--", "echo", "--speed", "-h"});
    EXPECT_EQ(r.out, "--speed -h\n");
    EXPECT_EQ(r.status, 0);
    const led_test::result mixed = run_led_sim({"g", "--", "echo"});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_THAT(mixed.err, HasSubstr("'g'"));
}

TEST(terminal, help_is_plain_usage_with_status_zero)
{
    scratch s;
    pty_run t(s, {"--help"}, {80, 24, {}, false});
    EXPECT_EQ(t.finish(), 0);
    EXPECT_THAT(t.seen, StartsWith("Usage: led-sim "));
    EXPECT_THAT(t.seen, Not(HasSubstr("\x1b"))) << "no escapes in the usage";
}

// NO_COLOR as no-color.org has it: any value but the empty one means no
// colour; TERM=dumb the same.
struct plain_terminal_case {
    const char *name;
    env_map env;
    bool plain;
};

const plain_terminal_case plain_terminal_cases[] = {
    {"no_color", {{"NO_COLOR", "1"}}, true},
    {"no_color_zero", {{"NO_COLOR", "0"}}, true},
    {"no_color_empty_is_not_set", {{"NO_COLOR", ""}}, false},
    {"term_dumb", {{"TERM", "dumb"}}, true},
};

class plain_terminal : public ::testing::TestWithParam<plain_terminal_case> {};

TEST_P(plain_terminal, gets_the_lines_of_a_pipe_without_escapes_where_the_conventions_say)
{
    const plain_terminal_case &c = GetParam();
    scratch s;
    pty_run t(s, {"g", "on"}, {80, 24, c.env, false});
    EXPECT_EQ(t.finish(), 0);
    if (c.plain) {
        EXPECT_EQ(t.seen, "0.000" + six("#00e300") + six("0,8,0") + "\r\n");
    } else {
        EXPECT_THAT(t.seen, HasSubstr("\x1b[48;2;0;227;0m")) << "green drawn in colour";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, plain_terminal, ::testing::ValuesIn(plain_terminal_cases),
                         ::testing::PrintToStringParamName());

TEST(terminal, a_small_window_gets_a_compact_frame_that_fits)
{
    scratch s;
    pty_run t(s, {"r", "breathe", "--speed", "20", "--duration", "30"}, {40, 10, {}, false});
    ASSERT_TRUE(t.read_until("\x1b[48;2;85;0;0m")) << t.seen; // red at level 3
    // Redrawn at least once: two header lines (the effect's pid on the
    // second, a line of its own), the blocks and the levels.
    ASSERT_TRUE(t.read_until("\x1b[4A"));
    EXPECT_TRUE(t.read_until("\r\x1b[2Keffect pid ")) << "the effect on a header line of its own";
    // At Ctrl-C the terminal drops the output not yet read, the rest of a
    // frame perhaps: frames are counted in what came before it.
    const std::string drawn = t.seen;
    ASSERT_EQ(write(t.master, "\x03", 1), 1);
    EXPECT_EQ(t.finish(), 0);
    EXPECT_LT(widest(t.seen), 40U) << "a line would wrap";
    EXPECT_EQ(frames_in_place(drawn), "");
    EXPECT_THAT(t.seen, Not(HasSubstr("LED6"))) << "the full frame does not fit";
    EXPECT_THAT(t.seen, HasSubstr("3,0,0")) << "the levels still show";
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
}

// Below the smallest frame, one status line: every LED's colour, or as
// many as fit and "+N" for the N cut; the "+N" alone, cut, where not even
// the time fits. The last line, how the run ended, fits too (without
// "led-sim: ", then cut with "..."). Nothing is wider than the window,
// down to one column.
struct small_window_case {
    const char *name;
    unsigned short cols;
    unsigned short rows;
    std::vector<std::string> args;
    const char *status; // "" where the time of the step varies
    const char *last;
};

const small_window_case small_window_cases[] = {
    {"twenty_columns", 20, 10, {"g", "on"}, "0.000 #00e300 +5", "led-sim: finished"},
    {"thirty_by_four", 30, 4, {"g", "on"}, "0.000 #00e300 #00e300 +4", "led-sim: finished"},
    {"twelve_by_two",
     12,
     2,
     {"--speed", "20", "--duration", "1", "r", "breathe"},
     "",
     "stopped ..."},
    {"five_columns", 5, 3, {"g", "on"}, "+6", "f..."},
    {"one_column", 1, 1, {"g", "on"}, "+", "f"},
};

class small_window : public ::testing::TestWithParam<small_window_case> {};

TEST_P(small_window, gets_a_status_line_that_marks_the_leds_it_cuts_and_no_line_wider)
{
    const small_window_case &c = GetParam();
    scratch s;
    pty_run t(s, c.args, {c.cols, c.rows, {}, false});
    EXPECT_EQ(t.finish(), 0);
    EXPECT_THAT(t.seen, Not(HasSubstr("\x1b[48;2;"))) << "no frame of blocks";
    if (*c.status) {
        EXPECT_THAT(t.seen, HasSubstr(std::string("\x1b[2K") + c.status + "\r\n"));
    }
    const std::vector<std::string> lines = visible_lines(t.seen);
    EXPECT_NE(std::ranges::find(lines, c.last), lines.end()) << t.seen;
    EXPECT_LE(widest(t.seen), std::max(c.cols - 1, 1)) << "a line would wrap";
}

INSTANTIATE_TEST_SUITE_P(sizes, small_window, ::testing::ValuesIn(small_window_cases),
                         ::testing::PrintToStringParamName());

TEST(terminal, a_resize_redraws_in_the_new_size)
{
    scratch s;
    pty_run t(s, {"r", "breathe", "--speed", "20", "--duration", "30"}, {80, 24, {}, false});
    ASSERT_TRUE(t.read_until("LED6")) << t.seen;
    const size_t full = t.seen.size();
    winsize small{10, 40, 0, 0};
    ASSERT_EQ(ioctl(t.master, TIOCSWINSZ, &small), 0); // SIGWINCH to led-sim
    // A terminal may rewrap the old frame anywhere above the cursor: what
    // the old size drew is gone only if the screen is cleared from its top
    // (cursor home, erase below) before the new frame.
    ASSERT_TRUE(t.read_until("\x1b[H\x1b[J"));
    const size_t cleared = t.seen.find("\x1b[H\x1b[J", full);
    ASSERT_NE(cleared, std::string::npos);
    // Until led-sim sees the signal it draws in the old size (the rest of
    // the frame under way, perhaps one more): every frame begun before the
    // clear names the six LEDs.
    const std::string before = t.seen.substr(full, cleared - full);
    const auto count = [&](const std::regex &re) {
        return std::distance(std::sregex_iterator(before.begin(), before.end(), re),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count(std::regex("LED6")), count(std::regex("\x1b\\[[0-9]+A")))
        << "a frame of the new size before the clear";
    ASSERT_TRUE(eventually([&] {
        t.read_some();
        return t.seen.find("\x1b[4A", cleared) != std::string::npos;
    })) << "compact frames drawn over each other";
    const std::string after = t.seen.substr(cleared);
    EXPECT_THAT(after, Not(HasSubstr("LED6")));
    EXPECT_LT(widest(after), 40U);

    const size_t compact_end = t.seen.size();
    winsize big{24, 80, 0, 0};
    ASSERT_EQ(ioctl(t.master, TIOCSWINSZ, &big), 0);
    ASSERT_TRUE(eventually([&] {
        t.read_some();
        return t.seen.find("LED6", compact_end) != std::string::npos;
    })) << "the full frame comes back";
    ASSERT_EQ(write(t.master, "\x03", 1), 1);
    EXPECT_EQ(t.finish(), 0);
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
}

TEST(terminal, ctrl_z_restores_the_terminal_and_fg_redraws_whole)
{
    scratch s;
    pty_run t(s, s.traced({"r", "breathe", "--speed", "20", "--duration", "30"}),
              {80, 24, {}, true});
    ASSERT_TRUE(t.read_until("LED6")) << t.seen;
    EXPECT_FALSE(t.echo_on());
    // Unsealed, Ctrl-Z and Ctrl-C would reach every process of the job: the
    // tool's own short-lived processes end first, so that they reach
    // led-sim alone either way.
    const std::optional<pid_t> effect = s.effect();
    ASSERT_TRUE(effect);
    ASSERT_TRUE(eventually([&] { return only_left_of_run(t.job, s.tool_pids(), *effect); }));
    ASSERT_EQ(write(t.master, "\x1a", 1), 1); // Ctrl-Z: SIGTSTP to the job
    ASSERT_TRUE(eventually([&] {
        t.read_some();
        return stopped(t.job);
    })) << "led-sim did not stop";
    while (t.read_some(100) && !t.seen.ends_with(restore_terminal)) {
    }
    EXPECT_THAT(t.seen, EndsWith(restore_terminal))
        << "cursor shown and attributes reset while stopped";
    EXPECT_TRUE(t.echo_on()) << "typed keys echo while stopped";
    EXPECT_TRUE(stopped(t.job));

    const size_t resumed = t.seen.size();
    ASSERT_EQ(kill(-t.job, SIGCONT), 0); // fg
    ASSERT_TRUE(eventually([&] {
        t.read_some();
        const size_t names = t.seen.find("LED6", resumed);
        return names != std::string::npos &&
               t.seen.find('\n', t.seen.find('r', names)) != std::string::npos &&
               t.seen.find("\x1b[5A", names) != std::string::npos;
    })) << t.seen.substr(resumed);
    const std::string after = t.seen.substr(resumed);
    const size_t first_frame = after.find("LED6");
    EXPECT_EQ(after.rfind(hide_cursor, first_frame), 0U) << "the cursor is hidden again";
    EXPECT_THAT(after.substr(0, first_frame), Not(HasSubstr("A")))
        << "the first frame after fg is drawn whole, not over the old one";
    EXPECT_FALSE(t.echo_on());

    ASSERT_EQ(write(t.master, "\x03", 1), 1);
    EXPECT_EQ(t.finish(), 0);
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
    EXPECT_TRUE(t.echo_on());
}

// --- a whole script on one board ---

double seconds(const step_line &l) { return std::stod(l.time); }

// Red, green and blue of one LED's levels, "r,g,b".
std::array<int, 3> rgb_levels(const std::string &levels)
{
    std::array<int, 3> v{};
    std::istringstream in(levels);
    char comma = 0;
    in >> v[0] >> comma >> v[1] >> comma >> v[2];
    return v;
}

// Green, then red breathing, then blue blinking beside it. Each effect
// ends itself at its eighth pause, so the run ends by itself with the same
// steps however busy the machine is.
const char *const boot_script = "led g on; sleep 0.5; led r breathe; sleep 1; led b blink_fast";
constexpr size_t effect_pauses = 8;

struct preview_case {
    const char *name;
    std::vector<std::string> options;
};

const preview_case preview_cases[] = {
    {"real_time", {}},
    {"ten_times_as_fast", {"--speed", "10"}},
};

class script_preview : public ::testing::TestWithParam<preview_case> {};

bool any_blue(const step_line &l)
{
    return std::any_of(l.levels.begin(), l.levels.end(),
                       [](const std::string &led) { return rgb_levels(led)[2] != 0; });
}

TEST_P(script_preview, effects_of_several_commands_interleave_on_one_board)
{
    // Simulated time is never early: a step is read when its pause has come,
    // or later. How much later depends on the machine, so only the order
    // and the earliest times are checked.
    constexpr double early = 0.02;
    scratch s({{"LEDSIM_MAX_PAUSES", std::to_string(effect_pauses)}});
    s.sim.time_limit(30s);
    std::vector<std::string> args = s.traced(GetParam().options);
    for (const char *a : {"--", "sh", "-c", boot_script})
        args.emplace_back(a);
    const led_test::result r = s.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 2 * effect_pauses) << r.out;

    // Green from the start.
    EXPECT_EQ(steps[0].levels, std::vector<std::string>(6, "0,8,0")) << r.out;

    // Then red breathes alone, green darkened, its steps 0.3 s apart at the
    // least, until blue first lights.
    const auto blue = std::find_if(steps.begin() + 1, steps.end(), any_blue);
    ASSERT_NE(blue, steps.end()) << r.out;
    EXPECT_GE(seconds(*blue), 1.5 - early);
    size_t n = 0;
    for (auto it = steps.begin() + 1; it != blue; ++it, ++n) {
        const std::string red = std::to_string(breathe_level(n)) + ",0,0";
        // Blue's darkening writes may already show in the step before it.
        if (it + 1 == blue && it->levels != std::vector<std::string>(6, red))
            break;
        EXPECT_EQ(it->levels, std::vector<std::string>(6, red)) << "red step " << n << "\n"
                                                                << r.out;
        EXPECT_GE(seconds(*it), 0.5 + 0.3 * static_cast<double>(n) - early) << "red step " << n;
    }
    EXPECT_GE(n, 2U) << "red steps before blue\n" << r.out;

    // Then blue blinks and red goes on breathing: one chip, both effects
    // writing it, each LED's red up or down by one at most from step to
    // step (its darkening by blue passed over).
    int red_before = rgb_levels(steps[n].levels[0])[0];
    bool red_with_blue = false;
    bool red_without_blue = false;
    for (size_t j = n + 1; j < steps.size(); ++j) {
        for (const std::string &led : steps[j].levels) {
            const auto [red, green, blue_level] = rgb_levels(led);
            EXPECT_EQ(green, 0) << "step " << j;
            EXPECT_TRUE(blue_level == 0 || blue_level == 8) << "step " << j << ": " << led;
            red_with_blue |= red > 0 && blue_level == 8;
            red_without_blue |= red > 0 && blue_level == 0;
        }
        EXPECT_GE(seconds(steps[j]), seconds(steps[j - 1])) << "step " << j;
        const int red = rgb_levels(steps[j].levels[0])[0];
        if (red == 0)
            continue;
        EXPECT_LE(std::abs(red - red_before), 1) << "step " << j << "\n" << r.out;
        red_before = red;
    }
    EXPECT_TRUE(red_with_blue) << r.out;
    EXPECT_TRUE(red_without_blue) << r.out;
    // Both effects ran to their last pause: red at its eighth level, blue
    // at its eighth state.
    const int red_last = breathe_level(effect_pauses - 1);
    const int blue_last = expected::effect_level(expected::effect::blink_fast, effect_pauses - 1);
    EXPECT_EQ(steps.back().levels, std::vector<std::string>(6, std::to_string(red_last) + ",0," +
                                                                   std::to_string(blue_last)))
        << r.out;

    // Every process of the tool and of the script was stopped and reaped.
    EXPECT_GE(s.tool_pids().size(), 6U) << "the script, its sleeps, the tool's commands";
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(speeds, script_preview, ::testing::ValuesIn(preview_cases),
                         ::testing::PrintToStringParamName());

struct script_end_case {
    const char *name;
    const char *script;
    env_map env;
    int status;
    const char *last_levels; // of LED1, in the last step
};

const script_end_case script_end_cases[] = {
    {"steady_commands", "led g on; sleep 1; led r on", {}, 0, "8,0,0"},
    {"the_scripts_status", "led b on; exit 3", {}, 3, "0,0,8"},
    {"an_effect_stopped_by_the_script",
     "led g breathe; sleep 1; kill $(cat \"$LEDSIM_TRACE\" | awk '$2 == \"pause\" "
     "{ print $1; exit }'); led r off",
     {},
     0,
     "0,0,0"},
    // "Write i2c failed" in the effect, at the second write of its level-4 group.
    {"a_failing_effect", "led r breathe", {{"LEDSIM_FAIL_WRITE", "40"}}, 255, "4,0,0"},
};

class script_ends : public ::testing::TestWithParam<script_end_case> {};

TEST_P(script_ends, by_itself_when_no_effect_is_left_with_the_scripts_status)
{
    const script_end_case &c = GetParam();
    scratch s(c.env);
    s.sim.time_limit(20s); // then the preview did not end by itself
    const led_test::result r = s.run(s.traced({"--speed", "20", "--", "sh", "-c", c.script}));
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().levels[0], c.last_levels) << r.out;
    EXPECT_GE(s.tool_pids().size(), 2U) << "the script and the tool";
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(cases, script_ends, ::testing::ValuesIn(script_end_cases),
                         ::testing::PrintToStringParamName());

// The example boot script that the package installs, previewed as the
// README does: green breathes while the board starts, then turns steady.
// The effect it stops is its own, not another on the machine, such as the
// one started here with the mark of another script.
TEST(example_script, boot_leds_breathes_green_then_turns_it_steady_stopping_only_its_own_effect)
{
    const fs::path script =
        fs::path(__FILE__).parent_path() / ".." / ".." / "packaging" / "examples" / "boot-leds.sh";
    auto other = led_test::make_sim();
    other.time_scale(100).set("BOOT_LEDS", std::to_string(getpid()));
    const led_test::result started = other.run({"b", "blink_slow"});
    ASSERT_EQ(started.status, 0);
    led_test::lineage bystander;
    ASSERT_TRUE(led_test::wait_trace(started.trace_path, [&](const led_test::trace &t) {
        bystander = led_test::lineage_of(t, started.pid);
        return bystander.effect && !t.only({"pause"}, bystander.effect).empty();
    }));

    // It ends by itself once it has stopped its effect, long before the
    // duration (200 simulated seconds) would cut it short.
    scratch s;
    s.sim.time_limit(20s);
    const led_test::result r =
        s.run(s.traced({"--speed", "20", "--duration", "10", "--", script.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 4U) << r.out;
    for (size_t n = 0; n + 1 < steps.size(); ++n) {
        // Stopped halfway through a group, the effect's last step shows
        // the group before on the LEDs it had not reached.
        const std::string level = "0," + std::to_string(breathe_level(n)) + ",0";
        const std::string before = "0," + std::to_string(n > 0 ? breathe_level(n - 1) : 0) + ",0";
        for (const std::string &led : steps[n].levels)
            EXPECT_TRUE(led == level || (n + 2 == steps.size() && led == before))
                << "step " << n << ": " << led << "\n"
                << r.out;
    }
    EXPECT_EQ(steps.back().levels, std::vector<std::string>(6, "0,8,0")) << r.out;
    EXPECT_GE(seconds(steps.back()), 5.0) << "steady once the start-up is over";
    EXPECT_LT(seconds(steps.back()), 100.0) << "cut short by --duration";

    EXPECT_TRUE(led_test::own_process(bystander.effect).running()) << "another effect was stopped";
    EXPECT_EQ(led_test::stop(bystander.effect), 143);
}

TEST(terminal, the_header_names_the_led_command_that_wrote_last)
{
    scratch s;
    pty_run t(s,
              s.traced({"--speed", "20", "--duration", "30", "--", "sh", "-c",
                        "led g on; led r breathe"}),
              {100, 30, {}, false});
    ASSERT_TRUE(t.read_until("led r breathe (pid ")) << t.seen;
    const std::optional<pid_t> effect = s.effect();
    ASSERT_TRUE(effect);
    EXPECT_THAT(t.seen, HasSubstr("led r breathe (pid " +
                                  std::to_string(run_processes(t.pid)[*effect]) + ")"));
    ASSERT_TRUE(eventually([&] { return only_left_of_run(t.job, s.tool_pids(), *effect); }))
        << "the script has finished";
    ASSERT_EQ(write(t.master, "\x03", 1), 1); // Ctrl-C
    EXPECT_EQ(t.finish(), 0);
}

TEST(terminal, a_script_is_drawn_and_the_terminal_restored)
{
    scratch s;
    pty_run t(s, {"--speed", "20", "--", "sh", "-c", "led g on; sleep 1; led b on"});
    EXPECT_EQ(t.finish(), 0);
    EXPECT_THAT(t.seen, HasSubstr("\x1b[48;2;0;227;0m"));
    EXPECT_THAT(t.seen, HasSubstr("\x1b[48;2;0;0;227m"));
    EXPECT_THAT(t.seen, HasSubstr("led b on")) << "the script in the header";
    EXPECT_EQ(frames_in_place(t.seen), "");
    EXPECT_THAT(t.seen, EndsWith(restore_terminal));
}

// --- the picture ---

// One LED of the picture: where it is, and its colour from each time on
// (seconds into the loop).
struct picture_led {
    int x = 0;
    std::vector<std::pair<double, std::string>> changes;
};

struct picture {
    double loop = 0;       // seconds
    size_t animations = 0; // of the first LED that has any
    size_t repeating = 0;  // of them, those that repeat a period
    std::vector<picture_led> leds;
    std::vector<std::string> labels;
};

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; std::getline(in, w, sep);)
        out.push_back(w);
    return out;
}

// The value of attribute `name` in `element`, "" where it has none.
std::string attribute_of(std::string_view element, const std::string &name)
{
    const std::string key = " " + name + "=\"";
    const size_t at = element.find(key);
    if (at == std::string_view::npos)
        return {};
    const size_t from = at + key.size();
    return std::string(element.substr(from, element.find('"', from) - from));
}

double seconds_of(const std::string &clock_value)
{
    EXPECT_TRUE(clock_value.ends_with("s")) << clock_value;
    return std::stod(clock_value);
}

// An LED's animations, played as a browser plays them: either one that
// loops over the whole run, or several one after the other, each begun by
// the end of the one before and the first again by the end of the last. One
// with a repeatDur repeats its keyTimes and values, fractions of its dur,
// for that long. The changes are where the colour differs from before.
void play(std::string_view circle, size_t led, picture &p, picture_led &out)
{
    std::vector<std::string_view> animations;
    for (size_t at = circle.find("<animate "); at != std::string_view::npos;
         at = circle.find("<animate ", at + 1))
        animations.push_back(circle.substr(at, circle.find("/>", at) - at));
    if (p.animations == 0) {
        p.animations = animations.size();
        p.repeating = static_cast<size_t>(std::ranges::count_if(
            animations, [](std::string_view a) { return !attribute_of(a, "repeatDur").empty(); }));
    }
    double start = 0;
    const auto add = [&](double t, const std::string &colour) {
        if (out.changes.empty() || out.changes.back().second != colour)
            out.changes.emplace_back(t, colour);
    };
    for (size_t k = 0; k < animations.size(); ++k) {
        const std::string_view a = animations[k];
        const double dur = seconds_of(attribute_of(a, "dur"));
        const std::vector<std::string> times = split(attribute_of(a, "keyTimes"), ';');
        const std::vector<std::string> colours = split(attribute_of(a, "values"), ';');
        EXPECT_EQ(times.size(), colours.size());
        EXPECT_EQ(attribute_of(a, "calcMode"), "discrete");
        if (animations.size() == 1) {
            EXPECT_EQ(attribute_of(a, "repeatCount"), "indefinite");
        } else {
            const std::string id = "l" + std::to_string(led) + "s";
            EXPECT_EQ(attribute_of(a, "id"), id + std::to_string(k));
            EXPECT_EQ(attribute_of(a, "begin"),
                      k == 0 ? "0s;" + id + std::to_string(animations.size() - 1) + ".end"
                             : id + std::to_string(k - 1) + ".end");
            EXPECT_EQ(attribute_of(a, "fill"), "freeze");
        }
        const std::string repeat_dur = attribute_of(a, "repeatDur");
        const double length = repeat_dur.empty() ? dur : seconds_of(repeat_dur);
        for (size_t m = 0; static_cast<double>(m) * dur < length - 1e-9; ++m)
            for (size_t i = 0; i < std::min(times.size(), colours.size()); ++i)
                if (const double t = (static_cast<double>(m) + std::stod(times[i])) * dur;
                    repeat_dur.empty() || t < length - 1e-9)
                    add(start + t, colours[i]);
        start += length;
    }
    p.loop = start;
}

// Read by hand, as std::regex recurses once a character and a long run's
// picture has attributes of a hundred kilobytes.
picture read_picture(const std::string &svg)
{
    picture p;
    for (size_t at = svg.find("<circle "); at != std::string::npos;
         at = svg.find("<circle ", at + 1)) {
        const size_t tag_end = svg.find('>', at);
        const std::string_view tag = std::string_view(svg).substr(at, tag_end - at);
        picture_led led;
        led.x = std::stoi(attribute_of(tag, "cx"));
        const std::string fill = attribute_of(tag, "fill");
        EXPECT_TRUE(std::regex_match(fill, std::regex("#[0-9a-f]{6}"))) << fill;
        if (svg.compare(tag_end, 9, "><animate") == 0) {
            play(std::string_view(svg).substr(tag_end, svg.find("</circle>", tag_end) - tag_end),
                 p.leds.size(), p, led);
            EXPECT_FALSE(led.changes.empty());
            if (!led.changes.empty()) {
                EXPECT_EQ(fill, led.changes.front().second) << "the first colour is also the fill";
            }
        } else {
            led.changes.emplace_back(0, fill);
        }
        p.leds.push_back(led);
    }
    const std::regex label(">(LED[0-9])</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label);
         it != std::sregex_iterator(); ++it)
        p.labels.push_back((*it)[1]);
    return p;
}

// Six LEDs, left to right in board order, with their names.
void expect_board_layout(const picture &p)
{
    ASSERT_EQ(p.leds.size(), 6U);
    for (size_t i = 1; i < p.leds.size(); ++i)
        EXPECT_GT(p.leds[i].x, p.leds[i - 1].x);
    EXPECT_EQ(p.labels, (std::vector<std::string>{"LED1", "LED2", "LED3", "LED4", "LED5", "LED6"}));
}

// Each LED's colour changes as the piped lines show them, from a dark chip,
// at their times `within` seconds.
void expect_picture_of(const picture &p, const std::vector<step_line> &steps, double within = 0.002)
{
    ASSERT_EQ(p.leds.size(), 6U);
    for (size_t led = 0; led < 6; ++led) {
        std::vector<std::pair<double, std::string>> want;
        if (steps.empty() || seconds(steps.front()) > 0)
            want.emplace_back(0, "#000000");
        for (const step_line &st : steps)
            if (want.empty() || want.back().second != st.colours[led])
                want.emplace_back(seconds(st), st.colours[led]);
        const auto &got = p.leds[led].changes;
        ASSERT_EQ(got.size(), want.size()) << "LED" << led + 1;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].second, want[i].second) << "LED" << led + 1 << " change " << i;
            EXPECT_NEAR(got[i].first, want[i].first, within) << "LED" << led + 1 << " change " << i;
        }
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_GE(p.loop, seconds(steps.back()) - 0.001) << "the loop holds the last step";
}

TEST(svg, the_picture_of_a_breathe_run_has_its_steps_in_board_order)
{
    scratch s;
    const fs::path file = s.dir / "breathe.svg";
    const led_test::result r =
        run_led_sim({"--svg", file.string(), "--duration", "1.5", "--speed", "10", "r", "breathe"});
    EXPECT_EQ(r.status, 0);
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 20U) << r.out;
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(steps[i].levels[0], std::to_string(breathe_level(i)) + ",0,0");
    const picture p = read_picture(file_text(file));
    expect_board_layout(p);
    expect_picture_of(p, steps);
    EXPECT_NEAR(p.loop, 0.3 * static_cast<double>(steps.size()), 0.31) << "one step's pause";
    fs::remove(file);
}

TEST(svg, the_picture_of_a_script_has_its_steps_on_the_one_clock)
{
    scratch s;
    const fs::path file = s.dir / "script.svg";
    const led_test::result r = run_led_sim(
        {"--svg=" + file.string(), "--speed=20", "--", "sh", "-c", "led g on; sleep 1; led b on"});
    EXPECT_EQ(r.status, 0);
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_EQ(steps.size(), 2U) << r.out;
    const picture p = read_picture(file_text(file));
    expect_board_layout(p);
    expect_picture_of(p, steps);
    fs::remove(file);
}

// The steps wait in the spool in batches of some two thousand: a run of
// several batches, stopped by Ctrl-C once it has them, has every change of
// its lines (to a file, as a pipe nobody reads would hold led-sim up) in
// the picture.
TEST(svg, the_picture_of_a_long_run_has_every_change)
{
    scratch s;
    const fs::path file = s.dir / "long.svg";
    const fs::path lines = s.dir / "lines";
    auto run = s.sim.start_program(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" > \"" + lines.string() + "\"", LED_SIM_BINARY,
                    "--trace=" + s.sim.trace_path(), "--svg", file.string(), "--speed", "1000",
                    "--duration", "600", "g", "blink_fast"});
    constexpr size_t batches_of_steps = 7000;
    EXPECT_TRUE(eventually(
        [&] {
            const auto events = s.events();
            std::this_thread::sleep_for(100ms);
            return std::ranges::count_if(events, [](const auto &e) { return e.kind == "pause"; }) >=
                   static_cast<long>(batches_of_steps);
        },
        120s))
        << "the effect's pauses never came";
    ASSERT_TRUE(led_test::own_process(run.pid()).signal(SIGINT));
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<step_line> steps = parse_lines(file_text(lines));
    ASSERT_GE(steps.size(), batches_of_steps);
    const picture p = read_picture(file_text(file));
    expect_board_layout(p);
    // A change's time is a fraction of the loop, to five digits.
    expect_picture_of(p, steps, p.loop * 1e-5);
    fs::remove(file);
}

// An effect on the tool's own clock repeats its period exactly: the picture
// holds it once, with how long it repeats, and still plays every step of
// the lines; it stays as small however long the run.
TEST(svg, a_periodic_run_is_written_once_with_its_repeats_and_plays_as_its_lines)
{
    scratch s;
    const fs::path file = s.dir / "periodic.svg";
    const led_test::result r =
        run_led_sim({"--svg", file.string(), "--speed", "1000", "--duration", "3", "g", "breathe"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), 100U) << "some five periods at the least";
    const std::string svg = file_text(file);
    const picture p = read_picture(svg);
    expect_board_layout(p);
    expect_picture_of(p, steps);
    EXPECT_EQ(p.repeating, 1U) << svg;
    EXPECT_LE(p.animations, 4U) << "plain changes before and after the repeat at most";
    EXPECT_LT(svg.size(), 8000U) << "the size of one period, not of " << steps.size() << " steps";
    fs::remove(file);
}

// A script's colours come back, but after gaps of real time that differ:
// the picture keeps every change, in one animation over the run.
TEST(svg, a_picture_of_a_script_that_does_not_repeat_keeps_every_change)
{
    scratch s;
    const fs::path file = s.dir / "script.svg";
    const led_test::result r =
        run_led_sim({"--svg=" + file.string(), "--speed=20", "--", "sh", "-c",
                     "for d in 1 2 1 2 1 2; do led g on; sleep 0.$d; led b on; sleep 0.$d; done"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_EQ(steps.size(), 12U) << r.out;
    const picture p = read_picture(file_text(file));
    expect_board_layout(p);
    expect_picture_of(p, steps);
    EXPECT_EQ(p.animations, 1U);
    EXPECT_EQ(p.repeating, 0U);
    fs::remove(file);
}

TEST(svg, a_picture_that_cannot_be_written_is_an_error_before_the_run)
{
    scratch s;
    const led_test::result r =
        s.run(s.traced({"--svg", (s.dir / "no" / "such.svg").string(), "g", "on"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("can't write"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(s.sim.trace_path())) << "the tool did not run";
    EXPECT_TRUE(fs::is_empty(s.dir)) << "nothing is left behind";
}

// The README's picture: made by
//   build/sim/led-sim --svg doc/breathe.svg --duration 6 r breathe
TEST(svg, the_readmes_picture_is_red_breathing_on_the_board)
{
    const fs::path doc = fs::path(__FILE__).parent_path() / ".." / ".." / "doc" / "breathe.svg";
    const picture p = read_picture(file_text(doc));
    expect_board_layout(p);
    // The chip model's red at each breathe level (level/9 of full).
    const char *const red_at[] = {"#000000", "#1c0000", "#390000", "#550000", "#710000",
                                  "#8e0000", "#aa0000", "#c60000", "#e30000", "#ff0000"};
    std::vector<step_line> steps;
    for (size_t n = 0; n < expected::breathe_cycle.size(); ++n) {
        char t[16];
        (void)snprintf(t, sizeof t, "%.3f", 0.3 * static_cast<double>(n));
        steps.push_back({t, std::vector<std::string>(6, red_at[expected::breathe_cycle[n]]), {}});
    }
    expect_picture_of(p, steps);
    EXPECT_NEAR(p.loop, 6.0, 0.001) << "20 steps of 0.3 s, looping";
    EXPECT_LT(file_text(doc).size(), 8000U) << "small enough for a README";
}

// --- woken only by change ---

// How often every process of a running led-sim's run has been woken so
// far, led-sim's own included.
long wakeups_of_run(pid_t led_sim)
{
    long total = ledproc::wakeups(led_sim);
    for (const auto &[inner, here] : run_processes(led_sim))
        total += ledproc::wakeups(here);
    for (const pid_t p : ledproc::children(led_sim)) // bubblewrap, or the supervisor
        total += ledproc::wakeups(p);
    return total;
}

struct idle_case {
    const char *name;
    std::vector<std::string> args;
    bool drawn;
};

// At 0.01 the effect's next pause lasts 30 s: once its first steps are
// shown, nothing of the run has anything to do.
const idle_case idle_cases[] = {
    {"piped", {"--speed", "0.01", "r", "breathe"}, false},
    {"drawn_script", {"--speed", "0.01", "--", "sh", "-c", "led r breathe"}, true},
};

class idle_run : public ::testing::TestWithParam<idle_case> {};

TEST_P(idle_run, wakes_no_process_while_nothing_changes)
{
    const idle_case &c = GetParam();
    scratch s;
    std::vector<std::string> args = s.traced({"--duration", "60"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::optional<led_test::sim_builder::running> piped;
    std::optional<pty_run> drawn;
    pid_t led_sim = 0;
    if (c.drawn) {
        drawn.emplace(s, args, pty_options{80, 24, {}, false});
        led_sim = drawn->job;
    } else {
        piped.emplace(s.start(args));
        led_sim = piped->pid();
    }
    // Once what the first pause brought is shown (the count the same three
    // times over 0.4 s), the count stands still.
    long settled = -1;
    int same = 0;
    constexpr auto limit = 20s;
    const auto settles = [&] {
        if (drawn)
            drawn->read_some(0);
        const long n = wakeups_of_run(led_sim);
        same = n == settled ? same + 1 : 0;
        settled = n;
        std::this_thread::sleep_for(200ms);
        return same == 2;
    };
    const bool still =
        eventually([&] { return s.effect().has_value(); }, limit) && eventually(settles, limit);
    EXPECT_TRUE(still) << "the run never stopped waking";
    if (still) {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(wakeups_of_run(led_sim), settled) << "woken with nothing to do";
    }
    ASSERT_TRUE(led_test::own_process(led_sim).signal(SIGINT));
    const int status = drawn ? drawn->finish() : piped->finish().status;
    EXPECT_EQ(status, 0) << "an effect stopped by Ctrl-C";
}

INSTANTIATE_TEST_SUITE_P(cases, idle_run, ::testing::ValuesIn(idle_cases),
                         ::testing::PrintToStringParamName());

} // namespace
