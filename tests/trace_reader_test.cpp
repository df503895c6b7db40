// The trace reader that the harness, the soak test and led-sim's drawing
// share: how a line splits, which words count as numbers, and a line that
// arrives in pieces while the simulator is still writing it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "proc.h"
#include "trace.h"

namespace {

using ledtrace::parse_line;

TEST(trace_reader, splits_pid_kind_and_arguments)
{
    const auto e = parse_line("4711  write 0x14  0x08 ok");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pid, 4711);
    EXPECT_EQ(e->kind, "write");
    EXPECT_EQ(e->args, (std::vector<std::string>{"0x14", "0x08", "ok"}));

    for (const char *bad :
         {"", "4711", "write 0x14 0x08 ok", "-1 write", "12a write", "1234567890 write"})
        EXPECT_FALSE(parse_line(bad)) << "'" << bad << "'";
    EXPECT_EQ(ledtrace::line_kind("12 pause 500000"), "pause");
    EXPECT_EQ(ledtrace::line_kind("12"), "");
}

struct number_case {
    const char *word;
    std::optional<unsigned long> decimal;
    std::optional<unsigned long> hex;
};

// A register or a pause is only what the simulator writes: plain decimal,
// or 0x and hexadecimal digits. strtoul alone would take a sign, leading
// spaces or a second prefix, and wrap an overlong number.
const number_case number_cases[] = {
    {"500000", 500000UL, std::nullopt},
    {"0", 0UL, std::nullopt},
    {"0x1f", std::nullopt, 0x1fUL},
    {"0xFF", std::nullopt, 0xffUL},
    {"0x", std::nullopt, std::nullopt},
    {"0x0x1", std::nullopt, std::nullopt},
    {"0xg", std::nullopt, std::nullopt},
    {"+1", std::nullopt, std::nullopt},
    {"-1", std::nullopt, std::nullopt},
    {"1e3", std::nullopt, std::nullopt},
    {"ok", std::nullopt, std::nullopt},
    {"99999999999999999999999", std::nullopt, std::nullopt},
    {"0x99999999999999999999999", std::nullopt, std::nullopt},
};

TEST(trace_reader, takes_numbers_only_in_the_simulator_s_own_forms)
{
    for (const number_case &c : number_cases) {
        const auto e = parse_line(std::string("1 ev ") + c.word);
        ASSERT_TRUE(e) << c.word;
        EXPECT_EQ(e->decimal_arg(0), c.decimal) << c.word;
        EXPECT_EQ(e->hex_arg(0), c.hex) << c.word;
        EXPECT_EQ(e->number(0), c.decimal ? c.decimal : c.hex) << c.word;
        EXPECT_FALSE(e->number(1)) << c.word; // past the last argument
    }
}

TEST(trace_reader, a_line_is_handed_over_once_it_is_complete)
{
    const std::string dir = ledproc::make_temp_dir("trace-reader");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/trace";
    ledtrace::trace_follower f(path);
    std::vector<std::string> seen;
    const auto take = [&](const ledtrace::trace_event &e) { seen.push_back(e.text); };

    EXPECT_EQ(f.poll(take), 0U); // no file yet
    std::ofstream out(path);
    out << "7 write 0x14 0x08 ok\n7 wri" << std::flush;
    EXPECT_EQ(f.poll(take), 1U);
    out << "te 0x15 0x08 ok\nnot a line\n7 pause 500000\n" << std::flush;
    EXPECT_EQ(f.poll(take), 2U);
    EXPECT_EQ(f.poll(take), 0U);
    EXPECT_EQ(seen, (std::vector<std::string>{"write 0x14 0x08 ok", "write 0x15 0x08 ok",
                                              "pause 500000"}));
    EXPECT_EQ(ledtrace::read_all(path).size(), 3U);
    std::filesystem::remove_all(dir);
}

} // namespace
