#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace led_test {

namespace {

// Every directory that make_sim handed out in this test process.
std::vector<std::string> &sim_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

// Those of them whose runs misuse the adapter on purpose.
std::vector<std::string> &misuse_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

// Whether an environment entry ("NAME=VALUE") is one the harness sets
// itself for every run: a simulator setting, the preload, TMPDIR.
bool set_by_harness(std::string_view entry)
{
    return entry.starts_with("LEDSIM_") || entry.starts_with("LD_PRELOAD=") ||
           entry.starts_with("TMPDIR=");
}

// `path` with its links resolved, as the kernel names the file; `path`
// itself if it cannot be resolved.
std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

} // namespace

std::string sanitizer_report(const std::string &dir, std::optional<pid_t> pid)
{
    std::string all;
    const std::string prefix = pid ? "sanitizer." + std::to_string(*pid) : "sanitizer.";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return all;
    while (const dirent *entry = readdir(d)) {
        const std::string_view name = entry->d_name;
        if (pid ? name != prefix : !name.starts_with(prefix))
            continue;
        std::ifstream in(dir + "/" + entry->d_name);
        all += std::string(name) + ":\n" +
               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return all;
}

std::string usage_text(const std::string &prog)
{
    std::string text;
    for (const expected::usage_line &line : expected::usage_lines)
        text += line.before + prog + line.after;
    return text;
}

std::string write_line(int reg, int level, const char *res)
{
    constexpr std::size_t longest_line = 40;
    char line[longest_line];
    (void)snprintf(line, sizeof line, "write 0x%02x 0x%02x %s", reg, level, res);
    return line;
}

std::vector<std::string> effect_lines(const expected::colour &c, expected::effect kind,
                                      std::size_t steps)
{
    std::vector<std::string> lines = write_lines(expected::prelude(c));
    for (std::size_t step = 0; step < steps; ++step) {
        add_group(lines, c.channels, expected::effect_level(kind, step));
        lines.push_back("pause " + std::to_string(expected::effect_pause_us(kind)));
    }
    return lines;
}

std::vector<command_case> command_cases(bool detaching)
{
    std::vector<command_case> cases;
    for (const expected::colour &c : expected::colours)
        for (const expected::state &s : expected::states)
            if (s.detaches == detaching)
                cases.push_back({std::string(c.name) + "_" + s.word, &c, &s});
    return cases;
}

const expected::colour &colour_named(const std::string &word)
{
    const expected::colour *c = expected::colour_by_word(word.c_str());
    if (!c) {
        ADD_FAILURE() << "no colour word '" << word << "' on the board";
        return expected::colours[0];
    }
    return *c;
}

const expected::state &state_named(const std::string &word)
{
    const expected::state *s = expected::state_by_word(word.c_str());
    if (!s) {
        ADD_FAILURE() << "no state word '" << word << "' on the board";
        return expected::states[0];
    }
    return *s;
}

std::vector<std::string> trace::lines(std::optional<pid_t> pid) const
{
    std::vector<std::string> out;
    for (const event &e : events)
        if (!pid || e.pid == *pid)
            out.push_back(e.text);
    return out;
}

std::vector<std::string> trace::only(std::initializer_list<const char *> kinds,
                                     std::optional<pid_t> pid) const
{
    std::vector<std::string> out;
    for (const event &e : events) {
        if (pid && e.pid != *pid)
            continue;
        for (const char *k : kinds)
            if (e.kind == k)
                out.push_back(e.text);
    }
    return out;
}

std::optional<pid_t> trace::writer() const
{
    for (const event &e : events)
        if (e.kind == "write")
            return e.pid;
    return std::nullopt;
}

trace read_trace(const std::string &path) { return {ledtrace::read_all(path)}; }

std::string loaded_line(const std::string &exe)
{
    std::string line = "loaded " + real_path(exe);
    std::ranges::replace_if(
        line, [](char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }, '?');
    return line;
}

std::vector<std::string> only_loaded() { return {loaded_line()}; }

bool loaded_into(const std::string &trace_path, pid_t pid, const std::string &exe)
{
    const auto first = first_line(trace_path, [&](const event &e) { return e.pid == pid; });
    return first && first->text == loaded_line(exe);
}

pid_t forked_by(const trace &t, pid_t parent)
{
    for (const event &e : t.events)
        if (e.pid == parent && e.kind == "fork" && e.args.size() == 1)
            if (const auto child = e.number(0))
                return static_cast<pid_t>(*child);
    return 0;
}

lineage lineage_of(const trace &t, pid_t caller)
{
    lineage l;
    l.leader = forked_by(t, caller);
    l.effect = l.leader ? forked_by(t, l.leader) : 0;
    return l;
}

std::vector<int> result::registers() const
{
    std::ifstream in(state_path, std::ios::binary);
    std::vector<int> regs;
    for (char c; in.get(c);)
        regs.push_back(static_cast<unsigned char>(c));
    return regs;
}

int shell_status(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return signal_status(info.si_status);
    return -1;
}

own_process::own_process(pid_t pid) : pid_(pid), fd_(pid > 0 ? ledproc::pidfd_of(pid) : -1)
{
    // Checked once the pidfd holds it: if the pid has gone to another
    // process by now, that process is no descendant of the test's.
    if (fd_ >= 0 && !ledproc::descends_from(pid, getpid())) {
        close(fd_);
        fd_ = -1;
    }
}

own_process::~own_process()
{
    if (fd_ >= 0)
        close(fd_);
}

bool own_process::signal(int sig) const { return fd_ >= 0 && ledproc::pidfd_signal(fd_, sig); }

bool own_process::running() const
{
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, 0) == 0;
}

std::optional<int> own_process::wait(std::chrono::milliseconds timeout, bool collect) const
{
    if (fd_ < 0)
        return std::nullopt;
    // An effect that ended before its session leader is the leader's child,
    // not ours, for a moment: waitid fails until it is reparented.
    std::optional<int> status;
    eventually(
        [&] {
            siginfo_t info{};
            const int flags = WEXITED | WNOHANG | (collect ? 0 : WNOWAIT);
            if (waitid(P_PIDFD, static_cast<id_t>(fd_), &info, flags) == 0 && info.si_pid != 0)
                status = shell_status(info);
            return status.has_value();
        },
        timeout);
    return status;
}

void collect_ended()
{
    int st = 0;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
}

std::optional<int> wait_end(pid_t pid, std::chrono::milliseconds timeout)
{
    return own_process(pid).wait(timeout);
}

std::vector<std::string> adapter_misuse(const std::string &trace_path)
{
    std::vector<std::string> out;
    std::ifstream in(trace_path, std::ios::binary | std::ios::ate);
    if (!in)
        return out;
    std::string text(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    for (size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (const std::string_view kind = ledtrace::line_kind(line);
            kind == "raw" || kind == "std-node")
            out.emplace_back(line);
    }
    return out;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += "\n  " + l;
    return all;
}

lineage effect_ended(const std::string &trace_path, pid_t caller)
{
    lineage l;
    wait_trace(trace_path, [&](const trace &t) {
        l = lineage_of(t, caller);
        return l.effect && !t.only({"signal"}, l.effect).empty();
    });
    return l;
}

sim_builder &sim_builder::misuse_expected()
{
    misuse_expected_ = true;
    misuse_dirs().push_back(dir_);
    return *this;
}

sim_builder &sim_builder::registers(unsigned char fill)
{
    std::ofstream(state_path(), std::ios::binary)
        << std::string(board::register_count, static_cast<char>(fill));
    return *this;
}

// In a sanitizer build every run of the tool stops at its first finding
// with status 86. AddressSanitizer writes its report to sanitizer.PID in
// the run's directory, since a detached process has only /dev/null for
// standard error; UBSan, in a build with both, writes on standard error.
std::map<std::string, std::string> sim_builder::sanitizer_options() const
{
    if (!*sanitizer_preload)
        return {};
    const std::string common = ":exitcode=86:log_path=" + dir_ + "/sanitizer";
    return {
        {"ASAN_OPTIONS", "halt_on_error=1:abort_on_error=0:detect_leaks=1" + common},
        {"UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1" + common},
    };
}

std::vector<std::string> sim_builder::environment(bool preload) const
{
    std::vector<std::string> env_strings;
    std::map<std::string, std::string> sanitizer_env = sanitizer_options();
    for (char **e = environ; *e; ++e) {
        if (set_by_harness(*e))
            continue;
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (std::ranges::find(unset_, name) != unset_.end())
            continue;
        if (auto it = sanitizer_env.find(name); it != sanitizer_env.end())
            it->second += ":" + entry.substr(name.size() + 1); // the caller's come after ours
        else if (!env_.contains(name))
            env_strings.push_back(entry);
    }
    if (preload)
        env_strings.push_back(std::string("LD_PRELOAD=") + sanitizer_preload + LEDSIM_LIBRARY);
    if (!env_.contains("TMPDIR"))
        env_strings.push_back("TMPDIR=" + dir_);
    if (!env_.contains("LEDSIM_TRACE"))
        env_strings.push_back("LEDSIM_TRACE=" + trace_path());
    env_strings.push_back("LEDSIM_STATE=" + state_path());
    for (const auto &[k, v] : env_) {
        if (auto it = sanitizer_env.find(k); it != sanitizer_env.end())
            it->second += ":" + v; // the test's own options come last of all
        else
            env_strings.push_back(std::string(k).append("=").append(v));
    }
    for (const auto &[k, v] : sanitizer_env)
        env_strings.push_back(std::string(k).append("=").append(v));
    return env_strings;
}

ledproc::test_command sim_builder::command_for(const std::string &program,
                                               const std::vector<std::string> &argv,
                                               bool preload) const
{
    ledproc::test_command c;
    c.program = program;
    c.argv = argv;
    c.env = environment(preload);
    // The tool starts with 0, 1 and 2 and whatever the test asks for, not
    // with what the test runner happened to leave open, and with room for
    // the descriptors the test places whatever soft limit the test runner
    // had; the test's own limits come after them.
    c.null_input = true;
    c.close_others = true;
    c.raise_fd_limit = true;
    for (int fd : leaked_)
        c.copies.emplace_back(fd, STDIN_FILENO);
    if (stdout_copy_)
        c.copies.emplace_back(*stdout_copy_, STDOUT_FILENO);
    if (terminal_) {
        // Like a shell that stays open, the stand-in keeps the terminal
        // until the detaching child has left the session (the SIGHUP line
        // shows that it has gone past setsid); a closing terminal would
        // hang it up.
        c.terminal = true;
        c.terminal_hold = [trace = trace_path()] {
            wait_trace(
                trace, [](const led_test::trace &t) { return !t.only({"sigaction"}).empty(); }, 2s);
        };
    }
    c.fd_limit = fd_limit_;
    c.soft_fd_limit = soft_fd_limit_;
    c.file_size_limit = file_size_limit_;
    c.closed = closed_;
    return c;
}

void sim_builder::exec_program(const std::string &program,
                               const std::vector<std::string> &args) const
{
    ledproc::command c;
    c.program = program;
    c.argv = {program};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = environment(false);
    c.streams = ledproc::output::inherited;
    ledproc::become(c);
}

sim_builder::running::running(const sim_builder &b, ledproc::child started, std::string preloaded)
    : dir_(b.dir_), limit_(b.limit_), terminal_(b.terminal_),
      refusal_expected_(b.refusal_expected_), misuse_expected_(b.misuse_expected_),
      process_(started.pid), child_(started), preloaded_(std::move(preloaded))
{
}

sim_builder::running::~running()
{
    if (process_) // never finished: end it, so that no test leaves it behind
        finish();
}

result sim_builder::running::finish()
{
    result r;
    r.trace_path = dir_ + "/trace";
    r.state_path = dir_ + "/chip";
    const own_process process = std::exchange(process_, own_process(-1));
    if (!process)
        child_.pid = -1; // nothing of the test's to collect
    const double limit_s = std::chrono::duration<double>(limit_).count();
    const ledproc::outcome o = ledproc::finish(child_, {.silence_s = limit_s, .end_s = limit_s});
    r.out = o.out;
    r.err = o.err;
    if (!o.complete)
        ADD_FAILURE() << "the run's standard output or error stayed open and silent for "
                      << limit_.count() << " ms: the program, or a process it left "
                      << "behind, still holds them";
    // The test's child is collected now, and its pid is free for others:
    // finish() has no program to wait for a second time.
    if (!process) {
        ADD_FAILURE() << "no program to wait for: it was not started, or is finished";
        return r;
    }
    if (!o.in_time)
        ADD_FAILURE() << "the invoking process " << process.pid() << " did not end in time";
    r.pid = process.pid();
    if (terminal_) {
        // The shell is not traced: the tool made the first event.
        const auto first = first_line(r.trace_path, [](const event &) { return true; });
        r.pid = first ? first->pid : 0;
    }
    r.status = o.status;
    // A run without the simulator under it would have reached the real
    // nodes: nothing it did may pass for the tool's behaviour.
    if (!preloaded_.empty() && !refusal_expected_ && !loaded_into(r.trace_path, r.pid, preloaded_))
        ADD_FAILURE() << "the simulator was not loaded into the tool (pid " << r.pid
                      << "), or its line does not read '" << loaded_line(preloaded_) << "'";
    if (const auto misuse = adapter_misuse(r.trace_path); !misuse_expected_ && !misuse.empty())
        ADD_FAILURE() << "the tool misused the adapter:" << joined(misuse);
    if (const std::string report = sanitizer_report(dir_, r.pid); !report.empty())
        ADD_FAILURE() << "sanitizer report from the tool (pid " << r.pid << "):\n" << report;
    return r;
}

sim_builder::running sim_builder::start_exec(const std::string &program,
                                             const std::vector<std::string> &argv,
                                             bool preload) const
{
    const ledproc::child started = ledproc::start(command_for(program, argv, preload));
    if (started.pid < 0)
        ADD_FAILURE() << "cannot start " << program << ": " << strerror(errno);
    return {*this, started, preload ? program : std::string()};
}

result sim_builder::run(const std::vector<std::string> &words, std::optional<std::string> argv0,
                        bool preload) const
{
    std::vector<std::string> argv;
    if (argv0)
        argv.push_back(*argv0);
    argv.insert(argv.end(), words.begin(), words.end());
    return start_exec(LED_BINARY, argv, preload).finish();
}

result sim_builder::run_preloaded(const std::string &binary,
                                  const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_exec(binary, argv, true).finish();
}

result sim_builder::run_program(const std::string &program,
                                const std::vector<std::string> &args) const
{
    return start_program(program, args).finish();
}

sim_builder::running sim_builder::start_program(const std::string &program,
                                                const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_exec(program, argv, false);
}

sim_builder make_sim()
{
    const std::string dir = ledproc::make_temp_dir("ledsim");
    if (dir.empty())
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    sim_dirs().push_back(dir);
    return sim_builder(dir);
}

std::string inherited_by_effect(pid_t pid, const result &run)
{
    const std::string own[] = {real_path(run.trace_path), real_path(run.state_path)};
    std::ostringstream why;
    std::size_t tools = 0;
    int highest_of_tool = -1;
    std::vector<int> simulators;
    for (const auto &[fd, target] : ledproc::open_fds(pid)) {
        if (std::ranges::find(own, target) != std::end(own) &&
            ledproc::fd_flags(pid, fd).value_or(0) & O_CLOEXEC) {
            simulators.push_back(fd);
            continue;
        }
        ++tools;
        highest_of_tool = std::max(highest_of_tool, fd);
        const bool expected = fd <= 2   ? target == "/dev/null"
                              : fd == 3 ? target.starts_with("/memfd:ledsim-i2c-0")
                                        : false;
        if (!expected)
            why << " fd " << fd << " -> " << target << ";";
    }
    constexpr std::size_t effect_descriptors = 4;
    if (tools != effect_descriptors)
        why << " " << tools << " descriptors instead of " << effect_descriptors;
    for (int fd : simulators)
        if (fd < highest_of_tool)
            why << " the simulator's fd " << fd << " among the tool's;";
    return why.str();
}

std::optional<int> stop(pid_t pid, int sig)
{
    const own_process process(pid);
    process.signal(sig);
    return process.wait(5s);
}

namespace {

// The directories of make_sim that a failed test made, kept after the
// suite for a look at their traces, chips and reports.
std::vector<std::string> &kept_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

// Removes the directories that make_sim handed out, all but those kept,
// which it names.
void remove_sim_dirs()
{
    for (const std::string &dir : sim_dirs()) {
        if (std::ranges::find(kept_dirs(), dir) != kept_dirs().end()) {
            (void)std::fprintf(stderr,
                               "led_test: kept %s (a failed test's, or one with a finding)\n",
                               dir.c_str());
            continue;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec)
            (void)std::fprintf(stderr, "led_test: can't remove %s: %s\n", dir.c_str(),
                               ec.message().c_str());
    }
    sim_dirs().clear();
    misuse_dirs().clear();
    kept_dirs().clear();
}

// Makes the test process a subreaper, collects the processes that ended
// after each test and, at the end, fails if any process that led left
// behind is still running (and ends it). Then it removes the run
// directories of the suite, but those of a failed test or of a finding.
class no_leftovers : public ::testing::Environment {
  public:
    class between_tests : public ::testing::EmptyTestEventListener {
        void OnTestStart(const ::testing::TestInfo & /*test*/) override
        {
            first_of_test_ = sim_dirs().size();
        }
        void OnTestEnd(const ::testing::TestInfo &test) override
        {
            collect_ended();
            const std::vector<std::string> &made = sim_dirs();
            if (test.result()->Failed())
                kept_dirs().insert(kept_dirs().end(),
                                   made.begin() + static_cast<std::ptrdiff_t>(first_of_test_),
                                   made.end());
        }
        std::size_t first_of_test_ = 0;
    };

    void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override
    {
        std::this_thread::sleep_for(20ms);
        std::vector<own_process> alive;
        for (pid_t p : ledproc::children())
            if (own_process child(p); child.running())
                alive.push_back(std::move(child));
        for (const own_process &child : alive)
            child.signal(SIGKILL);
        for (const own_process &child : alive)
            child.wait(2s, true);
        collect_ended();
        EXPECT_TRUE(alive.empty()) << alive.size() << " process(es) of the tool left running";
        // Detached processes report into their run's directory too.
        for (const std::string &dir : sim_dirs()) {
            const auto misuse = adapter_misuse(dir + "/trace");
            const bool misused =
                !misuse.empty() && std::ranges::find(misuse_dirs(), dir) == misuse_dirs().end();
            EXPECT_FALSE(misused) << "the tool misused the adapter in " << dir << ":"
                                  << joined(misuse);
            const std::string report = sanitizer_report(dir);
            EXPECT_TRUE(report.empty()) << "sanitizer report in " << dir << ":\n" << report;
            if (misused || !report.empty())
                kept_dirs().push_back(dir);
        }
        remove_sim_dirs();
    }
};

// Registered before main, with every suite that links the harness.
const bool no_leftovers_registered = [] {
    ::testing::AddGlobalTestEnvironment(new no_leftovers);
    ::testing::UnitTest::GetInstance()->listeners().Append(new no_leftovers::between_tests);
    return true;
}();

} // namespace

} // namespace led_test
