// The effects: the caller gets its shell back at once, the effect runs
// in a detached process, and that process writes the exact level and pause
// sequence until it is killed.
#include "../harness.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
using ::testing::EndsWith;
using ::testing::IsEmpty;

using led_test::command_case;
using led_test::command_cases;
using led_test::effect_ended;
using led_test::effect_lines;
using led_test::lineage;
using led_test::lineage_of;
using led_test::make_sim;
using led_test::own_process;
using led_test::registers_after;
using led_test::result;
using led_test::signal_status;
using led_test::stop;
using led_test::trace;
using led_test::wait_end;
using led_test::wait_trace;

// Waits for the effect process to appear in the trace and do `n` pauses.
lineage effect_running(const result &r, size_t pauses = 1)
{
    lineage l;
    wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect && t.only({"pause"}, l.effect).size() >= pauses;
    });
    return l;
}

// The access mode (O_RDONLY, O_WRONLY, O_RDWR) that descriptor `fd` of
// `pid` was opened with, from the octal flags of its fdinfo; -1 if unknown.
int access_mode(pid_t pid, int fd)
{
    const auto flags = ledproc::fd_flags(pid, fd);
    return flags ? *flags & O_ACCMODE : -1;
}

bool alive(pid_t pid) { return own_process(pid).running(); }

// The state words that start an endless effect.
std::vector<const char *> effect_words()
{
    std::vector<const char *> words;
    for (const expected::state &s : expected::states)
        if (s.detaches)
            words.push_back(s.word);
    return words;
}

class each_effect : public ::testing::TestWithParam<const char *> {};

TEST_P(each_effect, caller_returns_zero_at_once_while_the_effect_runs_on)
{
    auto sim = make_sim();
    sim.time_scale(100); // every pause lasts at least 30 s: the effect sits in it
    const auto r = sim.run({"g", GetParam()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const lineage l = effect_running(r);
    ASSERT_NE(l.effect, 0) << "no detached process started the effect";
    EXPECT_TRUE(alive(l.effect));
    EXPECT_EQ(r.bus().only({"write"}, r.pid).size(), 0U) << "the caller itself wrote";
    EXPECT_EQ(stop(l.effect), signal_status(SIGTERM));
}

TEST_P(each_effect, caller_returns_zero_even_without_an_adapter)
{
    auto sim = make_sim();
    sim.node_dash("ENOENT").node_slash("ENOENT");
    const auto r = sim.run({"b", GetParam()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    lineage l;
    wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return t.only({"open"}, l.effect).size() == 2;
    });
    ASSERT_NE(l.effect, 0);
    // The effect process dies of it, with its message sent to /dev/null.
    EXPECT_EQ(wait_end(l.effect), 255);
    EXPECT_EQ(r.bus().only({"open"}, l.effect),
              (std::vector<std::string>{"open /dev/i2c-0 ENOENT", "open /dev/i2c/0 ENOENT"}));
}

INSTANTIATE_TEST_SUITE_P(effects, each_effect, ::testing::ValuesIn(effect_words()));

TEST(effects, detached_process_has_no_terminal_and_nothing_inherited)
{
    auto sim = make_sim();
    sim.with_terminal().leak_fd(5).leak_fd(9).time_scale(100);
    const auto r = sim.run({"r", "blink_slow"});
    ASSERT_EQ(r.status, 0);
    const lineage l = effect_running(r);
    ASSERT_NE(l.effect, 0);
    ASSERT_NE(l.leader, 0);
    EXPECT_NE(l.effect, r.pid);

    const auto stat = ledproc::stat_of(l.effect);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->session, l.leader) << "session: the one the first child created";
    EXPECT_NE(stat->session, l.effect) << "the effect must not lead its session";
    EXPECT_NE(stat->session, r.pid);
    EXPECT_EQ(stat->tty, 0) << "controlling terminal";

    EXPECT_EQ(ledproc::link_of(l.effect, "cwd"), "/");
    EXPECT_EQ(ledproc::status_field(l.effect, "Umask"), "0000");

    ASSERT_EQ(led_test::inherited_by_effect(l.effect, r), "")
        << "0-2 on /dev/null and the adapter, nothing leaked";
    for (int fd : {0, 1, 2})
        EXPECT_EQ(access_mode(l.effect, fd), O_RDWR) << "descriptor " << fd << " read-write";

    const unsigned long ignored =
        std::stoul(ledproc::status_field(l.effect, "SigIgn"), nullptr, 16);
    EXPECT_TRUE(ignored & (1UL << (SIGHUP - 1))) << "SIGHUP ignored";
    EXPECT_FALSE(ignored & (1UL << (SIGTERM - 1))) << "no other disposition changed";

    EXPECT_EQ(stop(l.effect), signal_status(SIGTERM));
}

// A process the simulator watches: once it is gone, the effect's next
// pause sends the effect SIGTERM, right after that pause's trace line.
class watched_process {
  public:
    watched_process() : pid_(fork())
    {
        if (pid_ == 0) {
            pause();
            _exit(0);
        }
    }
    ~watched_process() { end(); }
    watched_process(const watched_process &) = delete;
    watched_process &operator=(const watched_process &) = delete;

    pid_t pid() const { return pid_; }
    // Ended and collected: it is gone for the simulator only once its pid
    // is free.
    void end()
    {
        if (const own_process watched(std::exchange(pid_, 0)); watched.signal(SIGKILL))
            watched.wait(std::chrono::seconds(5), true);
    }

  private:
    pid_t pid_;
};

TEST(effects, sighup_is_ignored_and_sigterm_leaves_the_last_level)
{
    const expected::colour &red = expected::colours[expected::red];
    watched_process watched;
    ASSERT_GT(watched.pid(), 0);
    auto sim = make_sim();
    sim.time_scale(0.01).set("LEDSIM_WATCH_PID", std::to_string(watched.pid()));
    const auto r = sim.run({red.word, "breathe"});
    ASSERT_EQ(r.status, 0);
    const lineage l = effect_running(r, 7);
    ASSERT_NE(l.effect, 0);

    ASSERT_TRUE(own_process(l.effect).signal(SIGHUP));
    const size_t writes_at_hup = r.bus().only({"write"}, l.effect).size();
    ASSERT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        return t.only({"write"}, l.effect).size() > writes_at_hup + 12;
    })) << "the effect stopped after SIGHUP";
    EXPECT_TRUE(alive(l.effect));

    // End it on the way up, so that the last level is most likely not 0.
    wait_trace(r.trace_path, [&](const trace &t) {
        const size_t at = t.only({"pause"}, l.effect).size() % expected::breathe_cycle.size();
        return at >= 2 && at <= 6;
    });
    watched.end();
    EXPECT_EQ(wait_end(l.effect), signal_status(SIGTERM));

    // The bus up to the signal, and after it.
    std::vector<std::string> before;
    std::vector<std::string> after;
    for (const led_test::event &e : r.bus().events) {
        if (e.pid != l.effect)
            continue;
        if (e.kind == "signal" || !after.empty())
            after.push_back(e.text);
        else if (e.kind == "write" || e.kind == "pause")
            before.push_back(e.text);
    }
    ASSERT_FALSE(after.empty()) << "no SIGTERM was sent";
    EXPECT_EQ(after, std::vector<std::string>{after.front()}) << "the effect went on after SIGTERM";
    const size_t steps = r.bus().only({"pause"}, l.effect).size();
    ASSERT_GT(steps, 0U);
    EXPECT_EQ(before, effect_lines(red, expected::effect::breathe, steps));

    // Nothing is switched off on the way out: the red registers hold the
    // last group written before the signal, blue and green stay dark.
    std::vector<int> expected = registers_after(expected::prelude(red));
    const int last = expected::effect_level(expected::effect::breathe, steps - 1);
    for (int reg : red.channels)
        expected[static_cast<size_t>(reg)] = last;
    EXPECT_EQ(r.registers(), expected) << "last level " << last << " after " << steps << " steps";
}

// One effect written out as numbers, apart from the tables every other test
// reads: red blinking fast, its first two groups after the darkening.
TEST(effects, red_blink_fast_starts_with_these_two_groups)
{
    auto sim = make_sim();
    sim.time_scale(0).max_pauses(2);
    const auto r = sim.run({"r", "blink_fast"});
    ASSERT_EQ(r.status, 0);
    const lineage l = effect_ended(r.trace_path, r.pid);
    ASSERT_NE(l.effect, 0);
    EXPECT_EQ(wait_end(l.effect), signal_status(SIGTERM));
    const auto lines = r.bus().only({"write", "pause"}, l.effect);
    ASSERT_EQ(lines.size(), 14U + 14U) << "setup, two dark colours, two groups and pauses";
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 14, lines.end()), (std::vector<std::string>{
                                                                             "write 0x04 0x08 ok",
                                                                             "write 0x07 0x08 ok",
                                                                             "write 0x0a 0x08 ok",
                                                                             "write 0x0b 0x08 ok",
                                                                             "write 0x11 0x08 ok",
                                                                             "write 0x0e 0x08 ok",
                                                                             "pause 300000",
                                                                             "write 0x04 0x00 ok",
                                                                             "write 0x07 0x00 ok",
                                                                             "write 0x0a 0x00 ok",
                                                                             "write 0x0b 0x00 ok",
                                                                             "write 0x11 0x00 ok",
                                                                             "write 0x0e 0x00 ok",
                                                                             "pause 300000",
                                                                         }));
}

// The sequences, after the setup and the darkening of the other colours,
// for every colour and effect.
class effect_sequence : public ::testing::TestWithParam<command_case> {};

TEST_P(effect_sequence, writes_each_level_then_pauses_over_several_cycles)
{
    const command_case &c = GetParam();
    const size_t steps = expected::breathe_cycle.size() * 2 + 5; // two whole cycles and then some
    auto sim = make_sim();
    sim.time_scale(0).max_pauses(static_cast<int>(steps));
    const auto r = sim.run({c.colour->word, c.state->word});
    ASSERT_EQ(r.status, 0);
    const lineage l = effect_ended(r.trace_path, r.pid);
    ASSERT_NE(l.effect, 0);
    EXPECT_EQ(wait_end(l.effect), signal_status(SIGTERM));

    EXPECT_EQ(r.bus().only({"write", "pause"}, l.effect),
              effect_lines(*c.colour, c.state->kind, steps));
    EXPECT_THAT(r.bus().only({"write", "pause"}, l.leader), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(effects, effect_sequence, ::testing::ValuesIn(command_cases(true)),
                         ::testing::PrintToStringParamName());

// A failed write ends the effect with 255, partway through its group.
struct failure_case {
    const char *name;
    std::vector<std::string> words;
    int failing; // transaction number: the setup and darkening writes first
};

constexpr int prelude = static_cast<int>(expected::prelude_writes);
constexpr int group = expected::channels_per_colour;
const failure_case failure_cases[] = {
    {"blink_first_group_third_write", {"g", "blink_fast"}, prelude + 3},
    {"blink_fourth_group_fifth_write", {"g", "blink_slow"}, prelude + 3 * group + 5},
    {"breathe_peak_first_write", {"b", "breathe"}, prelude + 9 * group + 1},
    {"breathe_second_cycle_last_write", {"b", "breathe"}, prelude + 25 * group + 6},
};

class effect_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(effect_failure, ends_the_effect_with_255_at_that_write)
{
    const failure_case &c = GetParam();
    auto sim = make_sim();
    sim.time_scale(0).fail_write(c.failing).max_pauses(1000);
    const auto r = sim.run(c.words);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    lineage l;
    wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect != 0;
    });
    ASSERT_NE(l.effect, 0);
    EXPECT_EQ(wait_end(l.effect), 255);

    const auto bus = r.bus();
    const auto writes = bus.only({"write"}, l.effect);
    ASSERT_EQ(writes.size(), static_cast<size_t>(c.failing));
    EXPECT_THAT(writes.back(), EndsWith("EIO"));
    const auto tail = bus.lines(l.effect).back();
    EXPECT_EQ(tail, writes.back()) << "nothing after the failed write";
    EXPECT_EQ(bus.only({"pause"}, l.effect).size(),
              static_cast<size_t>(c.failing - prelude - 1) / group);
}

INSTANTIATE_TEST_SUITE_P(effects, effect_failure, ::testing::ValuesIn(failure_cases),
                         ::testing::PrintToStringParamName());

} // namespace
