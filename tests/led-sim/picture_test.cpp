// The picture (--svg): read back as a browser plays it, against the plain
// lines of the same run, frame for frame.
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

} // namespace
