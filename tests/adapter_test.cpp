// Adapter access: which node is opened, and how each refusal of the adapter
// or the chip ends the run (message, status, and how far the bus got).
#include "harness.h"

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using led_test::make_sim;
using led_test::registers_after;
using led_test::write_lines;

// One scenario for finding the adapter node: how each of the two device paths answers, and what
// the run must log, print and return. A status of 0 also tells the test to expect a full set of
// writes instead of a log that ends at the open.
struct open_case {
    const char *name;
    const char *dash;  // what opening /dev/i2c-0 does
    const char *slash; // what opening /dev/i2c/0 does
    // Expected open lines of the bus log in order, each a path followed by the descriptor it got
    // or the errno name.
    std::vector<std::string> opens;
    std::string out;
    int status;
};

// Only ENOENT on the first node leads to a try of the second; EACCES or EBUSY there ends the run
// even though the second would open. The message names the last node tried, so with both missing
// it is /dev/i2c/0.
const open_case open_cases[] = {
    {"dash_node_is_used", "ok", "ok", {"open /dev/i2c-0 3"}, "", 0},
    {"missing_dash_node_falls_back_to_slash",
     "ENOENT",
     "ok",
     {"open /dev/i2c-0 ENOENT", "open /dev/i2c/0 3"},
     "",
     0},
    {"refused_dash_node_does_not_fall_back",
     "EACCES",
     "ok",
     {"open /dev/i2c-0 EACCES"},
     "can't open '/dev/i2c-0'",
     255},
    {"busy_dash_node_does_not_fall_back",
     "EBUSY",
     "ok",
     {"open /dev/i2c-0 EBUSY"},
     "can't open '/dev/i2c-0'",
     255},
    {"both_nodes_missing",
     "ENOENT",
     "ENOENT",
     {"open /dev/i2c-0 ENOENT", "open /dev/i2c/0 ENOENT"},
     "can't open '/dev/i2c/0'",
     255},
    {"slash_node_refused",
     "ENOENT",
     "EACCES",
     {"open /dev/i2c-0 ENOENT", "open /dev/i2c/0 EACCES"},
     "can't open '/dev/i2c/0'",
     255},
};

class adapter_open : public ::testing::TestWithParam<open_case> {};

TEST_P(adapter_open, tries_the_nodes_in_order)
{
    const open_case &c = GetParam();
    auto sim = make_sim();
    sim.node_dash(c.dash).node_slash(c.slash);
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const auto bus = r.bus();
    EXPECT_EQ(bus.only({"open"}), c.opens);
    EXPECT_EQ(bus.only({"write"}).size(), c.status == 0 ? expected::steady_writes : 0U);
    if (c.status != 0) {
        auto expected = c.opens;
        expected.insert(expected.begin(), led_test::loaded_line());
        EXPECT_EQ(bus.lines(), expected) << "nothing after a failed open";
    }
}

// The printed form of a case becomes the suffix of its test name, which GoogleTest requires to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(adapter, adapter_open, ::testing::ValuesIn(open_cases),
                         ::testing::PrintToStringParamName());

// Refusals before the first write: each names its step, and no later step
// happens.
struct refusal_case {
    const char *name;
    std::map<std::string, std::string> settings;
    std::string out;
    std::vector<std::string> bus_after_open;
};

// The mask 0x0e0f0009 differs from the 0x0eff0009 seen in the address cases only in bits 20 to 23,
// so the refusal there hangs on those bits alone. The address cases pass the functionality query
// and fail one step later, hence their two log lines.
const refusal_case refusal_cases[] = {
    {"functionality_query_refused",
     {{"LEDSIM_FUNCS_ERRNO", "EIO"}},
     "can't get adapter functionality matrix: ioctl err Input/output error\n",
     {"funcs EIO"}},
    {"no_write_byte_data",
     {{"LEDSIM_FUNCS", "0x0e0f0009"}},
     "adapter has no SMBus write byte capability",
     {"funcs 0x0e0f0009"}},
    {"plain_i2c_only",
     {{"LEDSIM_FUNCS", "0x00000001"}},
     "adapter has no SMBus write byte capability",
     {"funcs 0x00000001"}},
    {"address_refused_busy",
     {{"LEDSIM_SLAVE_ERRNO", "EBUSY"}},
     "can't set address to 0x23: ioctl err Device or resource busy\n",
     {"funcs 0x0eff0009", "slave-force 0x23 EBUSY"}},
    {"address_refused_invalid",
     {{"LEDSIM_SLAVE_ERRNO", "EINVAL"}},
     "can't set address to 0x23: ioctl err Invalid argument\n",
     {"funcs 0x0eff0009", "slave-force 0x23 EINVAL"}},
};

class adapter_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(adapter_refusal, ends_the_run_before_any_write)
{
    const refusal_case &c = GetParam();
    auto sim = make_sim();
    for (const auto &[k, v] : c.settings)
        sim.set(k, v);
    const auto r = sim.run({"r", "on"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    auto expected = c.bus_after_open;
    // Both lines go in ahead of the case's own, keeping their order. Comparing the whole log, not
    // just the writes, proves that no step follows the refused one.
    expected.insert(expected.begin(), {led_test::loaded_line(), "open /dev/i2c-0 3"});
    EXPECT_EQ(r.bus().lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(adapter, adapter_refusal, ::testing::ValuesIn(refusal_cases),
                         ::testing::PrintToStringParamName());

TEST(adapter, write_byte_data_is_the_only_capability_needed)
{
    auto sim = make_sim();
    sim.funcs(0x00100000);
    const auto r = sim.run({"b", "on"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.bus().only({"write"}).size(), expected::steady_writes);
}

// A failed write stops the run at once: the writes before it stay done, the
// rest never happen.
class failing_write : public ::testing::TestWithParam<int> {};

TEST_P(failing_write, leaves_exactly_the_earlier_writes_done)
{
    const int n = GetParam();
    const auto full = expected::steady(expected::colours[expected::blue], expected::level_lit);

    auto sim = make_sim();
    sim.registers(0xA5).fail_write(n);
    const auto r = sim.run({"b", "on"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Write i2c failed\n");
    EXPECT_EQ(r.err, "");

    auto expected = write_lines(full);
    expected.resize(static_cast<size_t>(n));
    expected.back().replace(expected.back().size() - 2, 2, "EIO");
    EXPECT_EQ(r.bus().only({"write"}), expected);

    // The chip holds the new values of the writes that went through and the
    // old values everywhere else.
    EXPECT_EQ(r.registers(), registers_after(full, 0xA5, static_cast<size_t>(n - 1)));
}

// 1-2: setup; 3-8 and 9-14: the two darkened colours; 15-20: the colour set.
INSTANTIATE_TEST_SUITE_P(adapter, failing_write, ::testing::Values(1, 2, 3, 5, 8, 9, 17, 20),
                         [](const auto &info) { return "write_" + std::to_string(info.param); });

TEST(adapter, no_chip_at_the_address_fails_the_first_write)
{
    auto sim = make_sim();
    // The tool selects 0x23, as the refusal cases show, so nothing answers it here. Selecting the
    // address still succeeds, and the absence shows only as ENXIO on the first write, after which
    // no other is tried.
    sim.chip_addr(0x24);
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Write i2c failed\n");
    EXPECT_EQ(r.bus().only({"write"}), std::vector<std::string>{"write 0x00 0x00 ENXIO"});
}

} // namespace
