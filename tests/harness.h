// Test harness: runs the real led binary under the simulated adapter (or
// any other program in the same environment, such as led-sim, which sets
// the simulator up itself) and reads back what it printed, how it ended
// and what it did on the bus.
//
//   auto r = make_sim().node_dash("EACCES").run({"g", "on"});
//   EXPECT_EQ(r.out, "can't open '/dev/i2c-0'");
//   auto v = make_sim().start_program(LED_SIM_BINARY, {"g", "on"}); ...; v.finish();
//
// The test process is a child subreaper, so the detached effects that led
// leaves behind are reparented to it: their exit statuses can be collected,
// they are signalled through own_process only, and the suite fails if any
// of them is still running when it ends.
//
// What the tool should do comes from tests/expected.h, the trace is read by
// sim/trace.h, statuses and directories come from sim/proc.h.
#ifndef LED_TESTS_HARNESS_H
#define LED_TESTS_HARNESS_H

#include "expected.h"
#include "proc.h"
#include "streams.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace led_test {

using namespace std::chrono_literals;

// A tool built with AddressSanitizer refuses to run unless the sanitizer
// runtime is the first library loaded, ahead of the preloaded simulator.
#ifdef LED_SANITIZER_RUNTIME
inline constexpr const char *sanitizer_preload = LED_SANITIZER_RUNTIME ":";
#else
inline constexpr const char *sanitizer_preload = "";
#endif

// Every sanitizer report that the runs in `dir` left, or "" if none; only
// those of process `pid` if it is given.
inline std::string sanitizer_report(const std::string &dir, std::optional<pid_t> pid = std::nullopt)
{
    std::string all;
    const std::string prefix = pid ? "sanitizer." + std::to_string(*pid) : "sanitizer.";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return all;
    while (const dirent *entry = readdir(d)) {
        const bool match = pid ? prefix == entry->d_name
                               : strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0;
        if (!match)
            continue;
        std::ifstream in(dir + "/" + entry->d_name);
        all += std::string(entry->d_name) + ":\n" +
               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return all;
}

// Every directory that make_sim handed out in this test process.
inline std::vector<std::string> &sim_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

// Those of them whose runs misuse the adapter on purpose.
inline std::vector<std::string> &misuse_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

// The usage text for a given invocation name.
inline std::string usage_text(const std::string &prog)
{
    std::string text;
    for (const board::usage_line &line : board::usage_lines)
        text += line.before + prog + line.after;
    return text;
}

// The trace line of one write, without its pid.
inline std::string write_line(int reg, int level, const char *res = "ok")
{
    char line[40];
    snprintf(line, sizeof line, "write 0x%02x 0x%02x %s", reg, level, res);
    return line;
}

// Appends the writes of `level` to every register of `regs`.
template <typename Regs>
void add_group(std::vector<std::string> &lines, const Regs &regs, int level)
{
    for (int reg : regs)
        lines.push_back(write_line(reg, level));
}

// The trace lines of a sequence of writes, e.g. board::steady(c, level).
template <std::size_t N>
std::vector<std::string> write_lines(const std::array<board::reg_write, N> &writes)
{
    std::vector<std::string> lines;
    for (const board::reg_write &w : writes)
        lines.push_back(write_line(w.reg, w.value));
    return lines;
}

// What a detached effect puts on the bus for `steps` steps: the prelude,
// then per step the colour's six writes and the pause.
inline std::vector<std::string> effect_lines(const board::colour &c, board::effect kind,
                                             std::size_t steps)
{
    std::vector<std::string> lines = write_lines(board::prelude(c));
    for (std::size_t step = 0; step < steps; ++step) {
        add_group(lines, c.channels, board::effect_level(kind, step));
        lines.push_back("pause " + std::to_string(board::effect_pause_us(kind)));
    }
    return lines;
}

// The chip's registers 0x00..0x13 after `writes`, starting from `fill`.
template <std::size_t N>
std::vector<int> registers_after(const std::array<board::reg_write, N> &writes, int fill = 0,
                                 std::size_t count = N)
{
    std::vector<int> regs(board::register_count, fill);
    for (std::size_t i = 0; i < count && i < N; ++i)
        regs[static_cast<std::size_t>(writes[i].reg)] = writes[i].value;
    return regs;
}

// Every command of the board, a colour word and a state word, whose state
// detaches or not; named "<colour>_<state>" for the test's name.
struct command_case {
    std::string name;
    const board::colour *colour;
    const board::state *state;
};
inline std::vector<command_case> command_cases(bool detaching)
{
    std::vector<command_case> cases;
    for (const board::colour &c : board::colours)
        for (const board::state &s : board::states)
            if (s.detaches == detaching)
                cases.push_back({std::string(c.name) + "_" + s.word, &c, &s});
    return cases;
}

// The colour or state named by a word of the board; fails the test if
// there is none.
inline const board::colour &colour_named(const std::string &word)
{
    const board::colour *c = board::colour_by_word(word.c_str());
    if (!c) {
        ADD_FAILURE() << "no colour word '" << word << "' on the board";
        return board::colours[0];
    }
    return *c;
}
inline const board::state &state_named(const std::string &word)
{
    const board::state *s = board::state_by_word(word.c_str());
    if (!s) {
        ADD_FAILURE() << "no state word '" << word << "' on the board";
        return board::states[0];
    }
    return *s;
}

// One line of the simulator's trace: pid, kind ("write"), arguments, and
// the line without its pid in `text` ("write 0x02 0x08 ok").
using event = ledtrace::trace_event;

struct trace {
    std::vector<event> events;

    std::vector<std::string> lines(std::optional<pid_t> pid = std::nullopt) const
    {
        std::vector<std::string> out;
        for (const event &e : events)
            if (!pid || e.pid == *pid)
                out.push_back(e.text);
        return out;
    }
    // Lines whose event word is one of `kinds`, e.g. {"write", "pause"}.
    std::vector<std::string> only(std::initializer_list<const char *> kinds,
                                  std::optional<pid_t> pid = std::nullopt) const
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
    // The process that made the first bus write, if any.
    std::optional<pid_t> writer() const
    {
        for (const event &e : events)
            if (e.kind == "write")
                return e.pid;
        return std::nullopt;
    }
    bool empty() const { return events.empty(); }
};

inline trace read_trace(const std::string &path) { return {ledtrace::read_all(path)}; }

// The simulator's first line in a process of `exe`, as the kernel names
// the binary (links resolved, a control character as "?"); the tool's by
// default.
inline std::string loaded_line(const std::string &exe = LED_BINARY)
{
    char real[PATH_MAX];
    std::string line = std::string("loaded ") + (realpath(exe.c_str(), real) ? real : exe.c_str());
    std::ranges::replace_if(
        line, [](char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }, '?');
    return line;
}

// The whole trace of a run of the tool that touched nothing: the
// simulator's own line.
inline std::vector<std::string> only_loaded() { return {loaded_line()}; }

// The first line of the trace at `path` that `want` takes, read no further
// than that line: a detached effect may be growing the trace faster than a
// reader of the whole of it could ever catch up.
template <typename Pred>
std::optional<event> first_line(const std::string &path, Pred want)
{
    ledtrace::trace_follower follow(path);
    std::optional<event> found;
    const auto take = [&](std::string_view line) {
        if (!found)
            if (auto e = ledtrace::parse_line(line); e && want(*e))
                found = std::move(e);
        return true;
    };
    while (!found && follow.poll_lines(take, 1) > 0) {
    }
    return found;
}

// Whether the simulator announced itself in process `pid`, running `exe`:
// "loaded EXE" is the first line of every process it is loaded into.
inline bool loaded_into(const std::string &trace_path, pid_t pid,
                        const std::string &exe = LED_BINARY)
{
    const auto first = first_line(trace_path, [&](const event &e) { return e.pid == pid; });
    return first && first->text == loaded_line(exe);
}

// The child that `parent` forked, from its "fork PID" line (which the
// parent may write after the child's own first lines), or 0.
inline pid_t forked_by(const trace &t, pid_t parent)
{
    for (const event &e : t.events)
        if (e.pid == parent && e.kind == "fork" && e.args.size() == 1)
            if (const auto child = e.number(0))
                return static_cast<pid_t>(*child);
    return 0;
}

// The processes of a detached command: the caller forks the session
// leader, which forks the effect. 0 where that fork did not happen.
struct lineage {
    pid_t leader = 0;
    pid_t effect = 0;
};

inline lineage lineage_of(const trace &t, pid_t caller)
{
    lineage l;
    l.leader = forked_by(t, caller);
    l.effect = l.leader ? forked_by(t, l.leader) : 0;
    return l;
}

using ledproc::shell_status;
using ledproc::signal_status;

struct result {
    pid_t pid = 0; // the invoking process
    std::string out;
    std::string err;
    int status = -1;
    std::string trace_path;
    std::string state_path;

    trace bus() const { return read_trace(trace_path); }
    // The chip's registers 0x00..0x13 as the simulator holds them.
    std::vector<int> registers() const
    {
        std::ifstream in(state_path, std::ios::binary);
        std::vector<int> regs;
        for (char c; in.get(c);)
            regs.push_back(static_cast<unsigned char>(c));
        return regs;
    }
};

// Waits until `done` holds, for at most `timeout`; whether it did.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The test's own processes. The test process is the subreaper of all it
// starts, the effects that led detaches included, and collects them only
// between tests (no_leftovers): until then one that has ended stays a
// zombie, its pid cannot go to another process, and a pid read from a run's
// trace names the same process all through the test. A pid is reused
// within seconds on a busy machine, though, so a test signals a process
// only through a pidfd opened while the pid is known to be one of its own.

// Status as the shell reports it, from what waitid says of an ended child.
inline int shell_status(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return signal_status(info.si_status);
    return -1;
}

// The process `pid` if it is the test's own (its child, or a child's
// child...), held by a pidfd; none otherwise.
class own_process {
  public:
    explicit own_process(pid_t pid)
        : pid_(pid), fd_(pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)) : -1)
    {
        // Checked once the pidfd holds it: if the pid has gone to another
        // process by now, that process is no descendant of the test's.
        if (fd_ >= 0 && !ledproc::descends_from(pid, getpid())) {
            close(fd_);
            fd_ = -1;
        }
    }
    own_process(own_process &&other) noexcept
        : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1))
    {
    }
    own_process &operator=(own_process &&other) noexcept
    {
        std::swap(pid_, other.pid_);
        std::swap(fd_, other.fd_);
        return *this;
    }
    own_process(const own_process &) = delete;
    own_process &operator=(const own_process &) = delete;
    ~own_process()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    explicit operator bool() const { return fd_ >= 0; }
    pid_t pid() const { return pid_; }

    // Sends `sig`; false if there is no such process of the test's.
    bool signal(int sig) const
    {
        return fd_ >= 0 && syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0U) == 0;
    }
    // Whether it is there and has not ended.
    bool running() const
    {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && poll(&p, 1, 0) == 0;
    }
    // Waits at most `timeout` for it to end and returns its status, or
    // nullopt on time-out. The process is left for the harness to collect,
    // or with `collect` collected here (the test's child, whose pid is then
    // free for others).
    std::optional<int> wait(std::chrono::milliseconds timeout, bool collect = false) const
    {
        if (fd_ < 0)
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            siginfo_t info{};
            const int flags = WEXITED | WNOHANG | (collect ? 0 : WNOWAIT);
            if (waitid(P_PIDFD, static_cast<id_t>(fd_), &info, flags) == 0 && info.si_pid != 0)
                return shell_status(info);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            // Readable once it has ended; an effect that ended before its
            // session leader is the leader's child, not ours, for a moment.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0)
                std::this_thread::sleep_for(1ms);
        }
    }

  private:
    pid_t pid_;
    int fd_;
};

// Collects every child that has ended; between tests only.
inline void collect_ended()
{
    int st = 0;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
}

// Waits until `pid`, a process of the test's, has ended and returns its
// status, or nullopt on time-out (or if it is none of the test's).
inline std::optional<int> wait_end(pid_t pid, std::chrono::milliseconds timeout = 5s)
{
    return own_process(pid).wait(timeout);
}

// Waits until the trace at `path` satisfies `done`, following the file as
// it grows.
template <typename Pred>
bool wait_trace(const std::string &path, Pred done, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ledtrace::trace_follower follow(path);
    trace t;
    for (;;) {
        follow.poll([&](const event &e) { t.events.push_back(e); });
        if (done(std::as_const(t)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

// Lines in which the simulator saw the tool misuse an adapter: a plain
// read or write on it ("raw ..."), which i2c-dev would put on the bus as a
// bare I2C message, or its use through descriptor 0, 1 or 2 ("std-node").
// Only the trace as it stands is read: an effect may still be adding to it.
inline std::vector<std::string> adapter_misuse(const std::string &trace_path)
{
    std::vector<std::string> out;
    std::ifstream in(trace_path, std::ios::binary | std::ios::ate);
    if (!in)
        return out;
    std::string text(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (const std::string_view kind = ledtrace::line_kind(line);
            kind == "raw" || kind == "std-node")
            out.emplace_back(line);
    }
    return out;
}

inline std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += "\n  " + l;
    return all;
}

// How long a run may take before the harness gives up on it: the tool's
// output staying silent and open, and the invoking process not ending.
inline constexpr int run_silence_limit_ms = 5000;
inline constexpr auto run_end_limit = 5s;

// Waits until the effect started by the run whose caller was `caller` has
// ended itself (its simulator-sent SIGTERM is traced), and returns its
// processes.
inline lineage effect_ended(const std::string &trace_path, pid_t caller)
{
    lineage l;
    wait_trace(trace_path, [&](const trace &t) {
        l = lineage_of(t, caller);
        return l.effect && !t.only({"signal"}, l.effect).empty();
    });
    return l;
}

class sim_builder {
  public:
    explicit sim_builder(std::string dir) : dir_(std::move(dir)) {}

    sim_builder &set(const std::string &name, const std::string &value)
    {
        env_[name] = value;
        return *this;
    }
    // Leaves `name` out of the run's environment.
    sim_builder &unset(const std::string &name)
    {
        unset_.push_back(name);
        return *this;
    }
    // How long the run may stay silent, or go on after its output has
    // closed, before the harness gives up on it (a run with a --duration
    // of its own may need longer than the default).
    sim_builder &time_limit(std::chrono::milliseconds limit)
    {
        limit_ = limit;
        return *this;
    }
    sim_builder &node_dash(const std::string &e) { return set("LEDSIM_NODE_DASH", e); }
    sim_builder &node_slash(const std::string &e) { return set("LEDSIM_NODE_SLASH", e); }
    sim_builder &funcs(unsigned long mask) { return set("LEDSIM_FUNCS", std::to_string(mask)); }
    sim_builder &chip_addr(int a) { return set("LEDSIM_CHIP_ADDR", std::to_string(a)); }
    sim_builder &fail_write(int n) { return set("LEDSIM_FAIL_WRITE", std::to_string(n)); }
    sim_builder &fail(const std::string &calls) { return set("LEDSIM_FAIL", calls); }
    sim_builder &time_scale(double f) { return set("LEDSIM_TIME_SCALE", std::to_string(f)); }
    sim_builder &max_pauses(int n) { return set("LEDSIM_MAX_PAUSES", std::to_string(n)); }
    sim_builder &reported_fd_limit(const std::string &n) { return set("LEDSIM_RLIMIT_NOFILE", n); }
    // Real hard (and soft) descriptor limit the tool starts with.
    sim_builder &fd_limit(rlim_t n)
    {
        fd_limit_ = n;
        return *this;
    }
    // The largest file the run may write (`ulimit -f`), with SIGXFSZ
    // ignored, so that a write beyond it fails with EFBIG or falls short.
    sim_builder &file_size_limit(rlim_t bytes)
    {
        file_size_limit_ = bytes;
        return *this;
    }
    // A soft limit below the hard one, as `ulimit -Sn N` leaves it.
    sim_builder &soft_fd_limit(rlim_t n)
    {
        soft_fd_limit_ = n;
        return *this;
    }
    // Starts the tool with descriptor `fd` (0, 1 or 2) closed, as a caller
    // that closed that stream does (`led g on >&-`).
    sim_builder &closed(int fd)
    {
        closed_.push_back(fd);
        return *this;
    }
    // Leaves a second copy of the tool's standard output open on `fd`, as a
    // shell capture `$( )` whose caller ran `exec 1500>&1` does; the run
    // only returns once every copy is closed (or fails after
    // run_silence_limit_ms).
    sim_builder &stdout_also_on(int fd)
    {
        stdout_copy_ = fd;
        return *this;
    }
    // Leaves descriptor `fd` open (on /dev/null) in the tool, as a careless
    // caller would.
    sim_builder &leak_fd(int fd)
    {
        leaked_.push_back(fd);
        return *this;
    }
    // Starts the tool from a stand-in interactive shell that leads a session
    // with a pseudo-terminal as its controlling terminal, on the tool's
    // standard input.
    sim_builder &with_terminal()
    {
        terminal_ = true;
        return *this;
    }
    // The run's settings are meant to be refused, or its trace cannot be
    // written: the simulator stops the tool before it announces itself, so
    // its "loaded" line is not asked for.
    sim_builder &refused()
    {
        refusal_expected_ = true;
        return *this;
    }
    // The run misuses the adapter on purpose (a program that makes plain
    // transfers on the node): its "raw" lines are what the test reads, not
    // a fault of the tool.
    sim_builder &misuse_expected()
    {
        misuse_expected_ = true;
        misuse_dirs().push_back(dir_);
        return *this;
    }
    // Prefills the chip's registers.
    sim_builder &registers(unsigned char fill)
    {
        std::ofstream(state_path(), std::ios::binary)
            << std::string(board::register_count, static_cast<char>(fill));
        return *this;
    }

    std::string dir() const { return dir_; }
    std::string trace_path() const { return dir_ + "/trace"; }
    std::string state_path() const { return dir_ + "/chip"; }

    // Runs led with these words; argv0 is the invocation name. Returns when
    // the invoking process has ended and every holder of its output has
    // closed it.
    result run(const std::vector<std::string> &words, std::optional<std::string> argv0 = LED_BINARY,
               bool preload = true) const;
    // The same for another binary (a copy of the tool, or a program of a
    // script), named so in its argument vector.
    result run_preloaded(const std::string &binary, const std::vector<std::string> &args) const;

    class running;
    // Runs `program` with `args` after its name, in the run's environment
    // without the simulator (the program brings its own, as led-sim does),
    // and with TMPDIR on the run's directory.
    result run_program(const std::string &program, const std::vector<std::string> &args) const;
    // The same, returning as soon as it has started: the test can watch the
    // run, signal it by its pid, then collect it with finish().
    running start_program(const std::string &program, const std::vector<std::string> &args) const;

    // The environment a run gets: the test's own without any simulator
    // setting, TMPDIR, the simulator's trace and chip in the run's
    // directory, the builder's settings, and with `preload` the simulator.
    std::vector<std::string> environment(bool preload) const
    {
        std::vector<std::string> env_strings;
        std::map<std::string, std::string> sanitizer_env = sanitizer_options();
        for (char **e = environ; *e; ++e) {
            if (strncmp(*e, "LEDSIM_", 7) == 0 || strncmp(*e, "LD_PRELOAD=", 11) == 0 ||
                strncmp(*e, "TMPDIR=", 7) == 0)
                continue;
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (std::ranges::find(unset_, name) != unset_.end() || env_.count(name))
                continue;
            if (auto it = sanitizer_env.find(name); it != sanitizer_env.end())
                it->second += ":" + entry.substr(name.size() + 1); // the caller's come last and win
            else
                env_strings.push_back(entry);
        }
        if (preload)
            env_strings.push_back(std::string("LD_PRELOAD=") + sanitizer_preload + LEDSIM_LIBRARY);
        if (!env_.count("TMPDIR"))
            env_strings.push_back("TMPDIR=" + dir_);
        if (!env_.count("LEDSIM_TRACE"))
            env_strings.push_back("LEDSIM_TRACE=" + trace_path());
        env_strings.push_back("LEDSIM_STATE=" + state_path());
        for (const auto &[k, v] : env_) {
            if (auto it = sanitizer_env.find(k); it != sanitizer_env.end())
                it->second += ":" + v; // the test's own options come last of all
            else
                env_strings.push_back(k + "=" + v);
        }
        for (const auto &[k, v] : sanitizer_env)
            env_strings.push_back(k + "=" + v);
        return env_strings;
    }

    // In a child the test has set up itself (on a pseudo-terminal, say):
    // becomes `program` with `args` after its name, in the environment of
    // run_program(), its descriptors as they are.
    [[noreturn]] void exec_program(const std::string &program,
                                   const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> argp;
        for (const std::string &a : argv)
            argp.push_back(const_cast<char *>(a.c_str()));
        argp.push_back(nullptr);
        const std::vector<std::string> env_strings = environment(false);
        std::vector<char *> envp;
        for (const std::string &e : env_strings)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        execve(program.c_str(), argp.data(), envp.data());
        _exit(127);
    }

  private:
    running start_exec(const std::string &program, const std::vector<std::string> &args,
                       bool preload) const;

    // In the child: runs `program` with the builder's descriptors, limits
    // and environment.
    [[noreturn]] void exec_child(const std::string &program, const std::vector<std::string> &args,
                                 bool preload, int out_fd, int err_fd) const
    {
        const std::vector<std::string> env_strings = environment(preload);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &e : env_strings)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        {
            // The tool starts with 0, 1 and 2 and whatever the test asks
            // for, not with what the test runner happened to leave open.
            const int null = ::open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            close_range(3, ~0U, 0);
            // Room for the descriptors the test places, whatever soft limit
            // the test runner had; the test's own limits come after them.
            rlimit room{};
            getrlimit(RLIMIT_NOFILE, &room);
            room.rlim_cur = room.rlim_max;
            setrlimit(RLIMIT_NOFILE, &room);
            for (int fd : leaked_)
                dup2(0, fd);
            if (stdout_copy_)
                dup2(1, *stdout_copy_);
            if (terminal_)
                act_as_interactive_shell(trace_path());
            if (fd_limit_)
                room = {*fd_limit_, *fd_limit_};
            if (soft_fd_limit_)
                room.rlim_cur = *soft_fd_limit_;
            setrlimit(RLIMIT_NOFILE, &room);
            if (file_size_limit_) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit size{*file_size_limit_, *file_size_limit_};
                setrlimit(RLIMIT_FSIZE, &size);
            }
            for (int fd : closed_)
                close(fd);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }

    // In the child: plays the interactive shell. It leads a new session whose
    // controlling terminal is a fresh pseudo-terminal, starts the tool in
    // its own process (which returns here) and ends with the tool's status.
    static void act_as_interactive_shell(const std::string &trace_path)
    {
        if (setsid() < 0)
            _exit(126);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            _exit(126);
        const int slave = ::open(ptsname(master), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
            _exit(126);
        dup2(slave, 0);
        close(slave);
        const pid_t tool = fork();
        if (tool == 0) {
            close(master);
            return;
        }
        int st = 0;
        waitpid(tool, &st, 0);
        // Like a shell that stays open, it keeps the terminal until the
        // detaching child has left the session (the SIGHUP line shows that
        // it has gone past setsid); a closing terminal would hang it up.
        wait_trace(
            trace_path, [](const trace &t) { return !t.only({"sigaction"}).empty(); }, 2s);
        _exit(shell_status(st));
    }

    // In a sanitizer build every run of the tool stops at its first finding
    // with status 86. AddressSanitizer writes its report to sanitizer.PID in
    // the run's directory, since a detached process has only /dev/null for
    // standard error; UBSan, in a build with both, writes on standard error.
    std::map<std::string, std::string> sanitizer_options() const
    {
        if (!*sanitizer_preload)
            return {};
        const std::string common = ":exitcode=86:log_path=" + dir_ + "/sanitizer";
        return {
            {"ASAN_OPTIONS", "halt_on_error=1:abort_on_error=0:detect_leaks=1" + common},
            {"UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1" + common},
        };
    }

    std::string dir_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> unset_;
    std::chrono::milliseconds limit_{run_silence_limit_ms};
    std::optional<rlim_t> fd_limit_;
    std::optional<rlim_t> soft_fd_limit_;
    std::optional<rlim_t> file_size_limit_;
    std::vector<int> leaked_;
    std::vector<int> closed_;
    std::optional<int> stdout_copy_;
    bool terminal_ = false;
    bool refusal_expected_ = false;
    bool misuse_expected_ = false;
};

// A run that has started; finish() waits for it and checks what it did.
class sim_builder::running {
  public:
    // `preloaded`: the binary run under the simulator, "" for none.
    running(const sim_builder &b, pid_t pid, int out_fd, int err_fd, std::string preloaded)
        : dir_(b.dir_), limit_(b.limit_), terminal_(b.terminal_),
          refusal_expected_(b.refusal_expected_), misuse_expected_(b.misuse_expected_),
          process_(pid), out_fd_(out_fd), err_fd_(err_fd), preloaded_(std::move(preloaded))
    {
    }
    running(running &&other) noexcept = default;
    running(const running &) = delete;
    running &operator=(const running &) = delete;
    running &operator=(running &&) = delete;
    ~running()
    {
        if (process_) // never finished: end it, so that no test leaves it behind
            finish();
    }

    pid_t pid() const { return process_.pid(); }
    // Sends `sig` to the program while it is unfinished; false once the
    // run has been finished.
    bool signal(int sig) const { return process_.signal(sig); }

    // Reads both streams to their end and waits for the process. A run
    // that stays silent and open, or does not end once its output is
    // closed, fails the test within the builder's time limit and is killed.
    result finish()
    {
        result r;
        r.trace_path = dir_ + "/trace";
        r.state_path = dir_ + "/chip";
        const own_process process = std::exchange(process_, own_process(-1));
        const auto limit = limit_;
        if (!read_streams(out_fd_, err_fd_, r.out, r.err, static_cast<int>(limit.count())))
            ADD_FAILURE() << "the run's standard output or error stayed open and silent for "
                          << limit.count() << " ms: the program, or a process it left "
                          << "behind, still holds them";
        if (!process) {
            ADD_FAILURE() << "no program to wait for: it was not started, or is finished";
            return r;
        }
        std::optional<int> status = process.wait(limit, true);
        if (!status) {
            ADD_FAILURE() << "the invoking process " << process.pid() << " did not end in time";
            process.signal(SIGKILL);
            status = process.wait(run_end_limit, true);
        }
        r.pid = process.pid();
        if (terminal_) {
            // The shell is not traced: the tool made the first event.
            const auto first = first_line(r.trace_path, [](const event &) { return true; });
            r.pid = first ? first->pid : 0;
        }
        r.status = status.value_or(-1);
        // A run without the simulator under it would have reached the real
        // nodes: nothing it did may pass for the tool's behaviour.
        if (!preloaded_.empty() && !refusal_expected_ &&
            !loaded_into(r.trace_path, r.pid, preloaded_))
            ADD_FAILURE() << "the simulator was not loaded into the tool (pid " << r.pid
                          << "), or its line does not read '" << loaded_line(preloaded_) << "'";
        if (const auto misuse = adapter_misuse(r.trace_path); !misuse_expected_ && !misuse.empty())
            ADD_FAILURE() << "the tool misused the adapter:" << joined(misuse);
        if (const std::string report = sanitizer_report(dir_, r.pid); !report.empty())
            ADD_FAILURE() << "sanitizer report from the tool (pid " << r.pid << "):\n" << report;
        return r;
    }

  private:
    std::string dir_;
    std::chrono::milliseconds limit_;
    bool terminal_;
    bool refusal_expected_;
    bool misuse_expected_;
    own_process process_; // held from the fork on
    int out_fd_;
    int err_fd_;
    std::string preloaded_;
};

inline sim_builder::running sim_builder::start_exec(const std::string &program,
                                                    const std::vector<std::string> &args,
                                                    bool preload) const
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        ADD_FAILURE() << "pipe: " << strerror(errno);
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(program, args, preload, out[1], err[1]);
    if (pid < 0)
        ADD_FAILURE() << "fork: " << strerror(errno);
    close(out[1]);
    close(err[1]);
    return running(*this, pid, out[0], err[0], preload ? program : std::string());
}

inline result sim_builder::run(const std::vector<std::string> &words,
                               std::optional<std::string> argv0, bool preload) const
{
    std::vector<std::string> argv;
    if (argv0)
        argv.push_back(*argv0);
    argv.insert(argv.end(), words.begin(), words.end());
    return start_exec(LED_BINARY, argv, preload).finish();
}

inline result sim_builder::run_preloaded(const std::string &binary,
                                         const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_exec(binary, argv, true).finish();
}

inline result sim_builder::run_program(const std::string &program,
                                       const std::vector<std::string> &args) const
{
    return start_program(program, args).finish();
}

inline sim_builder::running sim_builder::start_program(const std::string &program,
                                                       const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_exec(program, argv, false);
}

// A simulator in a fresh directory of its own.
inline sim_builder make_sim()
{
    const std::string dir = ledproc::make_temp_dir("ledsim");
    if (dir.empty())
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    sim_dirs().push_back(dir);
    return sim_builder(dir);
}

// Makes the test process a subreaper, collects the processes that ended
// after each test and, at the end, fails if any process that led left
// behind is still running (and ends it).
class no_leftovers : public ::testing::Environment {
  public:
    class between_tests : public ::testing::EmptyTestEventListener {
        void OnTestEnd(const ::testing::TestInfo & /*test*/) override { collect_ended(); }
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
            EXPECT_TRUE(misuse.empty() ||
                        std::ranges::find(misuse_dirs(), dir) != misuse_dirs().end())
                << "the tool misused the adapter in " << dir << ":" << joined(misuse);
            const std::string report = sanitizer_report(dir);
            EXPECT_TRUE(report.empty()) << "sanitizer report in " << dir << ":\n" << report;
        }
    }
};

// The descriptors process `pid` holds, with what each one points at.
inline std::map<int, std::string> open_fds(pid_t pid)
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

// The flags descriptor `fd` of process `pid` was opened with (O_RDWR,
// O_CLOEXEC...), from its fdinfo; nullopt if it is not open.
inline std::optional<int> fd_flags(pid_t pid, int fd)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("flags:", 0) == 0)
            return static_cast<int>(std::stoul(line.substr(6), nullptr, 8));
    return std::nullopt;
}

// What a detached effect may hold and nothing more: /dev/null on 0, 1 and
// 2, and the adapter on 3; "" if so, else what differs. Beside them the
// simulator keeps its own, which the tool never sees: the run's trace and
// chip file, close-on-exec, above every descriptor of the tool.
inline std::string inherited_by_effect(pid_t pid, const result &run)
{
    const auto real = [](const std::string &path) {
        char resolved[PATH_MAX];
        return std::string(realpath(path.c_str(), resolved) ? resolved : path.c_str());
    };
    const std::string own[] = {real(run.trace_path), real(run.state_path)};
    std::ostringstream why;
    std::size_t tools = 0;
    int highest_of_tool = -1;
    std::vector<int> simulators;
    for (const auto &[fd, target] : open_fds(pid)) {
        if (std::ranges::find(own, target) != std::end(own) &&
            fd_flags(pid, fd).value_or(0) & O_CLOEXEC) {
            simulators.push_back(fd);
            continue;
        }
        ++tools;
        highest_of_tool = std::max(highest_of_tool, fd);
        const bool expected = fd <= 2   ? target == "/dev/null"
                              : fd == 3 ? target.rfind("/memfd:ledsim-i2c-0", 0) == 0
                                        : false;
        if (!expected)
            why << " fd " << fd << " -> " << target << ";";
    }
    if (tools != 4)
        why << " " << tools << " descriptors instead of 4";
    for (int fd : simulators)
        if (fd < highest_of_tool)
            why << " the simulator's fd " << fd << " among the tool's;";
    return why.str();
}

// Ends a process of the test's, a detached effect say, and returns how it
// ended.
inline std::optional<int> stop(pid_t pid, int sig = SIGTERM)
{
    const own_process process(pid);
    process.signal(sig);
    return process.wait(5s);
}

inline const bool no_leftovers_registered = [] {
    ::testing::AddGlobalTestEnvironment(new no_leftovers);
    ::testing::UnitTest::GetInstance()->listeners().Append(new no_leftovers::between_tests);
    return true;
}();

} // namespace led_test

#endif
