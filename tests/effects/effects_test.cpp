// Blink and breathe: the caller gets its shell back at once, the effect runs
// in a detached process, and that process writes the exact level and pause
// sequence until it is killed.
#include "../harness.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

using led_test::add_group;
using led_test::blue_regs;
using led_test::effect_ended;
using led_test::green_regs;
using led_test::lineage;
using led_test::lineage_of;
using led_test::make_sim;
using led_test::red_regs;
using led_test::result;
using led_test::setup_writes;
using led_test::stop;
using led_test::trace;
using led_test::wait_end;
using led_test::wait_trace;
using led_test::write_line;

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

std::vector<std::string> proc_lines(pid_t pid, const char *file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string proc_status(pid_t pid, const std::string &key)
{
    for (const std::string &line : proc_lines(pid, "status"))
        if (line.rfind(key + ":", 0) == 0) {
            const auto v = line.find_first_not_of(" \t", key.size() + 1);
            return line.substr(v);
        }
    return "";
}

// Fields of /proc/PID/stat after the command name: state, ppid, pgrp,
// session, tty_nr, ...
std::vector<long> proc_stat(pid_t pid)
{
    const auto lines = proc_lines(pid, "stat");
    std::vector<long> fields;
    if (lines.empty())
        return fields;
    std::istringstream rest(lines[0].substr(lines[0].rfind(')') + 2));
    std::string state;
    rest >> state;
    fields.push_back(0);
    for (long v; rest >> v;)
        fields.push_back(v);
    return fields;
}

std::map<int, std::string> open_fds(pid_t pid)
{
    std::map<int, std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return fds;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256] = {};
        readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        fds[std::stoi(e->d_name)] = target;
    }
    closedir(d);
    return fds;
}

// The access mode (O_RDONLY, O_WRONLY, O_RDWR) that descriptor `fd` of
// `pid` was opened with, from the octal flags of its fdinfo; -1 if unknown.
int access_mode(pid_t pid, int fd)
{
    for (const std::string &line : proc_lines(pid, ("fdinfo/" + std::to_string(fd)).c_str()))
        if (line.rfind("flags:", 0) == 0)
            return static_cast<int>(std::stoul(line.substr(6), nullptr, 8)) & O_ACCMODE;
    return -1;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

const char *const effect_words[] = {"blink_slow", "blink_fast", "breathe"};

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
    EXPECT_EQ(stop(l.effect), 128 + SIGTERM);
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

INSTANTIATE_TEST_SUITE_P(effects, each_effect, ::testing::ValuesIn(effect_words));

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

    const auto stat = proc_stat(l.effect);
    ASSERT_GE(stat.size(), 5U);
    EXPECT_EQ(stat[3], l.leader) << "session: the one the first child created";
    EXPECT_NE(stat[3], l.effect) << "the effect must not lead its session";
    EXPECT_NE(stat[3], r.pid);
    EXPECT_EQ(stat[4], 0) << "controlling terminal";

    char cwd[256] = {};
    readlink(("/proc/" + std::to_string(l.effect) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    EXPECT_STREQ(cwd, "/");
    EXPECT_EQ(proc_status(l.effect, "Umask"), "0000");

    const auto fds = open_fds(l.effect);
    ASSERT_EQ(fds.size(), 4U) << "0-2 on /dev/null and the adapter, nothing leaked";
    for (int fd : {0, 1, 2}) {
        EXPECT_EQ(fds.at(fd), "/dev/null") << "descriptor " << fd;
        EXPECT_EQ(access_mode(l.effect, fd), O_RDWR) << "descriptor " << fd << " read-write";
    }
    EXPECT_EQ(fds.at(3).rfind("/memfd:ledsim-i2c-0", 0), 0U) << fds.at(3);

    const unsigned long ignored = std::stoul(proc_status(l.effect, "SigIgn"), nullptr, 16);
    EXPECT_TRUE(ignored & (1UL << (SIGHUP - 1))) << "SIGHUP ignored";
    EXPECT_FALSE(ignored & (1UL << (SIGTERM - 1))) << "no other disposition changed";

    EXPECT_EQ(stop(l.effect), 128 + SIGTERM);
}

// A caller that holds a copy of the capture pipe above a lowered limit
// (bash -c 'exec 1500>&1; ulimit -n 1024; exec led g breathe' in $( )):
// the effect closes that copy too, so the capture ends at once.
TEST(effects, descriptor_above_the_limit_is_closed_and_the_capture_returns)
{
    auto sim = make_sim();
    sim.stdout_also_on(1500).fd_limit(1024).time_scale(100);
    const auto r = sim.run({"g", "breathe"}); // the harness fails a capture left open
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const lineage l = effect_running(r);
    ASSERT_NE(l.effect, 0);
    const auto fds = open_fds(l.effect);
    EXPECT_EQ(fds.count(1500), 0U) << "the capture's copy is still open in the effect";
    ASSERT_EQ(fds.size(), 4U) << "0-2 on /dev/null and the adapter, nothing leaked";
    for (int fd : {0, 1, 2})
        EXPECT_EQ(fds.at(fd), "/dev/null") << "descriptor " << fd;
    EXPECT_EQ(fds.at(3).rfind("/memfd:ledsim-i2c-0", 0), 0U) << fds.at(3);
    EXPECT_EQ(stop(l.effect), 128 + SIGTERM);
}

TEST(effects, sighup_is_ignored_and_sigterm_leaves_the_last_level)
{
    auto sim = make_sim();
    sim.time_scale(0.001);
    const auto r = sim.run({"r", "breathe"});
    ASSERT_EQ(r.status, 0);
    const lineage l = effect_running(r, 7);
    ASSERT_NE(l.effect, 0);

    kill(l.effect, SIGHUP);
    const size_t writes_at_hup = r.bus().only({"write"}, l.effect).size();
    ASSERT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        return t.only({"write"}, l.effect).size() > writes_at_hup + 12;
    })) << "the effect stopped after SIGHUP";
    EXPECT_TRUE(alive(l.effect));

    EXPECT_EQ(stop(l.effect), 128 + SIGTERM);

    // Nothing is switched off on the way out: each red register holds the
    // last level written to it, blue and green stay dark.
    std::vector<int> expected(0x14, 0);
    expected[0x01] = 0x3F;
    for (const std::string &w : r.bus().only({"write"}, l.effect)) {
        unsigned reg = 0, value = 0;
        sscanf(w.c_str(), "write 0x%x 0x%x", &reg, &value);
        expected[reg] = static_cast<int>(value);
    }
    EXPECT_EQ(r.registers(), expected);
    EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 0x00);
}

// The sequences, after the setup and the darkening of the other colours.
struct sequence_case {
    const char *name;
    std::vector<std::string> words;
    std::vector<int> dark_first, dark_second, active;
    std::vector<int> levels; // one cycle
    unsigned pause;
};

const sequence_case sequence_cases[] = {
    {"blink_slow_red", {"r", "blink_slow"}, blue_regs, green_regs, red_regs, {8, 0}, 1000000},
    {"blink_fast_blue", {"b", "blink_fast"}, red_regs, green_regs, blue_regs, {8, 0}, 300000},
    {"breathe_green",
     {"g", "breathe"},
     blue_regs,
     red_regs,
     green_regs,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
     300000},
    {"breathe_red",
     {"r", "breathe"},
     blue_regs,
     green_regs,
     red_regs,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
     300000},
};

class effect_sequence : public ::testing::TestWithParam<sequence_case> {};

TEST_P(effect_sequence, writes_each_level_then_pauses_over_several_cycles)
{
    const sequence_case &c = GetParam();
    const size_t steps = c.levels.size() * 2 + 5; // two whole cycles and then some
    auto sim = make_sim();
    sim.time_scale(0).max_pauses(static_cast<int>(steps));
    const auto r = sim.run(c.words);
    ASSERT_EQ(r.status, 0);
    const lineage l = effect_ended(r.trace_path, r.pid);
    ASSERT_NE(l.effect, 0);
    EXPECT_EQ(wait_end(l.effect), 128 + SIGTERM);

    std::vector<std::string> expected = setup_writes();
    add_group(expected, c.dark_first, 0);
    add_group(expected, c.dark_second, 0);
    for (size_t step = 0; step < steps; ++step) {
        add_group(expected, c.active, c.levels[step % c.levels.size()]);
        expected.push_back("pause " + std::to_string(c.pause));
    }
    EXPECT_EQ(r.bus().only({"write", "pause"}, l.effect), expected);
    EXPECT_TRUE(r.bus().only({"write", "pause"}, l.leader).empty());
}

INSTANTIATE_TEST_SUITE_P(effects, effect_sequence, ::testing::ValuesIn(sequence_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed write ends the effect with 255, partway through its group.
struct failure_case {
    const char *name;
    std::vector<std::string> words;
    int failing; // transaction number: 14 setup and darkening writes first
};

const failure_case failure_cases[] = {
    {"blink_first_group_third_write", {"g", "blink_fast"}, 14 + 3},
    {"blink_fourth_group_fifth_write", {"g", "blink_slow"}, 14 + 3 * 6 + 5},
    {"breathe_peak_first_write", {"b", "breathe"}, 14 + 9 * 6 + 1},
    {"breathe_second_cycle_last_write", {"b", "breathe"}, 14 + 25 * 6 + 6},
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
    EXPECT_EQ(writes.back().substr(writes.back().size() - 3), "EIO");
    const auto tail = bus.lines(l.effect).back();
    EXPECT_EQ(tail, writes.back()) << "nothing after the failed write";
    EXPECT_EQ(bus.only({"pause"}, l.effect).size(), static_cast<size_t>(c.failing - 15) / 6);
}

INSTANTIATE_TEST_SUITE_P(effects, effect_failure, ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
