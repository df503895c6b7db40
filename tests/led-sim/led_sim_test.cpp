// led-sim, the demo board: runs the real led under the simulated adapter and
// shows the six LEDs, for two words or for a whole script. These tests run
// the built led-sim, piped and on a pseudo-terminal, and check what it
// shows against what the tool wrote, that the tool's (or the script's) own
// output and status come through, and that no process of the tool outlives
// it. The run directories, statuses, stream reading and the end-of-suite
// check for leftover processes come from the main harness.
#include "led_sim.h"
#include "pty_run.h"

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
