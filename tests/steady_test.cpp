// Steady light: the exact writes on the bus for every colour and level, and
// the registers they leave behind.
#include "harness.h"

namespace {

using led_test::add_group;
using led_test::blue_regs;
using led_test::green_regs;
using led_test::make_sim;
using led_test::red_regs;
using led_test::setup_writes;

struct steady_case {
    const char *name;
    std::vector<std::string> words;
    // The two colours darkened, in order, then the colour set and its level.
    std::vector<int> dark_first, dark_second, active;
    int level;
};

const steady_case steady_cases[] = {
    {"red_on", {"r", "on"}, blue_regs, green_regs, red_regs, 8},
    {"red_off", {"r", "off"}, blue_regs, green_regs, red_regs, 0},
    {"blue_on", {"b", "on"}, red_regs, green_regs, blue_regs, 8},
    {"blue_off", {"b", "off"}, red_regs, green_regs, blue_regs, 0},
    {"green_on", {"g", "on"}, blue_regs, red_regs, green_regs, 8},
    {"green_off", {"g", "off"}, blue_regs, red_regs, green_regs, 0},
};

class steady : public ::testing::TestWithParam<steady_case> {};

TEST_P(steady, writes_setup_darkens_the_others_then_sets_the_colour)
{
    const steady_case &c = GetParam();
    auto sim = make_sim();
    const auto r = sim.run(c.words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const auto bus = r.bus();
    const std::vector<std::string> expected = {"open /dev/i2c-0 3", "funcs 0x0eff0009",
                                               "slave-force 0x23 ok"};
    const auto lines = bus.lines();
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected);
    auto writes = setup_writes();
    add_group(writes, c.dark_first, 0);
    add_group(writes, c.dark_second, 0);
    add_group(writes, c.active, c.level);
    EXPECT_EQ(bus.only({"write"}), writes);
    EXPECT_EQ(lines.size(), 3U + 20U) << "nothing but the 20 writes after the setup";
    for (const auto &e : bus.events)
        EXPECT_EQ(e.pid, bus.events.front().pid) << "a steady command runs in one process";
}

INSTANTIATE_TEST_SUITE_P(cli, steady, ::testing::ValuesIn(steady_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Registers 0x00..0x13 end the same whatever an earlier run left in them.
struct registers_case {
    const char *name;
    std::vector<std::string> words;
    const std::vector<int> *lit; // registers at level 8, or none
};

const registers_case registers_cases[] = {
    {"red_off_darkens_all_18", {"r", "off"}, nullptr},
    {"blue_on", {"b", "on"}, &blue_regs},
    {"green_on", {"g", "on"}, &green_regs},
};

class final_registers : public ::testing::TestWithParam<registers_case> {};

TEST_P(final_registers, are_rewritten_whatever_was_there)
{
    const registers_case &c = GetParam();
    auto sim = make_sim();
    sim.registers(0xA5);
    const auto r = sim.run(c.words);
    ASSERT_EQ(r.status, 0);
    std::vector<int> expected(0x14, 0);
    expected[0x01] = 0x3F;
    if (c.lit)
        for (int reg : *c.lit)
            expected[static_cast<size_t>(reg)] = 8;
    EXPECT_EQ(r.registers(), expected);
}

INSTANTIATE_TEST_SUITE_P(cli, final_registers, ::testing::ValuesIn(registers_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
