// What led-sim promises a board developer who runs it on a machine that
// may have a real bus: it never runs the tool without the simulator under
// it, signals only its own processes and leaves none behind, exits with a
// status that tells a cut-short run from a finished one whatever signal
// came, takes only bounded numbers and only the settings it documents,
// keeps an old picture until a run has succeeded, and does not grow with
// the length of a run. (What the seal keeps in: seal_test.cpp.)
#include "led_sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using led_test::PrintTo; // NOLINT(misc-unused-using-decls): GoogleTest finds it by ADL

using namespace led_sim_test;

// Waits until led-sim's own trace shows `count` lines of `kind`.
bool private_trace_shows(const scratch &s, const char *kind, size_t count = 1)
{
    return eventually([&] {
        const auto dir = private_dir(s);
        if (!dir)
            return false;
        size_t n = 0;
        for (const auto &e : ledtrace::read_all((*dir / "trace").string()))
            n += e.kind == kind;
        return n >= count;
    });
}

// A copy of the build's led, simulator, led-sim and its supervisor, laid out as the build
// tree has them, under `root`.
fs::path copy_build(const fs::path &root)
{
    const fs::path tree = root / "build";
    fs::create_directories(tree / "sim");
    const auto copy = [](const fs::path &from, const fs::path &to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    copy(LED_BINARY, tree / "led");
    copy(LEDSIM_LIBRARY, tree / "sim" / "libledsim.so");
    copy(LED_SIM_BINARY, tree / "sim" / "led-sim");
    copy(LED_SIM_SUPERVISOR, tree / "sim" / "led-sim-supervise");
    return tree / "sim" / "led-sim";
}

// --- never the real bus ---

// Where the build tree and TMPDIR are: LD_PRELOAD splits its list at a
// space, so a library path with one must reach the tool another way.
struct place_case {
    const char *name;
    const char *build_dir;
    const char *tmpdir; // "" for the run's own
    int status;
    bool runs;
};

const place_case place_cases[] = {
    {"space_in_the_library_path", "with space", "", 0, true},
    {"space_in_tmpdir", "plain", "tmp dir", 0, true},
    {"space_in_both", "with space", "tmp dir", 1, false},
    {"colon_in_the_library_path", "with:colon", "", 0, true},
};

class never_the_real_bus : public ::testing::TestWithParam<place_case> {};

TEST_P(never_the_real_bus, the_simulator_reaches_the_tool_wherever_the_build_is_or_nothing_runs)
{
    const place_case &c = GetParam();
    scratch s;
    const fs::path led_sim = copy_build(s.dir / c.build_dir);
    if (*c.tmpdir) {
        fs::create_directory(s.dir / c.tmpdir);
        s.sim.set("TMPDIR", (s.dir / c.tmpdir).string());
    }
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"g", "on"}, {"--", "sh", "-c", "cd /; led g on"}}) {
        const led_test::result r = s.sim.run_program(led_sim, words);
        EXPECT_EQ(r.status, c.status) << words[0] << ": " << r.out << r.err;
        if (c.runs) {
            EXPECT_EQ(parse_lines(r.out).size(), 1U) << r.out;
            EXPECT_EQ(r.out.substr(5), green_line.substr(5)) << words[0];
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "") << "the tool ran";
            EXPECT_THAT(r.err, HasSubstr("LD_PRELOAD"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(places, never_the_real_bus, ::testing::ValuesIn(place_cases),
                         ::testing::PrintToStringParamName());

TEST(never_the_real_bus, a_relative_library_still_reaches_a_command_that_changes_directory)
{
    scratch s;
    const fs::path lib = fs::canonical(LEDSIM_LIBRARY);
    const led_test::result r = s.sim.run_program(
        "/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --lib=\"$2\" -- sh -c 'cd /; led g on'",
                    lib.parent_path().string(), LED_SIM_BINARY, lib.filename().string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(5), green_line.substr(5)) << r.out;
    EXPECT_EQ(r.err, "");
}

// Where the tool could reach a bus (unsealed) and before a COMMAND, a probe
// run proves the simulator first.
TEST(never_the_real_bus, a_tool_the_simulator_does_not_load_into_is_never_run)
{
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"--unsealed", "g", "on"}, {"--", "sh", "-c", "led g on"}}) {
        std::vector<std::string> args{"--lib=/nonexistent/libledsim.so"};
        args.insert(args.end(), words.begin(), words.end());
        const led_test::result r = run_led_sim(args);
        EXPECT_EQ(r.status, 1) << words[0] << ": " << r.out;
        EXPECT_EQ(r.out, "") << "the tool ran without the simulator";
        EXPECT_THAT(r.err, HasSubstr("did not load into"));
        EXPECT_THAT(r.err, HasSubstr("nothing was run"));
    }
}

// In the sandbox, which holds no I2C node, the tool's own lines prove it:
// one the simulator did not load into fails the run, whatever it printed.
TEST(never_the_real_bus, a_tool_the_simulator_does_not_load_into_fails_a_sealed_run)
{
    const led_test::result r = run_led_sim({"--lib=/nonexistent/libledsim.so", "g", "on"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::AllOf(StartsWith("can't open"), Not(HasSubstr("#"))))
        << "not the tool's own failure alone";
    EXPECT_THAT(r.err, HasSubstr("did not load into " + fs::canonical(LED_BINARY).string() +
                                 " (it ended with status 255); it ran in the sandbox, which "
                                 "holds no I2C node"));
    EXPECT_TRUE(nothing_of_the_run_left());
}

// A tool whose probe never ends (here one the simulator is not loaded into,
// which would sleep when given no words) is ended, and nothing runs.
TEST(never_the_real_bus, a_tool_whose_probe_never_ends_is_never_run)
{
    scratch s;
    s.sim.time_limit(30s);
    const fs::path tool = s.dir / "sleeper";
    std::ofstream(tool) << "#!/bin/sh\n[ $# -eq 0 ] && exec sleep 100\nexec \"" << LED_BINARY
                        << "\" \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const led_test::result r = s.run(
        {"--unsealed", "--lib=/nonexistent/libledsim.so", "--led=" + tool.string(), "g", "on"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "") << "the tool ran";
    EXPECT_THAT(r.err, HasSubstr("(it did not end); nothing was run"));
    EXPECT_TRUE(nothing_of_the_run_left());
}

// The simulator's "loaded" line proves the binary: it must be the tool's
// first line and name the tool, and no other process may say it was
// loaded, as one would that the tool ran in its stead (a program a wrapper
// starts). The probe says so before anything runs; in the sandbox, the
// tool's own lines say so, and the run fails as soon as they do.
TEST(never_the_real_bus, a_tool_that_starts_another_program_fails_the_proof)
{
    scratch s;
    const fs::path tool = raw_writer(s, {"spawn /bin/true", "PID write 0x01 0x3f ok"});
    const led_test::result probed = s.run({"--unsealed", "--led=" + tool.string(), "g", "on"});
    EXPECT_EQ(probed.status, 1) << probed.err;
    EXPECT_EQ(probed.out, "") << "the tool ran";
    EXPECT_THAT(probed.err, HasSubstr(") said it was loaded); nothing was run"));
    const led_test::result sealed = s.run({"--led=" + tool.string(), "g", "on"});
    EXPECT_EQ(sealed.status, 1) << sealed.err;
    EXPECT_THAT(sealed.err,
                HasSubstr(") said it was loaded); it ran in the sandbox, which holds no I2C node"));
}

// A relative TMPDIR: the effect works from "/", a COMMAND may go anywhere.
struct relative_tmpdir_case {
    const char *name;
    std::vector<std::string> args;
    size_t lines_at_least;
};

const relative_tmpdir_case relative_tmpdir_cases[] = {
    {"an_effect", {"--duration", "1", "--speed", "10", "g", "breathe"}, 3},
    {"a_command_that_changes_directory", {"--", "sh", "-c", "cd /; led g on"}, 1},
};

class relative_tmpdir : public ::testing::TestWithParam<relative_tmpdir_case> {};

TEST_P(relative_tmpdir, is_made_absolute_for_every_process_of_the_run)
{
    const relative_tmpdir_case &c = GetParam();
    scratch s;
    std::vector<std::string> args{"-c", "cd \"$0\" && TMPDIR=. exec \"$@\"", s.dir.string(),
                                  LED_SIM_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const led_test::result r = s.sim.run_program("/bin/sh", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<step_line> steps = parse_lines(r.out);
    ASSERT_GE(steps.size(), c.lines_at_least) << r.out;
    EXPECT_EQ(steps.back().colours[0].substr(0, 3), "#00") << r.out;
    EXPECT_FALSE(private_dir(s)) << "the private directory is removed";
}

INSTANTIATE_TEST_SUITE_P(cases, relative_tmpdir, ::testing::ValuesIn(relative_tmpdir_cases),
                         ::testing::PrintToStringParamName());

TEST(relative_tmpdir, reaches_the_runs_processes_as_an_absolute_path)
{
    scratch s;
    const led_test::result r = s.sim.run_program(
        "/bin/sh", {"-c", "cd \"$0\" && TMPDIR=. exec \"$1\" -- sh -c 'echo \"$TMPDIR\"'",
                    s.dir.string(), LED_SIM_BINARY});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fs::canonical(s.dir).string() + "\n");
}

// PATH splits at a colon: a COMMAND would find the bin directory's `led`
// under no name; the two words need no PATH.
TEST(never_the_real_bus, a_tmpdir_with_a_colon_refuses_a_command_and_runs_two_words)
{
    scratch s;
    fs::create_directory(s.dir / "tmp:dir");
    s.sim.set("TMPDIR", (s.dir / "tmp:dir").string());
    const led_test::result command = s.run({"--", "sh", "-c", "led g on"});
    EXPECT_EQ(command.status, 1);
    EXPECT_EQ(command.out, "") << "the command ran";
    EXPECT_THAT(command.err, HasSubstr("holds a colon"));
    const led_test::result words = s.run({"g", "on"});
    EXPECT_EQ(words.status, 0) << words.err;
    EXPECT_EQ(words.out, green_line);
    EXPECT_TRUE(fs::is_empty(s.dir / "tmp:dir"));
}

// --- only its own processes, all of them ---

TEST(own_processes, a_pid_in_the_trace_that_is_not_of_the_run_gets_no_signal)
{
    // A process of the test's, and a tool whose first trace line names it
    // as the writer (as a stray line in a trace would).
    const pid_t bystander = fork();
    if (bystander == 0)
        for (;;)
            pause();
    scratch s;
    const fs::path tool =
        raw_writer(s, {std::to_string(bystander) + " write 0x01 0x3f ok"}, LED_BINARY);
    const led_test::result r =
        s.run({"--led", tool.string(), "--duration", "1", "--speed", "10", "r", "breathe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(parse_lines(r.out).size(), 3U) << r.out;
    int st = 0;
    EXPECT_EQ(waitpid(bystander, &st, WNOHANG), 0) << "the bystander was ended";
    kill(bystander, SIGKILL);
    waitpid(bystander, &st, 0);
}

// A pid the supervisor signalled and reaped is free: a new process that
// gets it is not the one signalled, and its failure counts. The pid is
// reused on purpose in a pid namespace of the test's own (its own
// ns_last_pid), unsealed so that the supervisor lives in it: during the
// stop, the script waits until a process of the run that got SIGTERM is
// gone, then starts one with its pid that outlives its parent (so that the
// supervisor reaps it) and fails.
TEST(own_processes, a_reused_pid_is_a_new_process_whose_failure_counts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting the pid namespace's next pid needs root";
    scratch s;
    s.sim.time_limit(20s);
    // $0 the script, $PPID the supervisor.
    const fs::path script = s.dir / "reuse";
    std::ofstream(script)
        << "(sleep 30 & echo $! > \"$0.old\")\n"
           "old=$(cat \"$0.old\")\n"
           "trap '' TERM\n"
           "while kill -0 \"$old\" 2>/dev/null; do sleep 0.05; done\n"
           "echo $((old - 2)) > /proc/sys/kernel/ns_last_pid\n"
           "(sh -c 'echo $$ > \"$0.new\"; "
           "while [ \"$(cut -d\" \" -f4 /proc/$$/stat)\" != \"$1\" ]; do sleep 0.01; done; "
           "exit 3' \"$0\" \"$PPID\" &)\n"
           "sleep 30\n";
    std::vector<std::string> args = own_pids_world();
    args.insert(args.end(), {"/bin/sh", "-c", "\"$0\" --unsealed --duration 1 -- sh \"$1\"",
                             LED_SIM_BINARY, script.string()});
    const led_test::result r = s.sim.run_program(system_program("unshare"), args);
    const std::string old_pid = file_text(script.string() + ".old");
    ASSERT_FALSE(old_pid.empty()) << r.err;
    ASSERT_EQ(file_text(script.string() + ".new"), old_pid) << "the pid was not reused";
    EXPECT_EQ(r.status, 3) << "the new process's failure: " << r.err;
}

// Sealed, the sandbox's end would take what led-sim leaves; unsealed, only
// led-sim's own SIGKILL does.
class own_processes : public ::testing::TestWithParam<bool> {};

TEST_P(own_processes, one_that_ignores_sigterm_is_killed_with_what_it_leaves_and_reaped)
{
    scratch s;
    s.sim.time_limit(15s);
    std::vector<std::string> args{
        "--duration", "1",  "--",
        "bash",       "-c", "exec >/dev/null 2>&1; trap '' TERM; sleep 101.5 & wait"};
    if (!GetParam())
        args.insert(args.begin(), "--unsealed");
    auto run = s.start(args);
    ASSERT_TRUE(eventually([&] {
        const auto run_pids = run_processes(run.pid());
        return std::ranges::any_of(run_pids, [](const auto &p) {
            const auto words = ledproc::cmdline(p.second);
            return words.size() == 2 && words[1] == "101.5";
        });
    })) << "sleep 101.5 is running";
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "everything was stopped";
    EXPECT_TRUE(nothing_of_the_run_left()) << "sleep 101.5 is still running";
}

// SIGTERM first, so that a script's TERM trap runs.
TEST_P(own_processes, one_that_traps_sigterm_runs_its_trap)
{
    scratch s;
    // Written where the sealed run may write: given, and open to its user.
    const fs::path marks = s.dir / "marks";
    fs::create_directory(marks);
    fs::permissions(marks, fs::perms::all);
    const fs::path mark = marks / "trapped";
    const std::string commands =
        "trap 'echo trapped > \"$0\"; exit 0' TERM; led g on; sleep 60 & wait";
    std::vector<std::string> args{"--writable=" + marks.string(),
                                  "--duration",
                                  "1",
                                  "--",
                                  "sh",
                                  "-c",
                                  commands,
                                  mark.string()};
    if (!GetParam())
        args.insert(args.begin(), "--unsealed");
    const led_test::result r = s.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_text(mark), "trapped\n");
    EXPECT_TRUE(nothing_of_the_run_left());
}

// A COMMAND starts with the three standard streams open and nothing else of
// led-sim's: no channel, no descriptor of the supervisor's.
TEST_P(own_processes, a_command_finds_only_the_three_streams_open)
{
    // Its descriptors as the shell sees them, without the simulator's own
    // (close-on-exec, they do not reach a program it execs).
    std::vector<std::string> args{
        "--",
        "env",
        "-u",
        "LD_PRELOAD",
        "sh",
        "-c",
        "for n in $(seq 0 1023); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo"};
    if (!GetParam())
        args.insert(args.begin(), "--unsealed");
    const led_test::result r = run_led_sim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 1 2 \n");
}

INSTANTIATE_TEST_SUITE_P(seals, own_processes, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "sealed" : "unsealed"; });

// Pids come round again: in a pid namespace of the test's own whose
// pid_max leaves only pids 300 up to pid_max - 1 (ns_last_pid past them
// all), led-sim is its pid 1 and every later process takes the next free
// one of that handful. With two, the supervisor holds one all along, so
// the probe and the tool (or COMMAND) get the other, one after the other.
// With three, a process the script starts once its own pid is free gets
// it. {pids} is a file where the script writes the pids it sees.
struct reuse_case {
    const char *name;
    int pid_max;
    std::vector<std::string> args;
    int status;
    std::string out;
    size_t same_pids; // lines of {pids}, all one pid
};

const reuse_case reuse_cases[] = {
    {"the_tool_gets_the_probes_pid", 302, {"g", "on"}, 0, green_line, 0},
    {"a_command_gets_the_probes_pid", 302, {"--", "led", "g", "on"}, 0, green_line, 0},
    {"a_later_process_gets_the_commands_pid",
     303,
     {"--", "sh", "-c",
      "echo $$ >{pids}; (while kill -0 $$ 2>/dev/null; do :; done; "
      "sh -c 'echo $$ >>{pids}; exit 3' &) & exit 5"},
     5,
     "",
     2},
};

class reused_pid : public ::testing::TestWithParam<reuse_case> {};

TEST_P(reused_pid, is_never_taken_for_the_process_that_had_it_before)
{
    const reuse_case &c = GetParam();
    scratch s;
    s.sim.time_limit(30s);
    // LeakSanitizer's check at exit needs a thread, and so a pid, of its own.
    s.sim.set("ASAN_OPTIONS", "detect_leaks=0");
    const fs::path pids = s.dir / "pids";
    const std::string world =
        "echo \"$0\" >/proc/sys/kernel/pid_max && echo 301 >/proc/sys/kernel/ns_last_pid || "
        "exit 77; exec \"$@\"";
    std::vector<std::string> args{"--user",       "--map-root-user",        "--pid",   "--fork",
                                  "--mount-proc", "--kill-child",           "/bin/sh", "-c",
                                  world,          std::to_string(c.pid_max)};
    args.push_back(LED_SIM_BINARY);
    for (const std::string &a : s.traced({"--unsealed"}))
        args.push_back(a);
    for (std::string a : c.args) {
        for (size_t at; (at = a.find("{pids}")) != std::string::npos;)
            a.replace(at, std::string_view("{pids}").size(), pids.string());
        args.push_back(a);
    }
    const led_test::result r = s.sim.run_program(system_program("unshare"), args);
    if (r.status == 77)
        GTEST_SKIP() << "this kernel keeps no pid_max per pid namespace";
    EXPECT_EQ(r.status, c.status) << r.err;
    // A COMMAND's step is at its time in real seconds.
    const auto without_time = [](const std::string &l) { return l.substr(l.find(' ') + 1); };
    EXPECT_EQ(without_time(r.out), without_time(c.out)) << r.err;
    if (c.same_pids == 0) {
        for (const pid_t p : s.tool_pids())
            EXPECT_EQ(p, 301) << "the probe's pid, and the only one free for the tool";
        EXPECT_FALSE(s.tool_pids().empty());
        return;
    }
    std::istringstream seen(file_text(pids));
    std::vector<std::string> lines;
    for (std::string l; std::getline(seen, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), c.same_pids) << file_text(pids);
    EXPECT_EQ(std::ranges::count(lines, lines.front()), static_cast<long>(c.same_pids))
        << "the later process got the command's pid: " << file_text(pids);
}

INSTANTIATE_TEST_SUITE_P(cases, reused_pid, ::testing::ValuesIn(reuse_cases),
                         ::testing::PrintToStringParamName());

// --- a true status, whatever signal ends the run ---

// Every signal that would end led-sim stops the run as SIGTERM does: the
// run's processes stopped and reaped, the private directory removed, and
// 128 + the signal when the command had not finished (statuses written out:
// a wrong base in led-sim would pass a check that computed them the same
// way).
struct stop_case {
    const char *name;
    int sig;
    std::vector<std::string> args;
    const char *waits_for; // the trace line kind that shows the run under way
    int status;
};

const std::vector<std::string> a_command = {"--", "sh", "-c", "led g on; sleep 60"};

const stop_case stop_cases[] = {
    {"sigint_cuts_a_command_short", SIGINT, a_command, "write", 130},
    {"sigterm_cuts_a_command_short", SIGTERM, a_command, "write", 143},
    {"sighup_cuts_a_command_short", SIGHUP, a_command, "write", 129},
    {"sigquit_cuts_a_command_short", SIGQUIT, a_command, "write", 131},
    {"sigusr1_cuts_a_command_short", SIGUSR1, a_command, "write", 138},
    {"sigusr2_cuts_a_command_short", SIGUSR2, a_command, "write", 140},
    {"sigalrm_cuts_a_command_short", SIGALRM, a_command, "write", 142},
    {"sigpipe_cuts_a_command_short", SIGPIPE, a_command, "write", 141},
    {"sigxcpu_cuts_a_command_short", SIGXCPU, a_command, "write", 152},
    {"sigxfsz_from_another_process_cuts_a_command_short", SIGXFSZ, a_command, "write", 153},
    {"sigsegv_from_another_process_cuts_a_command_short", SIGSEGV, a_command, "write", 139},
    {"a_realtime_signal_cuts_a_command_short", 36, a_command, "write", 164},
    // An endless effect of the two-word form has no end of its own: Ctrl-C
    // is how such a run ends.
    {"sigint_ends_an_effect_as_it_should", SIGINT, {"r", "breathe", "--speed", "10"}, "pause", 0},
    {"sigquit_ends_an_effect_as_it_should", SIGQUIT, {"r", "breathe", "--speed", "10"}, "pause", 0},
    {"sigterm_ends_an_effect_as_it_should", SIGTERM, {"r", "breathe", "--speed", "10"}, "pause", 0},
    {"sigpipe_ends_an_effect_as_it_should", SIGPIPE, {"r", "breathe", "--speed", "10"}, "pause", 0},
};

class stopped_by_a_signal : public ::testing::TestWithParam<stop_case> {};

TEST_P(stopped_by_a_signal, exits_128_plus_it_when_the_command_had_not_finished)
{
    const stop_case &c = GetParam();
    scratch s;
    std::vector<std::string> args{"--duration", "60"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = s.start(args);
    ASSERT_TRUE(private_trace_shows(s, c.waits_for));
    if (c.status == 0) {
        // The effect's run: the tool itself has finished once every process
        // of the trace but the effect has ended.
        const auto dir = private_dir(s);
        ASSERT_TRUE(dir);
        ASSERT_TRUE(eventually([&] {
            std::vector<pid_t> pids;
            pid_t effect = 0;
            for (const auto &e : ledtrace::read_all((*dir / "trace").string())) {
                pids.push_back(e.pid);
                if (e.kind == "pause" && effect == 0)
                    effect = e.pid;
            }
            return only_left_of_run(run.pid(), pids, effect);
        }));
    }
    ASSERT_TRUE(run.signal(c.sig));
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(parse_lines(r.out).empty());
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(private_dir(s)) << "the private directory is removed";
    EXPECT_TRUE(nothing_of_the_run_left());
}

INSTANTIATE_TEST_SUITE_P(cases, stopped_by_a_signal, ::testing::ValuesIn(stop_cases),
                         ::testing::PrintToStringParamName());

// A signal the caller ignored, as nohup ignores SIGHUP, is no stop.
TEST(stopped_by_a_signal, not_one_the_caller_ignored)
{
    scratch s;
    auto run = s.sim.start_program(
        "/bin/sh", {"-c", "trap '' HUP; exec \"$0\" --duration 3 -- sh -c 'led g on; sleep 60'",
                    LED_SIM_BINARY});
    ASSERT_TRUE(private_trace_shows(s, "write"));
    ASSERT_TRUE(run.signal(SIGHUP));
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 0) << "stopped at --duration, not by SIGHUP: " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(nothing_of_the_run_left());
}

// The first signal is the one the status names: a second, while the run
// stops (here a command that takes its SIGTERM and goes on until SIGKILL),
// changes nothing.
TEST(stopped_by_a_signal, the_first_of_two_names_the_status)
{
    scratch s;
    s.sim.time_limit(20s);
    // The command marks a directory that a sealed run may write only when
    // it is given, and, as root, only where the run's own user may.
    const fs::path marks = s.dir / "marks";
    fs::create_directory(marks);
    fs::permissions(marks, fs::perms::all);
    const fs::path mark = marks / "termed";
    s.sim.set("MARK", mark.string());
    const std::string lingering =
        "trap 'touch \"$MARK\"' TERM; touch \"$MARK.started\"; while :; do sleep 0.1; done";
    auto run = s.start({"--writable=" + marks.string(), "--", "sh", "-c", lingering});
    ASSERT_TRUE(eventually([&] { return fs::exists(mark.string() + ".started"); }));
    ASSERT_TRUE(run.signal(SIGTERM));
    ASSERT_TRUE(eventually([&] { return fs::exists(mark); })) << "the stop reached the command";
    ASSERT_TRUE(run.signal(SIGINT));
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_TRUE(nothing_of_the_run_left());
}

// --- bounded numbers ---

const char *const bad_numbers[] = {
    "--speed=inf",    "--speed=nan",          "--speed=3e-20",   "--speed=1e300",
    "--speed=0.0009", "--duration=inf",       "--duration=nan",  "--duration=1e20",
    "--duration=-1",  "--duration=0",         "--speed=1000001", "--speed=10x",
    "--duration=1s",  "--duration=1000000.5",
};

class bounded_numbers : public ::testing::TestWithParam<const char *> {};

TEST_P(bounded_numbers, outside_their_bounds_are_a_bad_option)
{
    const std::string arg = GetParam();
    const led_test::result r = run_led_sim({arg, "g", "on"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    const std::string name = arg.substr(0, arg.find('='));
    EXPECT_THAT(r.err, StartsWith("led-sim: " + name + " needs"));
    EXPECT_THAT(r.err, HasSubstr("'" + arg.substr(arg.find('=') + 1) + "'"));
}

INSTANTIATE_TEST_SUITE_P(cases, bounded_numbers, ::testing::ValuesIn(bad_numbers),
                         [](const auto &info) {
                             std::string n = info.param + 2;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(bounded_numbers, their_bounds_themselves_are_taken)
{
    for (const char *arg : {"--speed=0.001", "--speed=1000000", "--duration=1000000"}) {
        const led_test::result r = run_led_sim({arg, "g", "on"});
        EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
        EXPECT_EQ(r.out, green_line) << arg;
    }
}

// --- the picture replaces the old one only after a run that succeeded ---

struct kept_picture_case {
    const char *name;
    env_map env;
    std::vector<std::string> args;
    int status;
    rlim_t size_limit = 0; // the run's largest file (SIGXFSZ ignored)
};

const kept_picture_case kept_picture_cases[] = {
    {"no_tmpdir", {{"TMPDIR", "/nonexistent"}}, {"g", "on"}, 1},
    {"no_such_tool", {}, {"--led", "/nonexistent/led", "g", "on"}, 127},
    {"the_tool_fails", {{"LEDSIM_NODE_DASH", "EACCES"}}, {"g", "on"}, 255},
    {"bad_option", {}, {"--speed=0", "g", "on"}, 2},
    // The run succeeds, but the picture, larger than the limit, falls short.
    {"the_picture_cannot_be_written_whole", {}, {"--led=STAND_IN", "g", "on"}, 1, 512},
};

class kept_picture : public ::testing::TestWithParam<kept_picture_case> {};

TEST_P(kept_picture, a_run_that_fails_leaves_the_old_file_as_it_was)
{
    const kept_picture_case &c = GetParam();
    scratch s(c.env);
    const fs::path svg = s.dir / "existing.svg";
    const std::string old = "<svg>the picture of an earlier run</svg>\n";
    std::ofstream(svg) << old;
    std::vector<std::string> args{"--svg=" + svg.string()};
    for (const std::string &a : c.args)
        args.push_back(a == "--led=STAND_IN"
                           ? "--led=" + raw_writer(s, {"PID write 0x01 0x3f ok"}).string()
                           : a);
    if (c.size_limit)
        s.sim.file_size_limit(c.size_limit);
    const led_test::result r = s.run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(file_text(svg), old);
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(s.dir))
        if (!e.path().filename().string().starts_with("raw-writer"))
            files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"existing.svg"}) << "nothing is left beside it";
}

INSTANTIATE_TEST_SUITE_P(cases, kept_picture, ::testing::ValuesIn(kept_picture_cases),
                         ::testing::PrintToStringParamName());

TEST(kept_picture, a_run_that_succeeds_replaces_it_and_leaves_nothing_beside)
{
    scratch s;
    const fs::path svg = s.dir / "existing.svg";
    std::ofstream(svg) << "<svg>old</svg>\n";
    fs::permissions(svg, fs::perms::owner_read | fs::perms::owner_write);
    const mode_t mask = umask(022);
    const led_test::result r = s.run({"--svg=" + svg.string(), "g", "on"});
    umask(mask);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(file_text(svg), HasSubstr("<circle"));
    EXPECT_EQ(fs::status(svg).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "the file's own mode, as a plain > keeps it";
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(s.dir))
        files += !e.is_directory();
    EXPECT_EQ(files, 1U);
}

// --- the files it is pointed at: written through, in place, or refused ---

// One target of --svg or --trace, made by the test: what led-sim gets and
// what it must leave behind.
struct target_case {
    const char *name;
    const char *option; // "--svg" or "--trace"
    // Makes the target in the run's directory; the name to give led-sim.
    std::function<std::string(const fs::path &dir)> make;
    int status;
    const char *says;                                   // in led-sim's message; "" for none
    std::function<void(const fs::path &dir)> then = {}; // checks what is there after
    bool needs_root = false;                            // to make it (mknod)
};

struct stat stat_of(const fs::path &p)
{
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

bool picture_in(const fs::path &p) { return file_text(p).find("<circle") != std::string::npos; }
bool trace_in(const fs::path &p) { return file_text(p).find(" loaded ") != std::string::npos; }

fs::path with_text(const fs::path &p, const std::string &text, fs::perms mode)
{
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p;
}

constexpr auto rw_owner = fs::perms::owner_read | fs::perms::owner_write;

// A block device major that no driver of this machine holds, of those kept
// for local use: a node of it opens no device at all. 0 if every one is taken.
unsigned unused_block_major()
{
    std::ifstream in("/proc/devices");
    std::vector<unsigned> taken;
    bool block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Block devices:"))
            block = true;
        else if (block && !line.empty())
            taken.push_back(static_cast<unsigned>(std::stoul(line)));
    }
    for (unsigned m = 240; m <= 254; ++m)
        if (std::ranges::find(taken, m) == taken.end())
            return m;
    return 0;
}

const target_case target_cases[] = {
    {"picture_new_name", "--svg", [](const fs::path &d) { return (d / "new.svg").string(); }, 0, "",
     [](const fs::path &d) {
         EXPECT_TRUE(picture_in(d / "new.svg"));
         EXPECT_EQ(stat_of(d / "new.svg").st_mode & 0777, 0644U) << "a new file's mode (umask 022)";
     }},
    {"picture_over_a_file_keeps_its_mode_and_owner", "--svg",
     [](const fs::path &d) {
         // Not mkstemp's 0600, which a new file would have.
         const fs::path f = with_text(d / "old.svg", "old", rw_owner | fs::perms::group_read);
         if (geteuid() == 0) {
             EXPECT_EQ(chown(f.c_str(), 65534, 65534), 0);
         }
         return f.string();
     },
     0, "",
     [](const fs::path &d) {
         const struct stat st = stat_of(d / "old.svg");
         EXPECT_TRUE(picture_in(d / "old.svg"));
         EXPECT_EQ(st.st_mode & 07777, 0640U);
         EXPECT_EQ(st.st_uid, geteuid() == 0 ? 65534U : geteuid());
     }},
    {"picture_over_a_hard_link_keeps_both_names", "--svg",
     [](const fs::path &d) {
         fs::create_hard_link(with_text(d / "a.svg", "old", rw_owner), d / "b.svg");
         return (d / "a.svg").string();
     },
     0, "",
     [](const fs::path &d) {
         EXPECT_TRUE(picture_in(d / "b.svg"));
         EXPECT_EQ(stat_of(d / "a.svg").st_ino, stat_of(d / "b.svg").st_ino);
         EXPECT_EQ(stat_of(d / "a.svg").st_nlink, 2U);
     }},
    {"picture_through_a_symbolic_link", "--svg",
     [](const fs::path &d) {
         with_text(d / "real.svg", "old", rw_owner);
         fs::create_symlink("real.svg", d / "link.svg");
         return (d / "link.svg").string();
     },
     0, "",
     [](const fs::path &d) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "link.svg"))) << "the link stays";
         EXPECT_TRUE(picture_in(d / "real.svg"));
     }},
    {"picture_through_a_dangling_link", "--svg",
     [](const fs::path &d) {
         fs::create_symlink("made.svg", d / "link.svg");
         return (d / "link.svg").string();
     },
     0, "",
     [](const fs::path &d) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "link.svg")));
         EXPECT_TRUE(picture_in(d / "made.svg"));
     }},
    {"picture_in_a_directory_it_cannot_write", "--svg",
     [](const fs::path &d) {
         fs::create_directory(d / "ro");
         const fs::path f = with_text(d / "ro" / "old.svg", "old", fs::perms::all);
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
         return f.string();
     },
     0, "",
     [](const fs::path &d) {
         fs::permissions(d / "ro", fs::perms::owner_all);
         EXPECT_TRUE(picture_in(d / "ro" / "old.svg"));
     }},
    {"picture_to_a_fifo_nobody_reads", "--svg",
     [](const fs::path &d) {
         EXPECT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
         return (d / "fifo").string();
     },
     1, "it is a FIFO that no process reads"},
    {"picture_to_a_socket", "--svg",
     [](const fs::path &d) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         (void)snprintf(a.sun_path, sizeof a.sun_path, "%s", (d / "sock").c_str());
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
         close(fd);
         return (d / "sock").string();
     },
     1, "it is a socket"},
    {"picture_to_a_directory", "--svg", [](const fs::path &d) { return d.string(); }, 1,
     "it is a directory"},
    {"picture_to_its_own_output", "--svg", [](const fs::path &) { return "/dev/stdout"; }, 1,
     "it is led-sim's standard output"},
    {"trace_to_the_tool_it_runs", "--trace", [](const fs::path &d) { return (d / "led").string(); },
     1, "which the run needs",
     [](const fs::path &d) { EXPECT_EQ(fs::file_size(d / "led"), fs::file_size(LED_BINARY)); }},
    {"trace_over_a_file_in_place", "--trace",
     [](const fs::path &d) {
         fs::create_hard_link(with_text(d / "bus", "old", rw_owner), d / "bus.link");
         return (d / "bus").string();
     },
     0, "",
     [](const fs::path &d) {
         EXPECT_TRUE(trace_in(d / "bus.link")) << "written through the file itself";
         EXPECT_THAT(file_text(d / "bus"), Not(HasSubstr("old")));
         EXPECT_EQ(stat_of(d / "bus").st_mode & 07777, 0600U);
     }},
    {"trace_to_a_fifo_nobody_reads", "--trace",
     [](const fs::path &d) {
         EXPECT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
         return (d / "fifo").string();
     },
     1, "it is a FIFO that no process reads"},
    {"trace_to_a_directory", "--trace", [](const fs::path &d) { return d.string(); }, 1,
     "it is a directory"},
    {"trace_to_its_own_error", "--trace", [](const fs::path &) { return "/dev/stderr"; }, 1,
     "it is led-sim's standard error"},
    {"picture_to_the_simulator_it_loads", "--svg",
     [](const fs::path &d) { return (d / "libledsim.so").string(); }, 1, "which the run needs",
     [](const fs::path &d) {
         EXPECT_TRUE(file_text(d / "libledsim.so") == file_text(LEDSIM_LIBRARY))
             << "the library was written";
     }},
    // Emptied first: the tail of a longer trace does not stay after the new.
    {"trace_over_a_longer_trace_in_place", "--trace",
     [](const fs::path &d) {
         std::string old;
         for (int i = 0; i < 2000; ++i)
             old += "an old line of an earlier trace\n";
         return with_text(d / "bus", old, rw_owner).string();
     },
     0, "",
     [](const fs::path &d) {
         EXPECT_TRUE(trace_in(d / "bus"));
         EXPECT_EQ(file_text(d / "bus").find("an old line"), std::string::npos)
             << "the old trace's tail stays";
     }},
    // A node of a major no driver holds: were it ever opened, no device is.
    {"trace_to_a_block_device",
     "--trace",
     [](const fs::path &d) {
         const unsigned major = unused_block_major();
         EXPECT_NE(major, 0U) << "every local block major is taken";
         EXPECT_EQ(mknod((d / "block").c_str(), S_IFBLK | 0600, makedev(major, 0)), 0)
             << strerror(errno);
         return (d / "block").string();
     },
     1,
     "it is a block device",
     {},
     true},
};

class targets : public ::testing::TestWithParam<target_case> {};

TEST_P(targets, are_written_through_written_in_place_or_refused_never_replaced)
{
    const target_case &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "making it needs root";
    scratch s;
    fs::create_directory(s.dir / "t");
    const fs::path led = s.dir / "t" / "led";
    fs::copy_file(LED_BINARY, led);
    const fs::path lib = s.dir / "t" / "libledsim.so";
    fs::copy_file(LEDSIM_LIBRARY, lib);
    const std::string target = c.make(s.dir / "t");
    const mode_t mask = umask(022);
    const led_test::result r = s.run({c.option + std::string("=") + target, "--led=" + led.string(),
                                      "--lib=" + lib.string(), "g", "on"});
    umask(mask);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.says) {
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(r.out, "") << "nothing ran";
    }
    if (c.then)
        c.then(s.dir / "t");
    for (const auto &e : fs::directory_iterator(s.dir / "t"))
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".svg.")))
            << "left beside: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(cases, targets, ::testing::ValuesIn(target_cases),
                         ::testing::PrintToStringParamName());

// Devices in a /dev of the test's own, bubblewrap's: were a device ever
// replaced, it would be a mount point there, which no rename can replace,
// and the machine's own would stay as it was.
struct device_target_case {
    const char *option;
    const char *device;
    int status;
    const char *says;
};

const device_target_case device_target_cases[] = {
    {"--svg", "/dev/null", 0, ""},
    {"--trace", "/dev/null", 0, ""},
    {"--svg", "/dev/full", 1, "it is a device"},
    {"--trace", "/dev/zero", 1, "it is a device"},
    {"--trace", "/dev/tty", 1, "it is a terminal"},
};

TEST(targets, a_device_is_written_as_a_stream_or_refused)
{
    for (const device_target_case &c : device_target_cases) {
        scratch s;
        struct stat before {};
        ASSERT_EQ(stat(c.device, &before), 0);
        const led_test::result r =
            s.sim.run_program(system_program("bwrap"),
                              {"--dev-bind", "/", "/", "--dev", "/dev", "--die-with-parent", "--",
                               LED_SIM_BINARY, c.option + std::string("=") + c.device, "g", "on"});
        EXPECT_EQ(r.status, c.status) << c.option << " " << c.device << ": " << r.err;
        if (*c.says) {
            EXPECT_THAT(r.err, HasSubstr(c.says));
        }
        struct stat after {};
        ASSERT_EQ(stat(c.device, &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode) && after.st_rdev == before.st_rdev) << c.device;
    }
}

// As a user, over a writable file of someone else's (root's, here) in a
// directory the user may write: a rename would take the file from its
// owner, so the picture goes in place.
TEST(targets, a_picture_over_a_file_whose_owner_cannot_be_kept_is_written_in_place)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running led-sim as another user needs root";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    scratch s;
    const fs::path shared = s.dir / "shared";
    fs::create_directory(shared);
    fs::permissions(s.dir, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(shared, fs::perms::all);
    const fs::path svg = with_text(shared / "old.svg", "old", fs::perms::all);
    const struct stat before = stat_of(svg);
    s.sim.set("TMPDIR", shared.string());
    const std::vector<std::string> as_nobody{"--reuid=" + std::to_string(nobody->pw_uid),
                                             "--regid=" + std::to_string(nobody->pw_gid),
                                             "--clear-groups"};
    std::vector<std::string> reach = as_nobody;
    reach.insert(reach.end(), {"test", "-x", LED_SIM_BINARY, "-a", "-w", shared.string()});
    if (s.sim.run_program(system_program("setpriv"), reach).status != 0)
        GTEST_SKIP() << "nobody cannot reach the build tree";
    std::vector<std::string> args = as_nobody;
    args.insert(args.end(), {LED_SIM_BINARY, "--svg=" + svg.string(), "g", "on"});
    const led_test::result r = s.sim.run_program(system_program("setpriv"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(picture_in(svg));
    const struct stat after = stat_of(svg);
    EXPECT_EQ(after.st_uid, 0U) << "the owner was lost";
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by another file";
}

TEST(targets, a_trace_is_never_emptied_before_the_tool_has_started)
{
    scratch s;
    const fs::path keep = with_text(s.dir / "keep", "an earlier trace\n", rw_owner);
    const led_test::result r = s.run({"--trace", keep.string(), "--led=/nonexistent", "g", "on"});
    EXPECT_EQ(r.status, 127) << r.err;
    EXPECT_EQ(file_text(keep), "an earlier trace\n");
    const led_test::result made =
        s.run({"--trace", (s.dir / "new").string(), "--led=/nonexistent", "g", "on"});
    EXPECT_EQ(made.status, 127);
    EXPECT_FALSE(fs::exists(s.dir / "new")) << "a name made for a run that never started";
}

// A relative name is the caller's: the effect, which works from "/", does
// not write it there.
TEST(targets, a_relative_trace_name_is_the_callers)
{
    scratch s;
    const std::string name = "relative-trace-" + std::to_string(getpid());
    const led_test::result r = s.sim.run_program(
        "/bin/sh",
        {"-c", "cd \"$0\" && exec \"$1\" --trace=\"$2\" --duration 1 --speed 10 g breathe",
         s.dir.string(), LED_SIM_BINARY, name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(file_text(s.dir / name), HasSubstr(" pause ")) << "the effect's lines";
    EXPECT_FALSE(fs::exists("/" + name));
    fs::remove("/" + name);
}

// A pipe that takes the trace as it comes (bash's >(...)), and one that
// never reads it: the run ends at --duration all the same.
TEST(targets, a_trace_into_a_pipe_never_holds_the_run)
{
    scratch s;
    const fs::path copy = s.dir / "copy";
    const led_test::result r = s.sim.run_program(
        system_program("bash"),
        {"-c", "\"$0\" --trace=>(cat > \"$1\") --duration 1 --speed 10 g breathe; wait",
         LED_SIM_BINARY, copy.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(file_text(copy), HasSubstr(" pause "));

    s.sim.time_limit(20s);
    const led_test::result stuck = s.sim.run_program(
        system_program("bash"),
        {"-c",
         "exec \"$0\" --trace=>(exec sleep 8 >/dev/null 2>&1) --duration 1 --speed 1000 "
         "g breathe",
         LED_SIM_BINARY});
    EXPECT_EQ(stuck.status, 1) << "the trace was cut short: " << stuck.err;
    EXPECT_THAT(stuck.err, HasSubstr("is cut short"));
    EXPECT_TRUE(nothing_of_the_run_left()); // the reader, too, in its time

    // A reader that stalls mid-run for longer than led-sim waits for one at
    // the end, then takes it all: the run went on meanwhile, and the copy is
    // whole.
    const fs::path late = s.dir / "late";
    const led_test::result stalled = s.sim.run_program(
        system_program("bash"),
        {"-c",
         "\"$0\" --trace=>(sleep 6; exec cat > \"$1\") --duration 10 --speed 100 g breathe; wait",
         LED_SIM_BINARY, late.string()});
    EXPECT_EQ(stalled.status, 0) << stalled.err;
    EXPECT_EQ(stalled.err, "");
    EXPECT_THAT(file_text(late), HasSubstr(" pause "));
    EXPECT_THAT(file_text(late), EndsWith("\n")) << "cut within a line";
}

TEST(targets, an_empty_name_is_a_bad_option)
{
    for (const char *arg : {"--svg=", "--trace="}) {
        const led_test::result r = run_led_sim({arg, "g", "on"});
        EXPECT_EQ(r.status, 2) << arg;
        EXPECT_THAT(r.err, HasSubstr("needs a file name"));
        EXPECT_EQ(r.out, "");
    }
}

// --- only the settings led-sim documents reach the simulator ---

struct setting_case {
    const char *name;
    const char *variable;
    const char *value;
    int status;
    bool unsealed = false; // the supervisor a fork of led-sim, its environment led-sim's own
};

const setting_case setting_cases[] = {
    // Its own, which led-sim sets or leaves out.
    {"time_scale", "LEDSIM_TIME_SCALE", "0", 0},
    {"trace", "LEDSIM_TRACE", "/nonexistent/trace", 0},
    {"state", "LEDSIM_STATE", "/nonexistent/chip", 0},
    {"report", "LEDSIM_REPORT", "/nonexistent/report", 0},
    // Faults that led-sim(1) does not list.
    {"node_slash", "LEDSIM_NODE_SLASH", "EIO", 0},
    {"slave_errno", "LEDSIM_SLAVE_ERRNO", "EIO", 0},
    {"chip_addr", "LEDSIM_CHIP_ADDR", "0x24", 0},
    // Not a setting at all: the simulator would refuse it.
    {"unknown", "LEDSIM_NO_SUCH_SETTING", "1", 0},
    // Those it lists, and passes on.
    {"fail_write_is_honoured", "LEDSIM_FAIL_WRITE", "3", 255},
    {"node_dash_is_honoured", "LEDSIM_NODE_DASH", "EACCES", 255},
    {"unknown_unsealed", "LEDSIM_NO_SUCH_SETTING", "1", 0, true},
    {"slave_errno_unsealed", "LEDSIM_SLAVE_ERRNO", "EIO", 0, true},
};

class user_settings : public ::testing::TestWithParam<setting_case> {};

TEST_P(user_settings, reach_the_simulator_only_where_documented)
{
    const setting_case &c = GetParam();
    std::vector<std::string> args{"--duration", "1", "g", "blink_fast"};
    if (c.unsealed)
        args.insert(args.begin(), "--unsealed");
    const led_test::result r = run_led_sim(args, {{c.variable, c.value}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        const std::vector<step_line> steps = parse_lines(r.out);
        EXPECT_GE(steps.size(), 2U) << r.out;
        EXPECT_LT(steps.size(), 10U) << "0.3 s a step, in real time";
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists("/nonexistent"));
}

INSTANTIATE_TEST_SUITE_P(cases, user_settings, ::testing::ValuesIn(setting_cases),
                         ::testing::PrintToStringParamName());

// A variable the run sets replaces the caller's of that name only, not
// those whose names begin with it.
TEST(user_settings, a_variable_the_run_sets_leaves_longer_names_alone)
{
    const led_test::result r =
        run_led_sim({"--", "sh", "-c", "echo \"$TMPDIRX $PATHX $LD_PRELOADX\""},
                    {{"TMPDIRX", "t"}, {"PATHX", "p"}, {"LD_PRELOADX", "l"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "t p l\n");
}

// The user's own preload stays, after the simulator: it neither replaces
// the simulator nor stops the run.
TEST(user_settings, a_preload_of_the_users_follows_the_simulator)
{
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"g", "on"}, {"--", "sh", "-c", "led g on"}}) {
        const led_test::result r = run_led_sim(words, {{"LD_PRELOAD", "libm.so.6"}});
        EXPECT_EQ(r.status, 0) << words[0] << ": " << r.err;
        EXPECT_EQ(r.out.substr(5), green_line.substr(5)) << words[0];
    }
}

// --- the simulator's own files ---

TEST(chip_file, emptied_under_a_running_effect_leaves_it_running)
{
    scratch s;
    auto run = s.start({"r", "breathe", "--speed", "10", "--duration", "2"});
    ASSERT_TRUE(private_trace_shows(s, "pause", 3));
    const auto dir = private_dir(s);
    ASSERT_TRUE(dir);
    fs::resize_file(*dir / "chip", 0);
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 0) << "not ended by a signal from its own adapter";
    EXPECT_GE(parse_lines(r.out).size(), 10U) << r.out;
}

// --- bounded growth ---

// The peak memory of led-sim and the most disk its private directory
// held, over a run of `steps` steps of a fast blink (output thrown away),
// with `picture` its --svg.
struct footprint {
    long peak_kb = 0;
    std::uintmax_t disk = 0;
};

footprint run_footprint(size_t steps, bool picture = false)
{
    scratch s({{"LEDSIM_MAX_PAUSES", std::to_string(steps)}});
    s.sim.time_limit(120s);
    std::vector<std::string> args{
        "-c", "exec \"$0\" --speed=1000000 \"$@\" g blink_fast > /dev/null", LED_SIM_BINARY};
    if (picture)
        args.push_back("--svg=" + (s.dir / "picture.svg").string());
    auto run = s.sim.start_program("/bin/sh", args);
    footprint f;
    // Sampled until it has ended: a zombie has no memory of its own.
    const bool ended = eventually(
        [&] {
            const long peak_kb = ledproc::memory_kb(run.pid(), "VmHWM");
            if (peak_kb < 0)
                return true;
            f.peak_kb = std::max(f.peak_kb, peak_kb);
            if (const auto dir = private_dir(s)) {
                // The run may end, and its directory go, while it is read.
                std::uintmax_t used = 0;
                std::error_code gone;
                for (fs::recursive_directory_iterator
                         it(*dir, fs::directory_options::skip_permission_denied, gone),
                     end;
                     !gone && it != end; it.increment(gone)) {
                    struct stat st {};
                    if (lstat(it->path().c_str(), &st) == 0)
                        used += static_cast<std::uintmax_t>(st.st_blocks) * 512;
                }
                f.disk = std::max(f.disk, used);
            }
            return false;
        },
        120s);
    EXPECT_TRUE(ended) << "the run did not end";
    const led_test::result r = run.finish();
    EXPECT_EQ(r.status, 143) << "the effect ended itself: " << r.err;
    return f;
}

// Ten times the steps: the same memory, and disk for the trace lines not
// yet read only (about 170 bytes a step were kept before).
void expect_flat(bool picture)
{
    const footprint shorter = run_footprint(2000, picture);
    const footprint longer = run_footprint(20000, picture);
    EXPECT_LT(longer.disk, 1024U * 1024U) << "bytes of TMPDIR in use";
#ifdef LED_SANITIZER_RUNTIME
    GTEST_SKIP() << "AddressSanitizer holds freed memory back: the peak grows with the work";
#endif
    EXPECT_LT(longer.peak_kb - shorter.peak_kb, 1024)
        << shorter.peak_kb << " kB, then " << longer.peak_kb << " kB";
}

TEST(growth, memory_and_disk_do_not_grow_with_the_length_of_a_run) { expect_flat(false); }

// The picture's steps go to a spool beside it, not to memory or TMPDIR.
TEST(growth, memory_and_disk_do_not_grow_with_the_length_of_a_run_with_a_picture)
{
    expect_flat(true);
}

} // namespace
