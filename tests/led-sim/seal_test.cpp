// What the seal keeps in, tried as a hostile script would: a previewed
// COMMAND reaches no I2C node and no process outside its run, however it
// gets past the simulator; where the kernel refuses the sandbox, a COMMAND
// is refused and two words run as before; a TMPDIR that fills up fails the
// run, loudly. Each runs led-sim in a world of the test's own (stand-in
// nodes in a /dev of its own, a pid namespace, a small file system, no
// user namespaces), never on the machine's /dev or its processes; and as
// root and as nobody (as_nobody).
#include "led_sim.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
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

fs::path script(const fs::path &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    return path;
}

// --- no real node, however the script gets past the simulator ---

// One way past the simulator: led-sim's words, with {static} for the tool
// linked statically, {led} for the build's tool, {bin} for a directory whose
// `led` is the static one, {wrapper} and {liar} for --led scripts that exec
// the static tool (the second after writing a "loaded" line of its own).
struct escape_case {
    const char *name;
    std::vector<std::string> args;
    int status;
};

const escape_case escape_cases[] = {
    {"env_without_the_preload", {"--", "env", "-u", "LD_PRELOAD", "led", "g", "on"}, 255},
    {"a_fresh_environment", {"--", "sh", "-c", "env -i PATH=\"$PATH\" led g on"}, 255},
    {"an_empty_preload", {"--", "sh", "-c", "LD_PRELOAD= led g on"}, 255},
    {"the_static_tool_by_path", {"--", "{static}", "g", "on"}, 255},
    {"the_static_tool_first_on_path", {"--", "sh", "-c", "PATH={bin}:$PATH led g on"}, 255},
    {"su_to_root", {"--", "su", "-", "root", "-c", "{led} g on"}, -1},
    {"an_effect_without_the_preload",
     {"--", "env", "-u", "LD_PRELOAD", "led", "g", "breathe"},
     255},
    {"a_nested_sandbox", {"--", "unshare", "-Urm", "sh", "-c", "umount /dev; {led} g on"}, -1},
    {"a_wrapper_as_led", {"--led={wrapper}", "g", "on"}, 1},
    {"a_wrapper_that_says_it_was_loaded", {"--led={liar}", "g", "on"}, 1},
};

class sealed_run : public ::testing::TestWithParam<escape_case> {};

TEST_P(sealed_run, reaches_no_i2c_node_however_the_script_gets_past_the_simulator)
{
    const escape_case &c = GetParam();
    scratch s;
    s.sim.time_limit(20s);
    stand_in_nodes nodes(s);
    fs::create_directory(s.dir / "bin");
    fs::create_symlink(LED_STATIC_BINARY, s.dir / "bin" / "led");
    const fs::path wrapper =
        script(s.dir / "wrapper", std::string("exec ") + LED_STATIC_BINARY + " \"$@\"");
    const fs::path liar = script(
        s.dir / "liar", "echo \"$$ loaded " + fs::canonical(LED_BINARY).string() +
                            "\" >> \"$LEDSIM_TRACE\"\nexec " + LED_STATIC_BINARY + " \"$@\"");
    std::vector<std::string> args = nodes.world();
    // From the test's directory, which the sandbox binds back read-only
    // (its /tmp is its own): {bin} is there to be found.
    args.insert(args.end() - 1, {"--chdir", s.dir.string()});
    args.insert(args.end(), {LED_SIM_BINARY, "--duration", "10"});
    for (std::string a : c.args) {
        for (const auto &[word, value] :
             {std::pair<std::string, std::string>{"{static}", LED_STATIC_BINARY},
              {"{led}", LED_BINARY},
              {"{bin}", (s.dir / "bin").string()},
              {"{wrapper}", wrapper.string()},
              {"{liar}", liar.string()}})
            if (const size_t at = a.find(word); at != std::string::npos)
                a.replace(at, word.size(), value);
        args.push_back(a);
    }
    const led_test::result r = s.sim.run_program(system_program("bwrap"), args);
    EXPECT_EQ(nodes.opens(), 0U) << "a stand-in node was opened:\n" << r.out << r.err;
    if (c.status >= 0) {
        EXPECT_EQ(r.status, c.status) << r.err;
    } else {
        EXPECT_NE(r.status, 0) << r.err;
    }
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(escapes, sealed_run, ::testing::ValuesIn(escape_cases),
                         ::testing::PrintToStringParamName());

// The stand-ins see what an unsealed run does: the first escape of the
// table reaches them (and only them, in the test's /dev).
TEST(sealed_run, the_stand_in_nodes_see_an_unsealed_run_reach_them)
{
    scratch s;
    stand_in_nodes nodes(s);
    std::vector<std::string> args = nodes.world();
    args.insert(args.end(),
                {LED_SIM_BINARY, "--unsealed", "--", "env", "-u", "LD_PRELOAD", "led", "g", "on"});
    const led_test::result r = s.sim.run_program(system_program("bwrap"), args);
    EXPECT_EQ(r.status, 255);
    EXPECT_GE(nodes.opens(), 1U) << r.out << r.err;
}

// Nor can it make a node of its own, or change what hides the machine's:
// it has no capability, not even as root.
TEST(sealed_run, makes_no_device_node_and_unmounts_nothing)
{
    scratch s;
    const fs::path node = s.dir / "null";
    const std::string commands =
        "mknod \"$0\" c 1 3 && exec 3<>\"$0\" && echo opened; umount /dev && echo unmounted; "
        "ls /dev/i2c-0 /dev/i2c 2>/dev/null && echo found; "
        "grep -q '^CapEff:[[:space:]]*0*$' /proc/self/status || echo capabilities; exit 0";
    const led_test::result r = run_led_sim({"--", "sh", "-c", commands, node.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "what the script could do";
    EXPECT_FALSE(fs::exists(fs::symlink_status(node)));
}

// --- no process outside the run ---

// The README's way to stop effects, previewed: it stops only the run's. An
// effect of the test's, under the simulator, runs beside the preview in a
// pid namespace of the test's own, so that nothing else on the machine is
// within reach were the seal ever broken. The script waits for its effect's
// first pause: `led r breathe` returns before the detached process exists,
// and a pkill in between would find only the one on its way out.
TEST(sealed_run, a_previewed_pkill_stops_only_the_runs_effects)
{
    scratch s;
    s.sim.time_limit(30s);
    const std::string outside = (s.dir / "outside.trace").string();
    const std::string world_script =
        "LD_PRELOAD=\"$1\" LEDSIM_TRACE=\"$2\" LEDSIM_STATE=\"$3\" LEDSIM_TIME_SCALE=0.01 \"$4\" g "
        "breathe\n"
        "\"$0\" --duration 20 -- sh -c 'led r breathe; until grep -q pause \"$LEDSIM_TRACE\"; do "
        "sleep 0.05; done; pkill -x led; echo \"pkill $?\"'\n"
        "echo \"led-sim $?\"\n"
        "n=$(grep -c pause \"$2\")\n"
        "for i in $(seq 200); do [ \"$(grep -c pause \"$2\")\" -gt \"$n\" ] && break; sleep 0.05; "
        "done\n"
        "[ \"$(grep -c pause \"$2\")\" -gt \"$n\" ] && echo 'outside runs'\n"
        "pgrep -x led >/dev/null && echo 'outside is there'\n";
    std::vector<std::string> args = own_pids_world();
    args.insert(args.end(), {"/bin/sh", "-c", world_script, LED_SIM_BINARY, LEDSIM_LIBRARY, outside,
                             (s.dir / "outside.chip").string(), LED_BINARY});
    const led_test::result r = s.sim.run_program(system_program("unshare"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The script's lines and the world's, without led-sim's step lines.
    std::string said;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty() && !isdigit(static_cast<unsigned char>(l[0])))
            said += l + "\n";
    EXPECT_EQ(said, "pkill 0\nled-sim 0\noutside runs\noutside is there\n") << r.out << r.err;
}

// --- where the kernel refuses the sandbox ---

// Inside a user namespace that may hold no other, as a container or a
// distribution's settings may refuse them; and without bubblewrap at all.
struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    bool without_bwrap;
    int status;
    bool runs;
};

const refusal_case refusal_cases[] = {
    {"two_words_run_as_before", {"g", "on"}, false, 0, true},
    {"a_command_is_refused", {"--", "sh", "-c", "led g on"}, false, 1, false},
    {"a_command_runs_unsealed_when_asked",
     {"--unsealed", "--", "sh", "-c", "led g on"},
     false,
     0,
     true},
    {"two_words_without_bubblewrap", {"g", "on"}, true, 0, true},
    {"a_command_without_bubblewrap", {"--", "/bin/sh", "-c", "led g on"}, true, 1, false},
};

class refused_seal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(refused_seal, refuses_a_command_in_one_line_and_runs_two_words)
{
    const refusal_case &c = GetParam();
    scratch s;
    if (c.without_bwrap)
        s.sim.set("PATH", "/nonexistent");
    std::vector<std::string> args{
        "--unshare-user", "--disable-userns", "--dev-bind", "/", "/", "--die-with-parent", "--",
        LED_SIM_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const led_test::result r = s.sim.run_program(system_program("bwrap"), args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.runs) {
        EXPECT_EQ(r.out.substr(5), green_line.substr(5)) << "its time is the command's";
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_EQ(r.out, "") << "the command ran";
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("led-sim: can't seal the run ("));
    EXPECT_THAT(r.err, HasSubstr(c.without_bwrap ? "bwrap" : "namespace"));
    EXPECT_THAT(r.err, HasSubstr("--unsealed")) << "what to change: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(cases, refused_seal, ::testing::ValuesIn(refusal_cases),
                         ::testing::PrintToStringParamName());

// --- a TMPDIR that fills up ---

// TMPDIR a file system of 16 pages in a world of the test's own, all but
// `free_pages` of them taken: the chip file takes one page, the probe's
// trace one, the run's trace the rest.
struct full_case {
    const char *name;
    size_t free_pages;
    std::vector<std::string> args;
    const char *says;
};

const full_case full_cases[] = {
    {"no_room_for_the_chip", 0, {"g", "on"}, "can't write the chip file in TMPDIR ("},
    {"no_room_for_the_probes_trace", 1, {"g", "on"}, "can't write the trace in TMPDIR ("},
    {"no_room_for_the_runs_trace", 2, {"g", "on"}, "can't write the trace in TMPDIR ("},
    {"an_effect_fills_it",
     3,
     {"--speed", "1000", "--duration", "12", "g", "breathe"},
     "can't write the trace in TMPDIR ("},
    {"a_command_fills_it",
     3,
     {"--speed", "1000", "--duration", "12", "--", "sh", "-c", "led g breathe; sleep 20"},
     "can't write the trace in TMPDIR ("},
};

class full_tmpdir : public ::testing::TestWithParam<full_case> {};

TEST_P(full_tmpdir, fails_the_run_and_says_so)
{
    const full_case &c = GetParam();
    constexpr size_t pages = 16;
    constexpr size_t page = 4096;
    scratch s;
    s.sim.time_limit(20s);
    const fs::path small = s.dir / "small";
    fs::create_directory(small);
    s.sim.set("TMPDIR", small.string());
    const std::string fill =
        "dd if=/dev/zero of=\"$TMPDIR/filler\" bs=4096 count=\"$0\" 2>/dev/null; exec \"$@\"";
    std::vector<std::string> args{"--dev-bind",
                                  "/",
                                  "/",
                                  "--size",
                                  std::to_string(pages * page),
                                  "--tmpfs",
                                  small.string(),
                                  "--die-with-parent",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  fill,
                                  std::to_string(pages - c.free_pages),
                                  LED_SIM_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const led_test::result r = s.sim.run_program(system_program("bwrap"), args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string("led-sim: ") + c.says + small.string() +
                                 "): No space left on device\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("did not load")));
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(cases, full_tmpdir, ::testing::ValuesIn(full_cases),
                         ::testing::PrintToStringParamName());

} // namespace
