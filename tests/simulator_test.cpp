// The simulated adapter itself: it must never give the tool a failure that
// a real adapter cannot, and it must say when it is not in place.
#include "harness.h"

#include <filesystem>

namespace {

using namespace std::chrono_literals;

using led_test::lineage;
using led_test::lineage_of;
using led_test::make_sim;
using led_test::signal_status;
using led_test::stop;
using led_test::trace;
using led_test::wait_end;
using led_test::wait_trace;

// What happens to the chip file under a running effect: someone empties
// it, or puts a new file in its place.
struct chip_file_case {
    const char *name;
    void (*change)(const std::string &path);
};

const chip_file_case chip_file_cases[] = {
    {"truncated", [](const std::string &path) { std::filesystem::resize_file(path, 0); }},
    {"replaced",
     [](const std::string &path) {
         const std::string fresh = path + ".new";
         std::ofstream(fresh, std::ios::binary) << "x";
         std::filesystem::rename(fresh, path);
     }},
};

class chip_file : public ::testing::TestWithParam<chip_file_case> {};

TEST_P(chip_file, changed_under_a_running_effect_is_written_anew)
{
    const board::colour &red = board::colours[board::red];
    constexpr int pauses = 40;
    auto sim = make_sim();
    sim.time_scale(0.01).max_pauses(pauses);
    const auto r = sim.run({red.word, "breathe"});
    ASSERT_EQ(r.status, 0);
    lineage l;
    ASSERT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect && t.only({"pause"}, l.effect).size() >= 3;
    }));
    GetParam().change(r.state_path);

    // It ends as it was told to, at its last pause, not by SIGBUS.
    EXPECT_EQ(wait_end(l.effect), signal_status(SIGTERM));
    const auto bus = r.bus();
    EXPECT_EQ(bus.only({"pause"}, l.effect).size(), static_cast<size_t>(pauses));
    EXPECT_EQ(bus.only({"chip-file"}), std::vector<std::string>{});
    // The file holds a whole chip again, red at the level of the last group.
    const std::vector<int> regs = r.registers();
    ASSERT_EQ(regs.size(), static_cast<size_t>(board::register_count));
    const int last = board::effect_level(board::effect::breathe, pauses - 1);
    for (int reg : red.channels)
        EXPECT_EQ(regs[static_cast<size_t>(reg)], last) << "register " << reg;
}

INSTANTIATE_TEST_SUITE_P(simulator, chip_file, ::testing::ValuesIn(chip_file_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(simulator, a_huge_time_scale_sleeps_instead_of_overflowing)
{
    auto sim = make_sim();
    sim.set("LEDSIM_TIME_SCALE", "1e30");
    const auto r = sim.run({"g", "blink_fast"});
    ASSERT_EQ(r.status, 0);
    lineage l;
    ASSERT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect && !t.only({"pause"}, l.effect).empty();
    }));
    // A pause that overflowed would be skipped, and the next group follow.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.bus().only({"pause"}, l.effect).size(), 1U);
    EXPECT_EQ(stop(l.effect), signal_status(SIGTERM));
}

} // namespace
