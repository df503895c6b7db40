// The simulated adapter itself: it must never give the tool a failure that
// a real adapter cannot, and it must say when it is not in place.
#include "harness.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace std::chrono_literals;

using led_test::lineage;
using led_test::lineage_of;
using led_test::make_sim;
using led_test::signal_status;
using led_test::stop;
using led_test::trace;
using led_test::wait_end;
using led_test::wait_trace;

// What happens to the chip file under a running effect: someone empties
// it, or puts a new file in its place.
struct chip_file_case {
    const char *name;
    void (*change)(const std::string &path);
};

const chip_file_case chip_file_cases[] = {
    {"truncated", [](const std::string &path) { std::filesystem::resize_file(path, 0); }},
    {"replaced",
     [](const std::string &path) {
         const std::string fresh = path + ".new";
         std::ofstream(fresh, std::ios::binary) << "x";
         std::filesystem::rename(fresh, path);
     }},
};

class chip_file : public ::testing::TestWithParam<chip_file_case> {};

TEST_P(chip_file, changed_under_a_running_effect_is_written_anew)
{
    const expected::colour &red = expected::colours[expected::red];
    constexpr int pauses = 40;
    auto sim = make_sim();
    sim.time_scale(0.01).max_pauses(pauses);
    const auto r = sim.run({red.word, "breathe"});
    ASSERT_EQ(r.status, 0);
    lineage l;
    ASSERT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect && t.only({"pause"}, l.effect).size() >= 3;
    }));
    GetParam().change(r.state_path);

    // It ends as it was told to, at its last pause, not by SIGBUS.
    EXPECT_EQ(wait_end(l.effect), signal_status(SIGTERM));
    const auto bus = r.bus();
    EXPECT_EQ(bus.only({"pause"}, l.effect).size(), static_cast<size_t>(pauses));
    EXPECT_EQ(bus.only({"chip-file"}), std::vector<std::string>{});
    // The file holds a whole chip again, red at the level of the last group.
    const std::vector<int> regs = r.registers();
    ASSERT_EQ(regs.size(), static_cast<size_t>(board::register_count));
    const int last = expected::effect_level(expected::effect::breathe, pauses - 1);
    for (int reg : red.channels)
        EXPECT_EQ(regs[static_cast<size_t>(reg)], last) << "register " << reg;
}

INSTANTIATE_TEST_SUITE_P(simulator, chip_file, ::testing::ValuesIn(chip_file_cases),
                         ::testing::PrintToStringParamName());

TEST(simulator, a_huge_time_scale_sleeps_instead_of_overflowing)
{
    auto sim = make_sim();
    sim.set("LEDSIM_TIME_SCALE", "1e30");
    const auto r = sim.run({"g", "blink_fast"});
    ASSERT_EQ(r.status, 0);
    lineage l;
    ASSERT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect && !t.only({"pause"}, l.effect).empty();
    }));
    // A pause that overflowed would be skipped, and the next group follow.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.bus().only({"pause"}, l.effect).size(), 1U);
    EXPECT_EQ(stop(l.effect), signal_status(SIGTERM));
}

// The first line of a process names the binary the simulator was loaded
// into, as the rest of the line: spaces kept, a control character written
// as "?" (a line end in the name must not end the line), a link resolved to
// the file it leads to.
struct binary_case {
    const char *name;
    const char *file;  // in the run's directory
    bool link;         // a symbolic link to the tool, not a copy
    const char *shown; // what the line names, after the directory
};

const binary_case binary_cases[] = {
    {"with_spaces", "my  led copy", false, "my  led copy"},
    {"with_control_characters", "led\ttab\nline\x7f", false, "led?tab?line?"},
    {"through_a_link", "led-link", true, nullptr},
};

class loaded_line : public ::testing::TestWithParam<binary_case> {};

TEST_P(loaded_line, names_the_binary_verbatim)
{
    const binary_case &c = GetParam();
    auto sim = make_sim();
    const std::filesystem::path dir = std::filesystem::canonical(sim.dir());
    const std::filesystem::path file = dir / c.file;
    if (c.link)
        std::filesystem::create_symlink(LED_BINARY, file);
    else
        std::filesystem::copy_file(LED_BINARY, file);
    const auto r = sim.run_preloaded(file, {"g", "on"});
    EXPECT_EQ(r.status, 0);
    const auto lines = r.bus().lines(r.pid);
    ASSERT_FALSE(lines.empty());
    const std::string shown =
        c.shown ? (dir / c.shown).string() : std::filesystem::canonical(LED_BINARY).string();
    EXPECT_EQ(lines.front(), "loaded " + shown);
}

INSTANTIATE_TEST_SUITE_P(simulator, loaded_line, ::testing::ValuesIn(binary_cases),
                         ::testing::PrintToStringParamName());

// A trace that cannot be written whole ends the process that writes it,
// loudly: the message on standard error, its line in LEDSIM_REPORT, status
// 125; never a run that looks complete. A report that nobody reads (a FIFO
// without a reader) never holds it up.
struct trace_failure_case {
    const char *name;
    const char *trace;   // the trace's path; the run's own if null
    std::size_t prefill; // bytes already in the run's own trace
    rlim_t size_limit;   // the file size limit, 0 for none
    bool report_to_fifo; // LEDSIM_REPORT is a FIFO nobody reads
    const char *errname; // in the report
    const char *text;    // in the message
};

const trace_failure_case trace_failure_cases[] = {
    {"device_full", "/dev/full", 0, 0, false, "ENOSPC", "No space left on device"},
    {"size_limit_reached", nullptr, 64, 64, false, "EFBIG", "File too large"},
    // The loaded line is cut short: the rest of it fails.
    {"size_limit_within_a_line", nullptr, 64, 74, false, "EFBIG", "File too large"},
    {"report_nobody_reads", "/dev/full", 0, 0, true, "ENOSPC", "No space left on device"},
};

class trace_failure : public ::testing::TestWithParam<trace_failure_case> {};

TEST_P(trace_failure, ends_the_process_and_says_so)
{
    const trace_failure_case &c = GetParam();
    auto sim = make_sim();
    const std::string trace_file = c.trace ? c.trace : sim.trace_path();
    const std::string report = sim.dir() + "/report";
    if (c.report_to_fifo) {
        ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
    } else {
        ASSERT_TRUE(std::ofstream(report)) << "cannot make " << report;
    }
    if (c.prefill) {
        std::ofstream prefilled(trace_file);
        prefilled << std::string(c.prefill, '#');
    }
    sim.refused().set("LEDSIM_TRACE", trace_file).set("LEDSIM_REPORT", report);
    if (c.size_limit)
        sim.file_size_limit(c.size_limit);
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ledsim: can't write the trace " + trace_file + ": " + c.text + "\n");
    if (!c.report_to_fifo) {
        std::ifstream in(report);
        const std::string line(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(line, std::to_string(r.pid) + " trace " + c.errname + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(simulator, trace_failure, ::testing::ValuesIn(trace_failure_cases),
                         ::testing::PrintToStringParamName());

// The register first, then its line: a write whose line the trace cannot
// take whole is in the chip all the same, and the chip is never behind the
// trace.
TEST(simulator, a_write_line_cut_short_leaves_its_register_written)
{
    // Where the second write's line starts, from a whole run (a pid of
    // another length moves it by a few bytes, well within the line).
    const auto whole = make_sim().run({"g", "on"});
    ASSERT_EQ(whole.status, 0);
    std::ifstream in(whole.trace_path);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const size_t second_write = text.find(" write 0x01 0x3f ok\n");
    ASSERT_NE(second_write, std::string::npos) << text;

    auto sim = make_sim();
    sim.refused().file_size_limit(second_write + 8);
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_EQ(r.bus().only({"write"}), std::vector<std::string>{"write 0x00 0x00 ok"})
        << "only the first write's line is whole";
    const std::vector<int> regs = r.registers();
    ASSERT_GE(regs.size(), 2U);
    EXPECT_EQ(regs[1], 0x3f) << "the cut line's register";
}

// The same in a detached effect, whose standard error is /dev/null: the
// report names it, and it ends with the simulator's status.
TEST(simulator, an_effect_that_cannot_write_the_trace_ends_and_reports_it)
{
    auto sim = make_sim();
    const std::string report = sim.dir() + "/report";
    ASSERT_TRUE(std::ofstream(report)) << "cannot make " << report;
    sim.set("LEDSIM_REPORT", report).file_size_limit(4096).time_scale(0).max_pauses(100000);
    const auto r = sim.run({"g", "breathe"});
    ASSERT_EQ(r.status, 0);
    std::string line;
    ASSERT_TRUE(led_test::eventually([&] {
        std::ifstream in(report);
        line.assign(std::istreambuf_iterator<char>(in), {});
        return !line.empty();
    })) << "nothing reported";
    const lineage l = lineage_of(r.bus(), r.pid);
    ASSERT_NE(l.effect, 0);
    EXPECT_EQ(line, std::to_string(l.effect) + " trace EFBIG\n");
    EXPECT_EQ(wait_end(l.effect), 125);
    EXPECT_LE(std::filesystem::file_size(r.trace_path), 4096U);
}

// A plain transfer on the adapter, as a script's program might make one,
// would go out on the bus as a bare I2C message: whichever call makes it,
// it is traced as a raw transfer of its length and answered as if the chip
// took or gave every byte.
struct raw_case {
    const char *call;
    const char *line;
};

const raw_case raw_cases[] = {
    {"write", "raw write 5"},     {"read", "raw read 5"},     {"writev", "raw writev 5"},
    {"readv", "raw readv 5"},     {"pwrite", "raw pwrite 5"}, {"pread", "raw pread 5"},
    {"pwrite64", "raw pwrite 5"}, {"pread64", "raw pread 5"},
};

class raw_transfer : public ::testing::TestWithParam<raw_case> {};

TEST_P(raw_transfer, is_traced_with_its_length)
{
    auto sim = make_sim();
    sim.misuse_expected();
    const auto r = sim.run_preloaded(SIM_CALLS_BINARY, {"raw", GetParam().call});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "5\n");
    EXPECT_EQ(r.bus().only({"raw"}), std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(simulator, raw_transfer, ::testing::ValuesIn(raw_cases),
                         [](const auto &info) { return std::string(info.param.call); });

// The simulator keeps its trace open on a descriptor of its own, which no
// program of a run may come to share: one that takes the number with dup2
// or dup3 gets it for its file (the trace moves, and never lands in that
// file), and one that closes it behind the simulator's back loses no line.
class own_descriptor : public ::testing::TestWithParam<const char *> {};

TEST_P(own_descriptor, is_never_shared_and_never_lost)
{
    auto sim = make_sim();
    sim.misuse_expected();
    const std::string mine = sim.dir() + "/mine";
    const auto r = sim.run_preloaded(SIM_CALLS_BINARY, {"kept", GetParam(), mine});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.bus().only({"raw"}), std::vector<std::string>{"raw write 5"});
    if (std::string_view(GetParam()) != "close") {
        std::ifstream in(mine);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    }
}

INSTANTIATE_TEST_SUITE_P(simulator, own_descriptor, ::testing::Values("dup2", "dup3", "close"),
                         [](const auto &info) { return std::string(info.param); });

// Every other file is the kernel's, while an adapter is open too: pread and
// pwrite reach the offset they name and leave the file's own offset alone.
TEST(simulator, pread_and_pwrite_on_a_plain_file_keep_its_offset)
{
    auto sim = make_sim();
    const std::string file = sim.dir() + "/plain";
    std::ofstream(file) << "0123456789";
    const auto r = sim.run_preloaded(SIM_CALLS_BINARY, {"offsets", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "01 567 23 offset 4\n");
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "01234567ab");
    EXPECT_EQ(r.bus().only({"raw"}), std::vector<std::string>{});
}

// A script's own sleeps, scaled with LEDSIM_SCALE_SLEEPS: what is left of
// one that a signal cuts short comes back in the program's own time, as it
// asked for it. A sleep of 1000 s at scale 0.01 lasts 10 s; cut 10 ms in,
// some 999 s are left, where a remainder left scaled would be at most 10 s.
class interrupted_sleep : public ::testing::TestWithParam<const char *> {};

TEST_P(interrupted_sleep, hands_back_the_rest_in_the_programs_own_time)
{
    constexpr double asked = 1000;
    constexpr double scale = 0.01;
    auto sim = make_sim();
    sim.set("LEDSIM_SCALE_SLEEPS", "1").time_scale(scale);
    const auto r =
        sim.run_preloaded(SIM_CALLS_BINARY, {"interrupted", GetParam(), std::to_string(asked)});
    EXPECT_EQ(r.status, 0);
    ASSERT_THAT(r.out, StartsWith("EINTR "));
    const double rest = std::stod(r.out.substr(6));
    EXPECT_GT(rest, asked * scale) << r.out;
    EXPECT_LE(rest, asked) << r.out;
}

INSTANTIATE_TEST_SUITE_P(simulator, interrupted_sleep,
                         ::testing::Values("nanosleep", "clock_nanosleep"),
                         [](const auto &info) { return std::string(info.param); });

// An absolute deadline is a moment, not a length: scaling it as one would
// move it (at 0.01, decades into the past) and end the sleep at once.
class absolute_sleep : public ::testing::TestWithParam<const char *> {};

TEST_P(absolute_sleep, wakes_at_its_deadline_unscaled)
{
    auto sim = make_sim();
    sim.set("LEDSIM_SCALE_SLEEPS", "1").time_scale(0.01);
    const auto r = sim.run_preloaded(SIM_CALLS_BINARY, {"deadline", GetParam(), "0.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "on time\n");
}

INSTANTIATE_TEST_SUITE_P(simulator, absolute_sleep, ::testing::Values("monotonic", "realtime"),
                         [](const auto &info) { return std::string(info.param); });

// A setting the simulator cannot read stops the run before the tool's main:
// a misspelt fault would otherwise give a normal run that passes.
struct setting_case {
    const char *name;
    const char *setting;
    const char *value;
};

const setting_case refused_settings[] = {
    {"unknown_errno_name", "LEDSIM_FUNCS_ERRNO", "ENOTTY"},
    {"errno_number_too_large", "LEDSIM_SLAVE_ERRNO", "99999"},
    {"word_for_a_number", "LEDSIM_FAIL_WRITE", "x"},
    {"number_with_a_suffix", "LEDSIM_MAX_PAUSES", "3s"},
    {"negative_number", "LEDSIM_CHIP_ADDR", "-1"},
    {"address_beyond_7_bits", "LEDSIM_CHIP_ADDR", "0x80"},
    {"second_hex_prefix", "LEDSIM_FUNCS", "0x0x1"},
    {"scale_not_finite", "LEDSIM_TIME_SCALE", "inf"},
    {"scale_negative", "LEDSIM_TIME_SCALE", "-1"},
    {"unknown_fault", "LEDSIM_FAIL", "fork1,fork3"},
    {"unknown_fault_errno", "LEDSIM_FAIL", "close_range=ENOTTY"},
    {"fault_errno_ok", "LEDSIM_FAIL", "chdir=ok"},
    {"errno_for_a_fault_without_one", "LEDSIM_FAIL", "devnull=EIO"},
    {"unknown_access", "LEDSIM_NODE_ACCESS", "rwx"},
    {"flag_neither_0_nor_1", "LEDSIM_SCALE_SLEEPS", "yes"},
    {"limit_as_a_word", "LEDSIM_RLIMIT_NOFILE", "unlimited"},
    {"unknown_setting", "LEDSIM_FAIL_WRITES", "3"},
};

class refused_setting : public ::testing::TestWithParam<setting_case> {};

TEST_P(refused_setting, stops_the_run_naming_the_setting)
{
    const setting_case &c = GetParam();
    auto sim = make_sim();
    sim.refused().set(c.setting, c.value);
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(std::string("ledsim: ") + c.setting));
    EXPECT_THAT(r.err, HasSubstr(c.value));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.bus().empty()) << "the tool ran";
}

INSTANTIATE_TEST_SUITE_P(simulator, refused_setting, ::testing::ValuesIn(refused_settings),
                         ::testing::PrintToStringParamName());

// The forms it does read: an errno as a number, and an empty value that
// stands for no setting at all.
TEST(simulator, takes_an_errno_number_and_an_empty_value_as_none)
{
    auto sim = make_sim();
    sim.set("LEDSIM_FUNCS_ERRNO", "25").set("LEDSIM_FAIL_WRITE", "");
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "can't get adapter functionality matrix: ioctl err Inappropriate ioctl for "
                     "device\n");
    EXPECT_EQ(r.err, "");
}

// A scaled pause ends on the process's schedule: at its length after the
// one before was due to end. It is never early, so that N pauses take at
// least N lengths however the work between them is made up; and a process
// far behind (stopped) starts again from now, instead of rushing through
// the pauses it missed. Bounds below only: a busy machine makes a run
// longer, never shorter.
constexpr auto scaled_pause = 30ms; // breathe's 0.3 s at 0.1
constexpr int scheduled_pauses = 25;

lineage started_effect(led_test::sim_builder &sim)
{
    sim.time_scale(0.1).max_pauses(scheduled_pauses);
    const auto r = sim.run({"g", "breathe"});
    EXPECT_EQ(r.status, 0);
    lineage l;
    EXPECT_TRUE(wait_trace(r.trace_path, [&](const trace &t) {
        l = lineage_of(t, r.pid);
        return l.effect && t.only({"pause"}, l.effect).size() >= 2;
    }));
    return l;
}

TEST(scaled_pauses, are_never_early)
{
    auto sim = make_sim();
    const auto begun = std::chrono::steady_clock::now();
    const lineage l = started_effect(sim);
    ASSERT_TRUE(l.effect);
    // The last pause ends the process before it sleeps.
    EXPECT_EQ(wait_end(l.effect, 60s), signal_status(SIGTERM));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, (scheduled_pauses - 1) * scaled_pause);
}

TEST(scaled_pauses, start_again_from_now_after_a_stop)
{
    auto sim = make_sim();
    const lineage l = started_effect(sim);
    ASSERT_TRUE(l.effect);
    const led_test::own_process effect(l.effect);
    ASSERT_TRUE(effect.signal(SIGSTOP));
    ASSERT_TRUE(led_test::eventually([&] {
        const auto st = ledproc::stat_of(l.effect);
        return st && st->state == 'T';
    }));
    const size_t before = led_test::read_trace(sim.trace_path()).only({"pause"}, l.effect).size();
    ASSERT_LT(before, static_cast<size_t>(scheduled_pauses));
    // Behind by 33 pauses: made up, the rest would take a few of them.
    std::this_thread::sleep_for(1s);
    const auto continued = std::chrono::steady_clock::now();
    ASSERT_TRUE(effect.signal(SIGCONT));
    EXPECT_EQ(wait_end(l.effect, 60s), signal_status(SIGTERM));
    // Every pause left but the last sleeps its whole length from now on.
    EXPECT_GE(std::chrono::steady_clock::now() - continued,
              static_cast<int>(scheduled_pauses - 1 - before) * scaled_pause);
}

} // namespace
