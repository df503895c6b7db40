// A whole script on one board: several commands' effects on one clock, its
// end and status, the example boot script as the README previews it, and
// the script drawn on a terminal.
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

// --- a whole script on one board ---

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

} // namespace
