// led-sim's live view in a real terminal of a given size, resized while it
// draws: tmux plays the terminal (its own server, no terminal of ours
// needed), and what its pane holds is read back with capture-pane. At any
// size the pane holds exactly one frame, and no line of it is wider than
// the window.
#include "led_sim.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using namespace led_sim_test;

struct pane {
    std::vector<std::string> lines;        // as the pane shows them
    std::vector<std::string> joined_lines; // wrapped lines joined again
};

// A tmux server of the test's own, with one window running led-sim.
class terminal {
  public:
    terminal(scratch &s, unsigned cols, unsigned rows, const std::vector<std::string> &args)
        : s_(s), socket_((s.dir / "tmux.socket").string())
    {
        s_.sim.unset("TMUX");
        std::string command = "exec '" + std::string(LED_SIM_BINARY) + "'";
        for (const std::string &a : args)
            command += " '" + a + "'";
        tmux({"new-session", "-d", "-s", "led", "-x", std::to_string(cols), "-y",
              std::to_string(rows), command});
        tmux({"set-option", "-t", "led", "remain-on-exit", "on"});
        server_ =
            static_cast<pid_t>(std::stol("0" + tmux({"display-message", "-p", "#{pid}"}).out));
    }
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;
    // Ctrl-C ends led-sim, which stops its effect; then the server goes.
    // The server is the test's (its subreaper's) child once it has left
    // the client: it is reaped here, not left to the end of the suite.
    ~terminal()
    {
        tmux({"send-keys", "-t", "led", "C-c"});
        EXPECT_TRUE(eventually([&] {
            return tmux({"display-message", "-p", "-t", "led", "#{pane_dead}"}).out == "1\n";
        })) << "led-sim did not end at Ctrl-C";
        tmux({"kill-server"});
        const bool ended = server_ <= 0 || led_test::wait_end(server_).has_value();
        EXPECT_TRUE(ended) << "the tmux server did not end";
    }

    led_test::result tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-S", socket_, "-f", "/dev/null"});
        return s_.sim.run_program(LED_TMUX, args);
    }
    void resize(unsigned cols, unsigned rows) const
    {
        EXPECT_EQ(tmux({"resize-window", "-t", "led", "-x", std::to_string(cols), "-y",
                        std::to_string(rows)})
                      .status,
                  0);
    }
    pane capture() const
    {
        pane p;
        std::istringstream plain(tmux({"capture-pane", "-p", "-t", "led"}).out);
        for (std::string l; std::getline(plain, l);)
            p.lines.push_back(l);
        std::istringstream unwrapped(tmux({"capture-pane", "-p", "-J", "-t", "led"}).out);
        for (std::string l; std::getline(unwrapped, l);)
            p.joined_lines.push_back(l);
        return p;
    }

  private:
    scratch &s_;
    std::string socket_;
    pid_t server_ = 0;
};

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

// A frame starts with its header ("led r breathe   t 1.200 s ...") or,
// where no frame fits, is one status line: the time and the colours of as
// many LEDs as fit, "+N" for the N left out ("1.200 #710000 +5").
const std::regex header("^led r breathe   t ([0-9]+\\.[0-9]{3}) s");
const std::regex status_line("^([0-9]+\\.[0-9]{3})((?: #[0-9a-f]{6})*)(?: \\+([1-6]))?( |$)");

struct frames {
    size_t count = 0;
    double time = -1; // of the last one
    bool full = false;
};

frames frames_in(const pane &p)
{
    frames f;
    for (const std::string &l : p.lines) {
        std::smatch m;
        if (std::regex_search(l, m, header) || std::regex_search(l, m, status_line)) {
            ++f.count;
            f.time = std::stod(m[1]);
        }
        f.full = f.full || l.find("LED6") != std::string::npos;
    }
    return f;
}

// Waits until the pane holds one frame drawn later than `after`, then
// checks a later one again.
void expect_one_frame_that_fits(const terminal &t, unsigned cols, double after, bool full)
{
    pane p;
    ASSERT_TRUE(eventually(
        [&] {
            p = t.capture();
            const frames f = frames_in(p);
            return f.count == 1 && f.time > after && f.full == full;
        },
        10s))
        << cols << " columns:\n"
        << joined(p.lines);
    const double first = frames_in(p).time;
    ASSERT_TRUE(eventually([&] { return frames_in(p = t.capture()).time > first; }, 10s));
    const frames f = frames_in(p);
    EXPECT_EQ(f.count, 1U) << joined(p.lines);
    EXPECT_EQ(f.full, full) << joined(p.lines);
    for (const std::string &l : p.joined_lines)
        EXPECT_LT(l.size(), cols) << "wider than the window: " << l;
    for (const std::string &l : p.lines) {
        // Every LED is on the status line, or counted in its "+N".
        if (std::smatch m; std::regex_search(l, m, status_line)) {
            const auto shown = std::count(m[2].first, m[2].second, '#');
            EXPECT_EQ(shown + (m[3].matched ? std::stol(m[3]) : 0), 6) << l;
        }
        // The header names the effect by its pid, or leaves the label out.
        const size_t label = l.find("effect pid");
        const bool whole = std::regex_search(l.substr(std::min(label, l.size())),
                                             std::regex("^effect pid [0-9]+"));
        EXPECT_TRUE(label == std::string::npos || whole) << l;
    }
}

struct size_case {
    const char *name;
    unsigned cols;
    unsigned rows;
    bool full; // the full frame fits
};

const size_case size_cases[] = {
    {"wide", 100, 30, true},    {"small", 40, 10, false},
    {"tiny", 20, 5, false},     {"one_row", 40, 1, false}, // the status line, never scrolled away
    {"leds_cut", 30, 4, false},                            // two LEDs and "+4"
    {"no_led", 12, 2, false},                              // the time and "+6"
};

class terminal_size : public ::testing::TestWithParam<size_case> {};

const std::vector<std::string> breathe = {"--speed", "20", "--duration", "60", "r", "breathe"};

TEST_P(terminal_size, the_pane_holds_one_frame_and_no_line_wider_than_it)
{
    if (!*LED_TMUX)
        GTEST_SKIP() << "no tmux";
    const size_case &c = GetParam();
    scratch s;
    const terminal t(s, c.cols, c.rows, breathe);
    expect_one_frame_that_fits(t, c.cols, 0.5, c.full);
}

INSTANTIATE_TEST_SUITE_P(sizes, terminal_size, ::testing::ValuesIn(size_cases),
                         ::testing::PrintToStringParamName());

TEST(terminal_size, a_shrink_and_a_grow_leave_one_frame_each_time)
{
    if (!*LED_TMUX)
        GTEST_SKIP() << "no tmux";
    scratch s;
    const terminal t(s, 100, 30, breathe);
    expect_one_frame_that_fits(t, 100, 0.5, true);
    t.resize(30, 4);
    expect_one_frame_that_fits(t, 30, frames_in(t.capture()).time, false);
    t.resize(100, 30);
    expect_one_frame_that_fits(t, 100, frames_in(t.capture()).time, true);
}

} // namespace
