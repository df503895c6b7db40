// Soak of the endless effects: tens of thousands of steps under the
// simulator with the pauses skipped. Every step's six writes and its pause
// must be exactly those of the effect's sequence, from the first step to the
// last, and the detached process's resident memory must not grow between an
// early and a late sample. The effect runs until the test has taken the late
// sample and ends it, so that no sample races the effect's end.
#include "../harness.h"

#include <cstdio>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using led_test::colour_named;
using led_test::make_sim;
using led_test::signal_status;
using led_test::state_named;
using led_test::write_line;
using led_test::write_lines;
using namespace std::chrono_literals;

constexpr long steps = 30000;
constexpr long early_step = 1000; // every code path of both effects has run
constexpr double stall_limit_s = 5;
constexpr double overall_limit_s = 90;
constexpr double reader_nap_s = 0.001; // the reader keeps up with the effect

// Every effect once, the colours taking turns from blue; named
// "<state>_<colour>" for the test's name.
struct soak_case {
    std::string name;
    std::vector<std::string> words;
};

std::vector<soak_case> soak_cases()
{
    std::vector<soak_case> cases;
    for (const expected::effect_case &e : expected::effect_cases(expected::blue))
        cases.push_back(
            {std::string(e.state->word) + "_" + e.colour->name, {e.colour->word, e.state->word}});
    return cases;
}

// The effect's bus lines in order: the setup, the two darkened colours,
// then per step six writes and a pause. The steps repeat with the effect's
// cycle, whose lines are made once.
class expected_lines {
  public:
    expected_lines(const expected::colour &c, expected::effect kind)
        : prefix_(write_lines(expected::prelude(c)))
    {
        const std::string pause = "pause " + std::to_string(expected::effect_pause_us(kind));
        for (size_t step = 0; step < expected::effect_cycle(kind).size(); ++step) {
            for (int reg : c.channels)
                cycle_.push_back(write_line(reg, expected::effect_level(kind, step)));
            cycle_.push_back(pause);
        }
    }
    const std::string &at(size_t index) const
    {
        return index < prefix_.size() ? prefix_[index]
                                      : cycle_[(index - prefix_.size()) % cycle_.size()];
    }

  private:
    std::vector<std::string> prefix_;
    std::vector<std::string> cycle_;
};

// Checks the effect's write and pause lines against the sequence as the
// trace grows: the first process that writes is the effect. The lines are
// compared as they stand, without taking each apart: the effect may write
// them faster than a sanitized reader could otherwise follow.
class sequence_check {
  public:
    sequence_check(const std::string &path, const expected_lines &want)
        : follower_(path), want_(want)
    {
    }

    // Takes in what the trace has gained, at most a bounded amount per call
    // so that the caller's memory samples are not held up. Returns the
    // number of lines taken in.
    size_t poll(size_t max_reads = 32)
    {
        return follower_.poll_lines([this](std::string_view line) { return take(line); },
                                    max_reads);
    }

    pid_t effect() const { return effect_; }
    long pauses() const { return pauses_; }
    // The first line that differed, with what was due; "" while none has.
    const std::string &mismatch() const { return mismatch_; }

  private:
    bool take(std::string_view line)
    {
        const std::string_view kind = ledtrace::line_kind(line);
        if (kind != "write" && kind != "pause")
            return true;
        const std::string_view pid = line.substr(0, line.find(' '));
        if (!effect_ && kind == "write") {
            effect_ = static_cast<pid_t>(std::stol(std::string(pid)));
            effect_prefix_ = std::string(pid) + " ";
        }
        if (!mismatch_.empty() || !line.starts_with(effect_prefix_))
            return true;
        if (kind == "pause")
            ++pauses_;
        const std::string &due = want_.at(matched_);
        const std::string_view text = line.substr(effect_prefix_.size());
        if (text == due)
            ++matched_;
        else
            mismatch_ = "line " + std::to_string(matched_) + ": '" + std::string(text) +
                        "', expected '" + due + "'";
        return true;
    }

    ledtrace::trace_follower follower_;
    const expected_lines &want_;
    std::string effect_prefix_; // "PID " of the effect's lines
    pid_t effect_ = 0;
    long pauses_ = 0;
    size_t matched_ = 0;
    std::string mismatch_;
};

class soak : public ::testing::TestWithParam<soak_case> {};

TEST_P(soak, sequence_stays_exact_and_memory_stays_flat)
{
    const soak_case &c = GetParam();
    const expected::colour &colour = colour_named(c.words[0]);
    const expected_lines want(colour, state_named(c.words[1]).kind);
    auto sim = make_sim();
    sim.time_scale(0);
    const auto r = sim.run(c.words);
    ASSERT_EQ(r.status, 0);

    sequence_check follow(r.trace_path, want);
    long early_kb = -1;
    long late_kb = -1;
    // A broken effect fails at once: one that ends, or that adds nothing to
    // the trace for stall_limit_s (it never started, or hangs), ends the
    // wait; the overall bound is only for a machine that is very slow.
    double progress = ledclock::now();
    ledclock::eventually(
        [&] {
            if (!follow.mismatch().empty())
                return true;
            if (follow.poll() > 0)
                progress = ledclock::now();
            else if (ledclock::now() > progress + stall_limit_s)
                return true;
            const pid_t effect = follow.effect();
            if (effect && led_test::wait_end(effect, 0ms))
                return true; // it ended by itself
            if (effect && follow.pauses() >= early_step && early_kb < 0)
                early_kb = ledproc::memory_kb(effect, "VmRSS");
            if (effect && follow.pauses() >= steps)
                late_kb = ledproc::memory_kb(effect, "VmRSS");
            return late_kb >= 0;
        },
        overall_limit_s, reader_nap_s);
    ASSERT_NE(follow.effect(), 0) << "the effect never wrote";
    EXPECT_EQ(led_test::stop(follow.effect()), signal_status(SIGTERM))
        << "the effect ended by itself";
    while (follow.mismatch().empty() && follow.poll() > 0) {
    }

    // Every line up to the end, a step cut short by SIGTERM included, is
    // the sequence's.
    EXPECT_EQ(follow.mismatch(), "");
    EXPECT_GE(follow.pauses(), steps);

    ASSERT_GT(early_kb, 0) << "no early sample of the effect's memory";
    ASSERT_GT(late_kb, 0) << "no late sample of the effect's memory";
    EXPECT_LE(late_kb, early_kb) << "resident memory grew from " << early_kb << " kB at step "
                                 << early_step << " to " << late_kb << " kB at step " << steps;

    // The setup and the darkened colours hold. (The colour's own registers
    // are not compared: SIGTERM may land between a write's trace line and
    // its register.)
    const std::vector<int> chip = r.registers();
    ASSERT_EQ(chip.size(), static_cast<size_t>(board::register_count));
    for (const expected::reg_write &w : expected::prelude(colour))
        EXPECT_EQ(chip[static_cast<size_t>(w.reg)], w.value) << "register " << w.reg;
}

INSTANTIATE_TEST_SUITE_P(soak, soak, ::testing::ValuesIn(soak_cases()),
                         ::testing::PrintToStringParamName());

} // namespace
