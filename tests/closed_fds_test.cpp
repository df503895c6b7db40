// A caller that left standard input, output or error closed: the adapter
// must still never sit on descriptor 0, 1 or 2, where the tool's messages
// would be written into it and go out on the bus as raw I2C data. Every
// layout of closed streams against every way a run can end: the same
// status and the same SMBus writes as with everything open, no raw
// transfer, and the message wherever standard output is still open.
#include "harness.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using led_test::make_sim;

struct layout {
    const char *name;
    std::vector<int> closed;
};

const layout layouts[] = {
    {"all_open", {}},
    {"stdin_closed", {0}},
    {"stdout_closed", {1}},
    {"stderr_closed", {2}},
    {"stdin_stdout_closed", {0, 1}},
    {"stdin_stderr_closed", {0, 2}},
    {"stdout_stderr_closed", {1, 2}},
    {"all_closed", {0, 1, 2}},
};

// How the run of "g on" ends, and with which settings; `writes` is how many
// of the 20 steady writes happen (the last of them failing if `failing`).
struct ending {
    const char *name;
    std::map<std::string, std::string> settings;
    int status;
    std::string out;
    std::size_t writes;
    bool failing;
};

const ending endings[] = {
    {"dash_node_refused",
     {{"LEDSIM_NODE_DASH", "EACCES"}},
     255,
     "can't open '/dev/i2c-0'",
     0,
     false},
    {"slash_node_refused",
     {{"LEDSIM_NODE_DASH", "ENOENT"}, {"LEDSIM_NODE_SLASH", "EACCES"}},
     255,
     "can't open '/dev/i2c/0'",
     0,
     false},
    {"functionality_refused",
     {{"LEDSIM_FUNCS_ERRNO", "EIO"}},
     255,
     "can't get adapter functionality matrix: ioctl err Input/output error\n",
     0,
     false},
    {"write_byte_data_missing",
     {{"LEDSIM_FUNCS", "0x00000001"}},
     255,
     "adapter has no SMBus write byte capability",
     0,
     false},
    {"address_refused",
     {{"LEDSIM_SLAVE_ERRNO", "EBUSY"}},
     255,
     "can't set address to 0x23: ioctl err Device or resource busy\n",
     0,
     false},
    {"write_failing", {{"LEDSIM_FAIL_WRITE", "3"}}, 255, "Write i2c failed\n", 3, true},
    {"success_on_dash_node", {}, 0, "", expected::steady_writes, false},
    {"success_on_slash_node",
     {{"LEDSIM_NODE_DASH", "ENOENT"}, {"LEDSIM_NODE_SLASH", "ok"}},
     0,
     "",
     expected::steady_writes,
     false},
};

std::vector<std::string> expected_writes(const ending &e)
{
    const auto all = expected::steady(*expected::colour_by_word("g"), expected::level_lit);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < e.writes; ++i)
        lines.push_back(led_test::write_line(all[i].reg, all[i].value,
                                             e.failing && i + 1 == e.writes ? "EIO" : "ok"));
    return lines;
}

bool is_closed(const layout &l, int fd)
{
    return std::find(l.closed.begin(), l.closed.end(), fd) != l.closed.end();
}

class closed_streams : public ::testing::TestWithParam<std::tuple<layout, ending>> {};

TEST_P(closed_streams, adapter_stays_off_the_standard_descriptors)
{
    const auto &[l, e] = GetParam();
    auto sim = make_sim();
    for (int fd : l.closed)
        sim.closed(fd);
    for (const auto &[k, v] : e.settings)
        sim.set(k, v);
    const auto r = sim.run({"g", "on"});

    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.out, is_closed(l, 1) ? "" : e.out);
    EXPECT_EQ(r.err, "");
    const auto bus = r.bus();
    EXPECT_EQ(bus.only({"write"}), expected_writes(e));
    EXPECT_EQ(bus.only({"raw", "std-node"}), std::vector<std::string>{})
        << "the adapter was written or read as a stream";
}

INSTANTIATE_TEST_SUITE_P(closed, closed_streams,
                         ::testing::Combine(::testing::ValuesIn(layouts),
                                            ::testing::ValuesIn(endings)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A caller that closed one standard stream and left room for no more than
// three descriptors (`exec <&-; ulimit -n 3; exec led g on`): the node lands
// on the closed stream's number and cannot move above 2. The tool gives up
// as for a node it cannot open, the low descriptor closed first, and never
// uses the adapter.
struct unmovable_case {
    const char *name;
    int closed;
    std::string out;
};

const unmovable_case unmovable_cases[] = {
    {"stdin_closed", 0, "can't open '/dev/i2c-0'"},
    {"stdout_closed", 1, ""},
    {"stderr_closed", 2, "can't open '/dev/i2c-0'"},
};

class unmovable_node : public ::testing::TestWithParam<unmovable_case> {};

TEST_P(unmovable_node, is_refused_like_a_node_that_cannot_be_opened)
{
    if (*led_test::sanitizer_preload)
        GTEST_SKIP() << "the sanitizer runtime cannot start with only 3 descriptors";
    const unmovable_case &c = GetParam();
    auto sim = make_sim();
    sim.fd_limit(3).closed(c.closed);
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const auto bus = r.bus();
    EXPECT_EQ(bus.only({"funcs", "slave", "slave-force", "write", "bad-smbus", "ioctl"}),
              std::vector<std::string>{})
        << "the adapter was used";
    // The open's own line finds no free descriptor to go out on; the close
    // of the low descriptor does.
    EXPECT_EQ(bus.only({"close"}), std::vector<std::string>{"close " + std::to_string(c.closed) +
                                                            " " + std::to_string(c.closed)});
}

INSTANTIATE_TEST_SUITE_P(closed, unmovable_node, ::testing::ValuesIn(unmovable_cases),
                         ::testing::PrintToStringParamName());

// The node must be opened for writing: a caller who may only read it (a
// node of mode 0644 under another user) is refused at the open, on either
// name, before anything reaches the chip.
struct access_case {
    const char *name;
    const char *dash;
    std::string out;
};

const access_case access_cases[] = {
    {"dash_node", "ok", "can't open '/dev/i2c-0'"},
    {"slash_node", "ENOENT", "can't open '/dev/i2c/0'"},
};

class read_only_node : public ::testing::TestWithParam<access_case> {};

TEST_P(read_only_node, refuses_the_open)
{
    const access_case &c = GetParam();
    auto sim = make_sim();
    sim.node_dash(c.dash).node_slash("ok").set("LEDSIM_NODE_ACCESS", "r");
    const auto r = sim.run({"g", "on"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.bus().only({"funcs", "slave-force", "write"}), std::vector<std::string>{});

    auto granted = make_sim();
    granted.node_dash(c.dash).node_slash("ok").set("LEDSIM_NODE_ACCESS", "rw");
    EXPECT_EQ(granted.run({"g", "on"}).status, 0) << "read-write access is enough";
}

INSTANTIATE_TEST_SUITE_P(access, read_only_node, ::testing::ValuesIn(access_cases),
                         ::testing::PrintToStringParamName());

} // namespace
