// The command line: anything but a known colour and state prints the usage
// text once, exits 0 and leaves the bus alone.
#include "harness.h"

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using led_test::make_sim;
using led_test::usage_text;

struct usage_case {
    const char *name;
    std::vector<std::string> words;
};

const usage_case usage_cases[] = {
    // argument count
    {"no_words", {}},
    {"one_word", {"g"}},
    {"three_words", {"g", "on", "now"}},
    {"four_words", {"r", "breathe", "x", "y"}},
    // colour word: exact, lower case, one letter
    {"upper_case_colour", {"G", "on"}},
    {"colour_name", {"green", "on"}},
    {"unknown_colour", {"y", "on"}},
    {"empty_colour", {"", "on"}},
    {"colour_with_space", {"g ", "on"}},
    // state word: exact, lower case
    {"upper_case_state", {"g", "ON"}},
    {"blink_without_speed", {"b", "blink"}},
    {"near_miss_state", {"r", "breath"}},
    {"empty_state", {"r", ""}},
    {"state_with_suffix", {"r", "offf"}},
    // both wrong: still one usage text
    {"both_unknown", {"x", "y"}},
    {"words_swapped", {"on", "g"}},
};

class usage_words : public ::testing::TestWithParam<usage_case> {};

TEST_P(usage_words, prints_usage_once_and_touches_nothing)
{
    auto sim = make_sim();
    const auto r = sim.run(GetParam().words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text(LED_BINARY));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.bus().lines(), led_test::only_loaded())
        << "the usage path opened, forked or wrote something";
}

INSTANTIATE_TEST_SUITE_P(cli, usage_words, ::testing::ValuesIn(usage_cases),
                         ::testing::PrintToStringParamName());

TEST(cli, usage_names_the_program_as_it_was_invoked)
{
    auto sim = make_sim();
    const auto r = sim.run({"purple"}, "/opt/board/bin/led");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text("/opt/board/bin/led"));
}

TEST(cli, empty_argument_vector_prints_usage_without_crashing)
{
    auto sim = make_sim();
    const auto r = sim.run({}, std::nullopt);
    // Linux 5.18 and later hand the program an empty name instead of no
    // argument vector at all; older kernels pass argc 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == usage_text("") || r.out == usage_text("led")) << r.out;
    EXPECT_EQ(r.bus().lines(), led_test::only_loaded());
}

} // namespace
