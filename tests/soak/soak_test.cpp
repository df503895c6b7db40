// Soak of the endless effects: tens of thousands of steps under the
// simulator with the pauses skipped. Every step's six writes and its pause
// must be exactly those of the effect's sequence, from the first step to the
// last, and the detached process's resident memory must not grow between an
// early and a late sample. The effect runs until the test has taken the late
// sample and ends it, so that no sample races the effect's end.
#include "../harness.h"

#include <cstdio>

namespace {

using led_test::add_group;
using led_test::blue_regs;
using led_test::green_regs;
using led_test::make_sim;
using led_test::red_regs;
using led_test::setup_writes;
using led_test::write_line;
using namespace std::chrono_literals;

constexpr long steps = 30000;
constexpr long early_step = 1000; // every code path of both effects has run

int breathe_level(long step)
{
    const long at = step % 20; // 0 1 .. 9 9 8 .. 0
    return static_cast<int>(at < 10 ? at : 19 - at);
}
int blink_level(long step) { return step % 2 == 0 ? 8 : 0; }

struct soak_case {
    const char *name;
    std::vector<std::string> words;
    std::vector<int> dark_first, dark_second, active;
    int (*level)(long step);
    unsigned pause;
};

const soak_case soak_cases[] = {
    {"breathe_green", {"g", "breathe"}, blue_regs, red_regs, green_regs, breathe_level, 300000},
    {"blink_fast_red", {"r", "blink_fast"}, blue_regs, green_regs, red_regs, blink_level, 300000},
    {"blink_slow_blue", {"b", "blink_slow"}, red_regs, green_regs, blue_regs, blink_level, 1000000},
};

// The effect's bus lines in order, made one at a time: the setup, the two
// darkened colours, then per step six writes and a pause.
class expected_lines {
  public:
    explicit expected_lines(const soak_case &c) : c_(c)
    {
        prefix_ = setup_writes();
        add_group(prefix_, c.dark_first, 0);
        add_group(prefix_, c.dark_second, 0);
    }
    std::string at(size_t index) const
    {
        if (index < prefix_.size())
            return prefix_[index];
        const size_t in_steps = index - prefix_.size();
        const long step = static_cast<long>(in_steps / 7);
        const size_t slot = in_steps % 7;
        if (slot == 6)
            return "pause " + std::to_string(c_.pause);
        return write_line(c_.active[slot], c_.level(step));
    }

  private:
    const soak_case &c_;
    std::vector<std::string> prefix_;
};

// Reads the trace as it grows, one complete line at a time, and checks the
// effect's write, pause and signal lines against the sequence as they come.
class trace_follower {
  public:
    trace_follower(const std::string &path, const expected_lines &want) : want_(want)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~trace_follower()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    trace_follower(const trace_follower &) = delete;
    trace_follower &operator=(const trace_follower &) = delete;

    // Takes in what the trace has gained, at most a bounded amount per call
    // so that the caller's memory samples are not held up.
    void poll(int max_reads = 4)
    {
        char buf[65536];
        for (ssize_t n; max_reads-- > 0 && fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0;) {
            pending_.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = pending_.find('\n', start)) != std::string::npos;
                 start = end + 1)
                take(pending_.substr(start, end - start));
            pending_.erase(0, start);
        }
    }

    pid_t effect = 0;
    long pauses = 0;
    size_t matched = 0;
    std::string mismatch; // the first line that differed, with what was due

  private:
    void take(const std::string &line)
    {
        const size_t space = line.find(' ');
        const pid_t pid = static_cast<pid_t>(atol(line.c_str()));
        const std::string what = line.substr(space + 1);
        const std::string kind = what.substr(0, what.find(' '));
        if (kind != "write" && kind != "pause")
            return;
        if (!effect && kind == "write")
            effect = pid;
        if (pid != effect || !mismatch.empty())
            return;
        if (kind == "pause")
            ++pauses;
        const std::string due = want_.at(matched);
        if (what == due)
            ++matched;
        else
            mismatch =
                "line " + std::to_string(matched) + ": '" + what + "', expected '" + due + "'";
    }

    const expected_lines &want_;
    int fd_ = -1;
    std::string pending_;
};

// VmRSS of `pid` in kB, or -1 once it is gone.
long resident_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

class soak : public ::testing::TestWithParam<soak_case> {};

TEST_P(soak, sequence_stays_exact_and_memory_stays_flat)
{
    const soak_case &c = GetParam();
    const expected_lines want(c);
    auto sim = make_sim();
    sim.time_scale(0);
    const auto r = sim.run(c.words);
    ASSERT_EQ(r.status, 0);

    trace_follower follow(r.trace_path, want);
    long early_kb = -1, late_kb = -1;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + 90s;
    while (std::chrono::steady_clock::now() < deadline && follow.mismatch.empty()) {
        follow.poll();
        if (!follow.effect && std::chrono::steady_clock::now() > started + 5s)
            break; // never started: fail now, not at the deadline
        if (follow.effect && follow.pauses >= early_step && early_kb < 0)
            early_kb = resident_kb(follow.effect);
        if (follow.effect && follow.pauses >= steps) {
            late_kb = resident_kb(follow.effect);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(follow.effect, 0) << "the effect never wrote";
    EXPECT_EQ(led_test::stop(follow.effect), 128 + SIGTERM) << "the effect ended by itself";
    for (size_t before = 0; follow.mismatch.empty() && before != follow.matched;) {
        before = follow.matched;
        follow.poll(1000);
    }

    // Every line up to the end, a step cut short by SIGTERM included, is
    // the sequence's.
    EXPECT_EQ(follow.mismatch, "");
    EXPECT_GE(follow.pauses, steps);

    ASSERT_GT(early_kb, 0) << "no early sample of the effect's memory";
    ASSERT_GT(late_kb, 0) << "no late sample of the effect's memory";
    EXPECT_LE(late_kb, early_kb) << "resident memory grew from " << early_kb << " kB at step "
                                 << early_step << " to " << late_kb << " kB at step " << steps;

    // The setup and the darkened colours hold. (The colour's own registers
    // are not compared: SIGTERM may land between a write's trace line and
    // its register.)
    const std::vector<int> chip = r.registers();
    ASSERT_EQ(chip.size(), 0x14U);
    EXPECT_EQ(chip[0x00], 0x00);
    EXPECT_EQ(chip[0x01], 0x3F);
    for (const std::vector<int> *dark : {&c.dark_first, &c.dark_second})
        for (int reg : *dark)
            EXPECT_EQ(chip[static_cast<size_t>(reg)], 0) << "register " << reg;
}

INSTANTIATE_TEST_SUITE_P(soak, soak, ::testing::ValuesIn(soak_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
