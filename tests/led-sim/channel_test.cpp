// What a run can do to led-sim itself, tried as a hostile script would:
// put something else at the name of its private trace (led-sim never opens
// it by name once the run has started), take the channel to the
// supervisor (neither it nor led-sim can be traced or robbed of a
// descriptor), or, had it the channel, forge and flood messages on it
// (led-sim fails the run, in bounded memory and output, on time). And a
// COMMAND's words of any length reach it whole. As root and as nobody
// (as_nobody) where that differs.
#include "led_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using namespace led_sim_test;

// --- never the run's deputy ---

// The COMMAND (a static one: no simulator writes to the trace before it)
// keeps the trace open, puts a link at its name, and writes a line through
// what it kept: led-sim's copy must be of the trace it made, never of what
// the link names (a stand-in node in the test's /dev, which led-sim outside
// the sandbox would reach; a FIFO no process writes, where an open would
// wait for ever).
struct deputy_case {
    const char *name;
    bool fifo;
};

const deputy_case deputy_cases[] = {
    {"a_link_to_a_node", false},
    {"a_link_to_a_fifo_without_a_writer", true},
};

// led-sim's peak memory in kB, sampled until it has ended (a zombie has
// none of its own).
long peak_kb_until_it_ends(const led_test::sim_builder::running &run)
{
    long peak_kb = 0;
    EXPECT_TRUE(eventually(
        [&] {
            const long kb = ledproc::memory_kb(run.pid(), "VmHWM");
            peak_kb = std::max(peak_kb, kb);
            return kb < 0;
        },
        60s))
        << "led-sim did not end";
    return peak_kb;
}

class deputy : public ::testing::TestWithParam<deputy_case> {};

TEST_P(deputy, led_sim_copies_nothing_of_what_the_run_puts_at_the_traces_name)
{
    const deputy_case &c = GetParam();
    scratch s;
    s.sim.time_limit(40s);
    stand_in_nodes nodes(s);
    std::ofstream(s.dir / "stand-in-i2c-0") << "the node's own bytes\n";
    const fs::path fifo = s.dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const size_t opens_before = nodes.opens();
    const fs::path copy = s.dir / "copy";
    std::vector<std::string> args = nodes.world();
    args.insert(args.end(), {LED_SIM_BINARY, "--trace=" + copy.string(), "--duration", "20", "--",
                             LED_SIM_PEER, "swap", c.fifo ? fifo.string() : "/dev/i2c-0"});
    const led_test::result r = s.sim.run_program(system_program("bwrap"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(nodes.opens(), opens_before) << "led-sim opened the stand-in node";
    const std::string copied = file_text(copy);
    EXPECT_THAT(copied, HasSubstr(" said by the run\n")) << "the trace it made";
    EXPECT_THAT(copied, Not(HasSubstr("the node's")));
    EXPECT_FALSE(private_dir(s)) << "the private directory is removed";
    EXPECT_TRUE(nothing_of_the_run_left());
}

// A trace the run makes huge at once (a sparse 256 MB, one line without an
// end): led-sim reads it a little at a time and drops a line that long,
// in bounded memory, and still ends as --duration says.
TEST(deputy, a_trace_made_huge_keeps_led_sim_small)
{
    scratch s;
    s.sim.time_limit(60s);
    auto run = s.start(
        {"--duration", "2", "--", "sh", "-c", "truncate -s 256M \"$LEDSIM_TRACE\"; exec sleep 30"});
    [[maybe_unused]] const long peak_kb = peak_kb_until_it_ends(run); // not judged under ASan
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
#ifndef LED_SANITIZER_RUNTIME
    EXPECT_LT(peak_kb, 32 * 1024) << "kB of memory at the peak";
#endif
    EXPECT_FALSE(private_dir(s)) << "the private directory is removed";
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(links, deputy, ::testing::ValuesIn(deputy_cases),
                         ::testing::PrintToStringParamName());

// --- a channel the run cannot take ---

// A process of the run tries to take a descriptor of its parent (the
// supervisor) and of that one's parent (led-sim, unsealed; bubblewrap's
// init, sealed) and to attach to them. Unsealed as root the run may do
// anything (led-sim(1) says so): that case runs as nobody only.
class channel : public ::testing::TestWithParam<bool> {};

TEST_P(channel, neither_the_supervisor_nor_led_sim_lets_a_process_of_the_run_take_it)
{
    const bool sealed = GetParam();
    if (!sealed && geteuid() == 0)
        GTEST_SKIP() << "unsealed, root's run has every power; as nobody it has not";
    std::vector<std::string> args{"--duration", "20", "--", LED_SIM_PEER, "take"};
    if (!sealed)
        args.insert(args.begin(), "--unsealed");
    const led_test::result r = run_led_sim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> said;
    for (std::string l; std::getline(lines, l);)
        said.push_back(l);
    ASSERT_GE(said.size(), 3U) << r.out;
    EXPECT_EQ(said[0], "own getfd 0 taken") << "nothing else keeps the thief from it";
    const std::string supervisor = said[1].substr(0, said[1].find(' '));
    for (const std::string &l : std::vector(said.begin() + 1, said.end())) {
        const std::string pid = l.substr(0, l.find(' '));
        EXPECT_THAT(l, Not(HasSubstr("channel"))) << r.out;
        if (pid == supervisor || !sealed) {
            EXPECT_THAT(l, Not(HasSubstr("taken"))) << r.out;
            EXPECT_THAT(l, Not(HasSubstr("attached"))) << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(seals, channel, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "sealed" : "unsealed"; });

// --- forged messages, had a script the channel ---

// A stand-in bubblewrap first on led-sim's PATH sits between led-sim and
// the real one's supervisor (channel_peer.cpp) and forges what `mode`
// says. led-sim is judged by its status, its streams and its memory.
struct forgery_case {
    const char *name;
    const char *mode;
    const char *script;
    const char *says;
};

const forgery_case forgery_cases[] = {
    {"an_end_that_would_turn_a_failure_into_success", "end", "sleep 2; exit 7",
     "said what it cannot have (\"end\")"},
    {"a_left_whose_name_holds_escape_sequences", "escape", "exec sleep 30",
     "still running: 99 (\\x1b]0;forged\\x07\\x1b[31mred\\x1b[0m)"},
    {"a_flood_of_packets_too_big", "oversize", "exec sleep 30", "sent a malformed message"},
    {"a_flood_of_names_too_long", "long_left", "exec sleep 30",
     "said what it cannot have (\"left\")"},
    {"a_flood_of_lefts", "lefts", "exec sleep 30", "(forged-31) and 19968 more\n"},
    // 100000 writers in the trace, each a "watch" for a supervisor that
    // reads no more.
    {"a_supervisor_that_reads_nothing", "deaf",
     "awk 'BEGIN { for (i = 2; i <= 100001; i++) print i \" write 0x01 0x3f ok\" }' >> "
     "\"$LEDSIM_TRACE\"; exec sleep 30",
     "the run's supervisor takes no more messages"},
    {"a_flood_that_never_ends", "endless", "exec sleep 30",
     "the run's supervisor did not stop the run in 15 s, and was killed"},
};

class forged_messages : public ::testing::TestWithParam<forgery_case> {};

TEST_P(forged_messages, fail_the_run_in_bounded_memory_and_output)
{
    const forgery_case &c = GetParam();
    scratch s;
    s.sim.time_limit(60s);
    const fs::path fake = s.dir / "fake";
    fs::create_directory(fake);
    fs::copy_file(LED_SIM_PEER, fake / "bwrap");
    std::ofstream(fake / "bwrap.forge") << c.mode << "\n" << system_program("bwrap") << "\n";
    s.sim.set("PATH", fake.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    auto run = s.start({"--duration", "2", "--", "sh", "-c", c.script});
    [[maybe_unused]] const long peak_kb = peak_kb_until_it_ends(run); // not judged under ASan
    const led_test::result r = run.finish();
    const std::string err = r.err.substr(0, 4096); // what a failure shows of it
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "not said: " << c.says << "\n" << err;
    EXPECT_LT(r.err.size(), 4096U) << err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a raw escape on standard output";
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw escape on standard error";
#ifndef LED_SANITIZER_RUNTIME
    EXPECT_LT(peak_kb, 32 * 1024) << "kB of memory at the peak";
#endif
    EXPECT_FALSE(private_dir(s)) << "the private directory is removed";
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(cases, forged_messages, ::testing::ValuesIn(forgery_cases),
                         ::testing::PrintToStringParamName());

// --- a COMMAND's words of any length ---

// Each word is made of bytes the channel has to escape (a space, a '%', a
// tab, a line end, a control byte) between plain ones.
std::string long_word(size_t size, char plain)
{
    const std::string pattern = std::string(5, plain) + " %\t\n\x01";
    std::string w;
    while (w.size() < size)
        w += pattern;
    w.resize(size);
    return w;
}

struct long_words_case {
    const char *name;
    size_t count;
    size_t size;
};

const long_words_case long_words_cases[] = {
    {"one_of_70_kb", 1, 70000},
    {"one_as_long_as_exec_takes", 1, 131071},
    {"a_megabyte_of_them", 12, 100000},
};

class long_words : public ::testing::TestWithParam<long_words_case> {};

TEST_P(long_words, reach_the_command_whole)
{
    const long_words_case &c = GetParam();
    std::vector<std::string> args{"--", "sh", "-c", "printf '%s|' \"$@\"", "sh"};
    std::string expected;
    for (size_t i = 0; i < c.count; ++i) {
        args.push_back(long_word(c.size, static_cast<char>('a' + i)));
        expected += args.back() + "|";
    }
    const led_test::result r = run_led_sim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected) << "the words differ";
}

INSTANTIATE_TEST_SUITE_P(cases, long_words, ::testing::ValuesIn(long_words_cases),
                         ::testing::PrintToStringParamName());

} // namespace
