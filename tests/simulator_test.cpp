// The simulated adapter itself: it must never give the tool a failure that
// a real adapter cannot, and it must say when it is not in place.
#include "harness.h"

#include <filesystem>

namespace {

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
    const board::colour &red = board::colours[board::red];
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
    const int last = board::effect_level(board::effect::breathe, pauses - 1);
    for (int reg : red.channels)
        EXPECT_EQ(regs[static_cast<size_t>(reg)], last) << "register " << reg;
}

INSTANTIATE_TEST_SUITE_P(simulator, chip_file, ::testing::ValuesIn(chip_file_cases),
                         [](const auto &info) { return std::string(info.param.name); });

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
    const auto r = sim.run_binary(file, {"g", "on"});
    EXPECT_EQ(r.status, 0);
    const auto lines = r.bus().lines(r.pid);
    ASSERT_FALSE(lines.empty());
    const std::string shown =
        c.shown ? (dir / c.shown).string() : std::filesystem::canonical(LED_BINARY).string();
    EXPECT_EQ(lines.front(), "loaded " + shown);
}

INSTANTIATE_TEST_SUITE_P(simulator, loaded_line, ::testing::ValuesIn(binary_cases),
                         [](const auto &info) { return std::string(info.param.name); });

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
    EXPECT_EQ(r.err.rfind(std::string("ledsim: ") + c.setting, 0), 0U) << r.err;
    EXPECT_NE(r.err.find(c.value), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.bus().empty()) << "the tool ran";
}

INSTANTIATE_TEST_SUITE_P(simulator, refused_setting, ::testing::ValuesIn(refused_settings),
                         [](const auto &info) { return std::string(info.param.name); });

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

} // namespace
