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

#include <pwd.h>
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
// `led` is the static one, {wrapper}, {liar} and {self_liar} for --led
// scripts that exec the static tool (the last two after writing a "loaded"
// line of their own, naming the build's tool or the script itself).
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
    // Without a probe: the run's own lines fail it, after it reached nothing.
    {"the_static_tool_as_led", {"--led={static}", "g", "on"}, 1},
    {"a_wrapper_as_led", {"--led={wrapper}", "g", "on"}, 1},
    {"a_wrapper_that_says_it_was_loaded", {"--led={liar}", "g", "on"}, 1},
    // Its own line comes after the simulator's, which names the shell.
    {"a_wrapper_that_says_it_was_loaded_as_itself", {"--led={self_liar}", "g", "on"}, 1},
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
    const fs::path self_liar =
        script(s.dir / "self-liar", "echo \"$$ loaded $0\" >> \"$LEDSIM_TRACE\"\nexec " +
                                        std::string(LED_STATIC_BINARY) + " \"$@\"");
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
              {"{liar}", liar.string()},
              {"{self_liar}", self_liar.string()}})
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
// it has no capability, not even as root, and /sys is read-only.
TEST(sealed_run, makes_no_device_node_and_unmounts_nothing)
{
    scratch s;
    const fs::path node = s.dir / "null";
    const std::string commands =
        "mknod \"$0\" c 1 3 && exec 3<>\"$0\" && echo opened; umount /dev && echo unmounted; "
        "ls /dev/i2c-0 /dev/i2c 2>/dev/null && echo found; "
        "grep -q '^CapEff:[[:space:]]*0*$' /proc/self/status || echo capabilities; "
        "case $(awk '$5 == \"/sys\" {o = $6} END {print o}' /proc/self/mountinfo) in "
        "ro|ro,*) ;; *) echo 'sys writable' ;; esac; exit 0";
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

// The worlds led-sim meets it in: a user namespace that may hold no other,
// as a container or a distribution's settings may refuse them, and the
// same without bubblewrap at all; a user namespace whose own
// user.max_user_namespaces is 0; and a process limit of 1, where led-sim
// can start nothing (as nobody: root's processes have no such limit).
enum class world { nested, nested_without_bwrap, no_user_namespaces, one_process };

struct refusal_case {
    const char *name;
    world where;
    std::vector<std::string> args;
    int status;
    bool runs;
    const char *starts; // led-sim's one line; "" for none
    const char *says;   // in it: the cause, what to change
    const char *not_says;
};

const std::vector<std::string> command_words = {"--", "sh", "-c", "led g on"};
const std::vector<std::string> two_words = {"g", "on"};
constexpr const char *unsealed_line = "led-sim: running led unsealed: ";
constexpr const char *refusal_line = "led-sim: can't seal the run: ";
constexpr const char *no_start_line = "led-sim: can't start the run: ";
constexpr const char *refused_namespace = "this system refuses a user namespace (bwrap: ";
constexpr const char *no_bwrap = "bubblewrap is not installed (bwrap is not on PATH); install it";
constexpr const char *no_fork = "can't fork: Resource temporarily unavailable\n";

const refusal_case refusal_cases[] = {
    {"two_words_run_unsealed_and_say_why", world::nested, two_words, 0, true, unsealed_line,
     refused_namespace, "install"},
    {"a_command_is_refused", world::nested, command_words, 1, false, refusal_line,
     refused_namespace, "install"},
    {"a_command_runs_unsealed_when_asked",
     world::nested,
     {"--unsealed", "--", "sh", "-c", "led g on"},
     0,
     true,
     "",
     "",
     ""},
    {"two_words_without_bubblewrap", world::nested_without_bwrap, two_words, 0, true, unsealed_line,
     no_bwrap, "namespace"},
    {"a_command_without_bubblewrap", world::nested_without_bwrap, command_words, 1, false,
     refusal_line, no_bwrap, "namespace"},
    {"the_setting_that_refuses_is_named", world::no_user_namespaces, command_words, 1, false,
     refusal_line, "(user.max_user_namespaces is 0 here)", "install"},
    {"two_words_where_nothing_can_be_started", world::one_process, two_words, 1, false,
     no_start_line, no_fork, "namespace"},
    {"a_command_where_nothing_can_be_started", world::one_process, command_words, 1, false,
     no_start_line, no_fork, "namespace"},
};

// As root, setpriv's words that make the rest run as nobody; none
// otherwise, or where there is no such user.
std::vector<std::string> as_nobody()
{
    const passwd *nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (!nobody)
        return {};
    return {system_program("setpriv"), "--reuid=" + std::to_string(nobody->pw_uid),
            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
}

// The program and words that make the world, up to led-sim's own.
std::vector<std::string> world_of(const refusal_case &c, scratch &s, const fs::path &open_tmp)
{
    // As root, every world is nobody's: a sealed run of root's is a user of
    // its own (seal.h), which a world that maps only root cannot give, and
    // led-sim would refuse for that first.
    std::vector<std::string> w = as_nobody();
    if (!w.empty() || c.where == world::one_process)
        s.sim.set("TMPDIR", open_tmp.string());
    switch (c.where) {
    case world::nested:
    case world::nested_without_bwrap:
        if (c.where == world::nested_without_bwrap)
            s.sim.set("PATH", "/nonexistent");
        w.insert(w.end(), {system_program("bwrap"), "--unshare-user", "--disable-userns",
                           "--dev-bind", "/", "/", "--die-with-parent", "--"});
        return w;
    case world::no_user_namespaces:
        w.insert(w.end(), {system_program("unshare"), "--user", "--map-root-user", "/bin/sh", "-c",
                           "echo 0 >/proc/sys/user/max_user_namespaces && exec \"$@\"", "sh"});
        return w;
    case world::one_process:
        break;
    }
    // LeakSanitizer's check at exit needs a thread, which that limit refuses.
    s.sim.set("ASAN_OPTIONS", "detect_leaks=0");
    w.insert(w.end(), {system_program("prlimit"), "--nproc=1"});
    return w;
}

class refused_seal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(refused_seal, names_the_cause_in_one_line_refuses_a_command_and_runs_two_words)
{
    const refusal_case &c = GetParam();
    scratch s;
    // A TMPDIR any user may write, for a world of nobody's.
    std::string open_tmp = "/tmp/ledsim-refusal.XXXXXX";
    ASSERT_TRUE(mkdtemp(open_tmp.data())) << strerror(errno);
    fs::permissions(open_tmp, fs::perms::all | fs::perms::sticky_bit);
    if (geteuid() == 0) {
        std::vector<std::string> can_run = as_nobody();
        can_run.insert(can_run.end(), {"test", "-x", LED_SIM_BINARY});
        if (can_run.size() < 4 ||
            s.sim.run_program(can_run[0], {can_run.begin() + 1, can_run.end()}).status != 0) {
            fs::remove_all(open_tmp);
            GTEST_SKIP() << "nobody, whose worlds these are as root, cannot run led-sim here";
        }
    }
    std::vector<std::string> args = world_of(c, s, open_tmp);
    args.push_back(LED_SIM_BINARY);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string program = args.front();
    args.erase(args.begin());
    const led_test::result r = s.sim.run_program(program, args);
    fs::remove_all(open_tmp);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.runs) {
        EXPECT_EQ(r.out.substr(5), green_line.substr(5)) << "its time is the command's";
    } else {
        EXPECT_EQ(r.out, "") << "the command ran";
    }
    if (!*c.starts) {
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.starts));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, Not(HasSubstr(c.not_says)));
    if (std::string(c.starts) == refusal_line) {
        EXPECT_THAT(r.err, HasSubstr("--unsealed")) << "the way out: " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, refused_seal, ::testing::ValuesIn(refusal_cases),
                         ::testing::PrintToStringParamName());

// --- a TMPDIR that fills up ---

// TMPDIR a file system of 16 pages in a world of the test's own, all but
// `free_pages` of them taken: the chip file takes one page, the probe's
// trace (before a COMMAND) one, the run's trace the rest.
struct full_case {
    const char *name;
    size_t free_pages;
    std::vector<std::string> args;
    const char *says;
};

const full_case full_cases[] = {
    {"no_room_for_the_chip", 0, {"g", "on"}, "can't write the chip file in TMPDIR ("},
    {"no_room_for_the_probes_trace",
     1,
     {"--", "led", "g", "on"},
     "can't write the trace in TMPDIR ("},
    {"no_room_for_the_runs_trace", 1, {"g", "on"}, "can't write the trace in TMPDIR ("},
    {"no_room_for_the_runs_trace_after_the_probe",
     2,
     {"--", "led", "g", "on"},
     "can't write the trace in TMPDIR ("},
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

// A target on a file system of 16 pages in a world of the test's own,
// TMPDIR elsewhere: `commands` run there with $0 that file system and $1,
// $2... `args`.
led_test::result on_a_small_disk(scratch &s, const std::string &commands,
                                 const std::vector<std::string> &args)
{
    s.sim.time_limit(20s);
    const fs::path small = s.dir / "small";
    fs::create_directory(small);
    std::vector<std::string> world{"--dev-bind",
                                   "/",
                                   "/",
                                   "--size",
                                   std::to_string(16 * 4096),
                                   "--tmpfs",
                                   small.string(),
                                   "--die-with-parent",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   commands,
                                   small.string()};
    world.insert(world.end(), args.begin(), args.end());
    return s.sim.run_program(system_program("bwrap"), world);
}

// A --trace that fills its disk: the run fails and says so, never a cut
// trace and status 0.
TEST(full_tmpdir, a_trace_target_that_fills_its_disk_fails_the_run)
{
    scratch s;
    const std::string trace = (s.dir / "small" / "trace").string();
    const led_test::result r = on_a_small_disk(
        s, "dd if=/dev/zero of=\"$0/filler\" bs=4096 count=14 2>/dev/null; exec \"$@\"",
        {LED_SIM_BINARY, "--trace=" + trace, "--speed", "1000", "--duration", "3", "g", "breathe"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("led-sim: can't write " + trace + ": No space left on device\n"));
    EXPECT_TRUE(nothing_of_the_run_left());
}

// A picture written in place (the file has a second name) on a full disk:
// its space is known to be there before the old picture is touched.
TEST(full_tmpdir, an_in_place_picture_that_does_not_fit_leaves_the_old_one)
{
    scratch s;
    const std::string svg = (s.dir / "small" / "old.svg").string();
    const std::string commands =
        "printf '<svg>an earlier picture</svg>\\n' > \"$0/old.svg\" && ln \"$0/old.svg\" "
        "\"$0/link.svg\" && cp \"$0/old.svg\" \"$0.saved\" || exit 99\n"
        "dd if=/dev/zero of=\"$0/filler\" bs=4096 count=16 2>/dev/null\n"
        "\"$@\" >/dev/null; status=$?\n"
        "cmp -s \"$0/old.svg\" \"$0.saved\" && echo kept\n"
        "exit $status";
    const led_test::result r = on_a_small_disk(
        s, commands,
        {LED_SIM_BINARY, "--svg=" + svg, "--speed", "100", "--duration", "1", "g", "breathe"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("led-sim: can't write " + svg + ": No space left on device\n"));
    EXPECT_EQ(r.out, "kept\n") << "the old picture was cut";
}

} // namespace
