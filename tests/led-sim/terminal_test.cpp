// led-sim on a pseudo-terminal: the drawing, the keys, the header, its own
// usage, the window's size and the terminal's conventions, and the terminal
// as led-sim leaves it.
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

// --- terminal mode, on a pseudo-terminal ---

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

} // namespace
