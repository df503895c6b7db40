// Detaching into the background: each step failing on the real binary, and
// the descriptors it closes.
#include "../harness.h"

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
using ::testing::IsEmpty;

using led_test::lineage;
using led_test::lineage_of;
using led_test::make_sim;
using led_test::signal_status;
using led_test::stop;
using led_test::trace;
using led_test::wait_end;
using led_test::wait_trace;

enum class who { caller, leader, effect };

struct failure_case {
    const char *name;
    const char *fault;
    int caller_status;
    who dies;        // the process that the failure ends
    int dies_status; // and how
    std::string err; // standard error of all three, after the name
};

const failure_case failure_cases[] = {
    {"file_limit_unreadable", "getrlimit", 255, who::caller, 255, ": can't get file limit\n"},
    {"first_fork_fails", "fork1", 255, who::caller, 255, ": can't fork\n"},
    {"sighup_cannot_be_ignored", "sigaction", 0, who::leader, 255, ": can't ignore SIGHUP\n"},
    {"second_fork_fails", "fork2", 0, who::leader, 255, ": can't fork\n"},
    {"root_unreachable", "chdir", 0, who::effect, 255, ": can't change directory to /\n"},
    {"dev_null_lands_elsewhere", "devnull", 0, who::effect, 1, ""},
};

class detach_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(detach_failure, ends_that_process_and_never_reaches_the_bus)
{
    const failure_case &c = GetParam();
    auto sim = make_sim();
    sim.fail(c.fault).time_scale(0).max_pauses(1);
    const auto r = sim.run({"r", "breathe"});
    EXPECT_EQ(r.status, c.caller_status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err.empty() ? "" : LED_BINARY + c.err);

    const auto bus = r.bus();
    const lineage p = lineage_of(bus, r.pid);
    switch (c.dies) {
    case who::caller:
        EXPECT_EQ(p.leader, 0) << "a process was left to run in the background";
        break;
    case who::leader:
        ASSERT_NE(p.leader, 0);
        EXPECT_EQ(wait_end(p.leader), c.dies_status);
        EXPECT_EQ(p.effect, 0);
        break;
    case who::effect:
        ASSERT_NE(p.effect, 0);
        EXPECT_EQ(wait_end(p.effect), c.dies_status);
        break;
    }
    EXPECT_THAT(bus.only({"open", "write"}), IsEmpty()) << "the adapter was touched";
}

INSTANTIATE_TEST_SUITE_P(detach, detach_failure, ::testing::ValuesIn(failure_cases),
                         ::testing::PrintToStringParamName());

TEST(detach, long_invocation_name_cuts_the_message_at_1022_characters)
{
    const std::string name(1100, 'x');
    auto sim = make_sim();
    sim.fail("getrlimit");
    const auto r = sim.run({"g", "blink_fast"}, name);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, name.substr(0, 1022)) << "cut, without its line end";
}

TEST(detach, message_just_under_the_cut_keeps_its_line_end)
{
    const std::string tail = ": can't fork\n";
    const std::string name(1022 - tail.size(), 'y');
    auto sim = make_sim();
    sim.fail("fork1");
    const auto r = sim.run({"g", "blink_fast"}, name);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, name + tail);
}

// The effect closes every descriptor it may have inherited: in one call
// where the kernel allows it, whatever the limits; where it does not, one by
// one below the hard limit (1024 when that is unlimited). The caller leaves
// a descriptor low and one high up: on /dev/null, or a copy of the capture
// pipe (as `exec 2000>&1` in a shell's $( ) does), which would keep the
// capture open until the effect ends.
struct closing_case {
    const char *name;
    rlim_t hard_limit;
    std::optional<rlim_t> soft_limit;
    const char *reported; // what getrlimit reports, if faked
    const char *fault;
    int high_fd;
    bool capture_copy; // high_fd is a copy of standard output
    const char *loop;  // the one-by-one closes, where close_range is refused
};

const closing_case closing_cases[] = {
    {"all_in_one_call", 4096, std::nullopt, nullptr, "", 4095, false, nullptr},
    {"all_in_one_call_unlimited", 4096, std::nullopt, "inf", "", 4095, false, nullptr},
    {"capture_above_a_lowered_limit", 1024, std::nullopt, nullptr, "", 1500, true, nullptr},
    {"capture_between_soft_and_hard_limit", 4096, 1024, nullptr, "", 2000, true, nullptr},
    {"one_by_one_without_close_range", 4096, std::nullopt, nullptr, "close_range", 4095, false,
     "close 0 4095"},
    {"one_by_one_capture_between_soft_and_hard_limit", 4096, 1024, nullptr, "close_range", 2000,
     true, "close 0 4095"},
    {"one_by_one_unlimited_means_1024", 4096, std::nullopt, "inf", "close_range", 1023, false,
     "close 0 1023"},
    // A seccomp filter's refusal rather than an old kernel's.
    {"one_by_one_when_a_filter_refuses_close_range", 4096, std::nullopt, nullptr,
     "close_range=EPERM", 4095, false, "close 0 4095"},
};

class closing : public ::testing::TestWithParam<closing_case> {};

TEST_P(closing, leaves_the_effect_nothing_inherited)
{
    const closing_case &c = GetParam();
    auto sim = make_sim();
    sim.fd_limit(c.hard_limit).fail(c.fault).time_scale(100).leak_fd(7);
    if (c.soft_limit)
        sim.soft_fd_limit(*c.soft_limit);
    if (c.reported)
        sim.reported_fd_limit(c.reported);
    if (c.capture_copy)
        sim.stdout_also_on(c.high_fd);
    else
        sim.leak_fd(c.high_fd);
    // The run returns only once every copy of its output is closed.
    const auto r = sim.run({"b", "blink_slow"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    lineage l;
    ASSERT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect && !t.only({"pause"}, l.effect).empty();
    }));
    EXPECT_EQ(led_test::inherited_by_effect(l.effect, r), "");
    if (c.loop) {
        EXPECT_EQ(r.bus().only({"close"}, l.effect), std::vector<std::string>{c.loop});
    }
    if (const char *err = strchr(c.fault, '=')) { // the refusal the fault names
        EXPECT_EQ(r.bus().only({"close_range"}, l.effect),
                  std::vector<std::string>{"close_range 0 4294967295 " + std::string(err + 1)});
    }
    // The effect goes on normally afterwards.
    const auto bus = r.bus();
    EXPECT_EQ(bus.only({"devnull"}, l.effect), std::vector<std::string>{"devnull 0"});
    EXPECT_EQ(bus.only({"write"}, l.effect).size(),
              expected::prelude_writes + expected::channels_per_colour);
    EXPECT_EQ(stop(l.effect), signal_status(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(detach, closing, ::testing::ValuesIn(closing_cases),
                         ::testing::PrintToStringParamName());

} // namespace
