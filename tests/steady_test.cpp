// Steady light: the exact writes on the bus for every colour and level, and
// the registers they leave behind.
#include "harness.h"

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using led_test::colour_named;
using led_test::command_case;
using led_test::command_cases;
using led_test::make_sim;
using led_test::registers_after;
using led_test::state_named;
using led_test::write_lines;

// Every colour with every state that does not detach.
class steady : public ::testing::TestWithParam<command_case> {};

TEST_P(steady, writes_setup_darkens_the_others_then_sets_the_colour)
{
    const command_case &c = GetParam();
    auto sim = make_sim();
    const auto r = sim.run({c.colour->word, c.state->word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const auto bus = r.bus();
    const std::vector<std::string> expected = {led_test::loaded_line(), "open /dev/i2c-0 3",
                                               "funcs 0x0eff0009", "slave-force 0x23 ok"};
    const auto lines = bus.lines();
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
    const int level = expected::effect_level(c.state->kind, 0);
    EXPECT_EQ(bus.only({"write"}), write_lines(expected::steady(*c.colour, level)));
    EXPECT_EQ(lines.size(), expected.size() + expected::steady_writes)
        << "nothing but the 20 writes after the setup";
    for (const auto &e : bus.events)
        EXPECT_EQ(e.pid, bus.events.front().pid) << "a steady command runs in one process";
}

INSTANTIATE_TEST_SUITE_P(cli, steady, ::testing::ValuesIn(command_cases(false)),
                         ::testing::PrintToStringParamName());

// One command written out as numbers, apart from the tables every other test
// reads: tables that drifted together with the tool would still show here.
TEST(steady, green_on_is_these_twenty_writes)
{
    auto sim = make_sim();
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.bus().only({"write"}), (std::vector<std::string>{
                                           // setup
                                           "write 0x00 0x00 ok",
                                           "write 0x01 0x3f ok",
                                           // blue dark
                                           "write 0x03 0x00 ok",
                                           "write 0x06 0x00 ok",
                                           "write 0x09 0x00 ok",
                                           "write 0x0c 0x00 ok",
                                           "write 0x12 0x00 ok",
                                           "write 0x0f 0x00 ok",
                                           // red dark
                                           "write 0x04 0x00 ok",
                                           "write 0x07 0x00 ok",
                                           "write 0x0a 0x00 ok",
                                           "write 0x0b 0x00 ok",
                                           "write 0x11 0x00 ok",
                                           "write 0x0e 0x00 ok",
                                           // green lit
                                           "write 0x02 0x08 ok",
                                           "write 0x05 0x08 ok",
                                           "write 0x08 0x08 ok",
                                           "write 0x0d 0x08 ok",
                                           "write 0x13 0x08 ok",
                                           "write 0x10 0x08 ok",
                                       }));
    // Registers 0x00..0x13.
    EXPECT_EQ(r.registers(),
              (std::vector<int>{0x00, 0x3f, 8, 0, 0, 8, 0, 0, 8, 0, 0, 0, 0, 8, 0, 0, 8, 0, 0, 8}));
}

// Registers 0x00..0x13 end the same whatever an earlier run left in them.
struct registers_case {
    const char *name;
    std::vector<std::string> words;
};

const registers_case registers_cases[] = {
    {"red_off_darkens_all_18", {"r", "off"}},
    {"blue_on", {"b", "on"}},
    {"green_on", {"g", "on"}},
};

class final_registers : public ::testing::TestWithParam<registers_case> {};

TEST_P(final_registers, are_rewritten_whatever_was_there)
{
    const registers_case &c = GetParam();
    auto sim = make_sim();
    sim.registers(0xA5);
    const auto r = sim.run(c.words);
    ASSERT_EQ(r.status, 0);
    const int level = expected::effect_level(state_named(c.words[1]).kind, 0);
    // Starting from zero: every one of the 20 registers is written.
    EXPECT_EQ(r.registers(), registers_after(expected::steady(colour_named(c.words[0]), level)));
}

INSTANTIATE_TEST_SUITE_P(cli, final_registers, ::testing::ValuesIn(registers_cases),
                         ::testing::PrintToStringParamName());

} // namespace
