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
// What the tool should do comes from tests/expected.h, the trace is read
// by sim/trace.h, processes are started by ledproc/test_spawn.h, statuses,
// directories and /proc come from ledproc/proc.h. Compiled once
// (harness.cpp), linked into every suite.
#ifndef LED_TESTS_HARNESS_H
#define LED_TESTS_HARNESS_H

#include "clock.h"
#include "expected.h"
#include "proc.h"
#include "test_spawn.h"
#include "trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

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
std::string sanitizer_report(const std::string &dir, std::optional<pid_t> pid = std::nullopt);

// The usage text for a given invocation name.
std::string usage_text(const std::string &prog);

// The trace line of one write, without its pid.
std::string write_line(int reg, int level, const char *res = "ok");

// Appends the writes of `level` to every register of `regs`.
template <typename Regs>
void add_group(std::vector<std::string> &lines, const Regs &regs, int level)
{
    for (int reg : regs)
        lines.push_back(write_line(reg, level));
}

// The trace lines of a sequence of writes, e.g. expected::steady(c, level).
template <std::size_t N>
std::vector<std::string> write_lines(const std::array<expected::reg_write, N> &writes)
{
    std::vector<std::string> lines;
    lines.reserve(N);
    for (const expected::reg_write &w : writes)
        lines.push_back(write_line(w.reg, w.value));
    return lines;
}

// What a detached effect puts on the bus for `steps` steps: the prelude,
// then per step the colour's six writes and the pause.
std::vector<std::string> effect_lines(const expected::colour &c, expected::effect kind,
                                      std::size_t steps);

// The chip's registers 0x00..0x13 after `writes`, starting from `fill`.
template <std::size_t N>
std::vector<int> registers_after(const std::array<expected::reg_write, N> &writes, int fill = 0,
                                 std::size_t count = N)
{
    std::vector<int> regs(board::register_count, fill);
    for (std::size_t i = 0; i < count && i < N; ++i)
        regs[static_cast<std::size_t>(writes[i].reg)] = writes[i].value;
    return regs;
}

// Prints a case of a test's table by its name, so that
// ::testing::PrintToStringParamName() names each test after its case, and
// a failure says which case it ran. A table outside this namespace takes
// it in with `using led_test::PrintTo;`.
template <typename Case>
requires requires(const Case &c, std::ostream &os) { os << c.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Every command of the board, a colour word and a state word, whose state
// detaches or not; named "<colour>_<state>" for the test's name.
struct command_case {
    std::string name;
    const expected::colour *colour;
    const expected::state *state;
};
std::vector<command_case> command_cases(bool detaching);

// The colour or state named by a word of the board; fails the test if
// there is none.
const expected::colour &colour_named(const std::string &word);
const expected::state &state_named(const std::string &word);

// One line of the simulator's trace: pid, kind ("write"), arguments, and
// the line without its pid in `text` ("write 0x02 0x08 ok").
using event = ledtrace::trace_event;

struct trace {
    std::vector<event> events;

    std::vector<std::string> lines(std::optional<pid_t> pid = std::nullopt) const;
    // Lines whose event word is one of `kinds`, e.g. {"write", "pause"}.
    std::vector<std::string> only(std::initializer_list<const char *> kinds,
                                  std::optional<pid_t> pid = std::nullopt) const;
    // The process that made the first bus write, if any.
    std::optional<pid_t> writer() const;
    bool empty() const { return events.empty(); }
};

trace read_trace(const std::string &path);

// The simulator's first line in a process of `exe`, as the kernel names
// the binary (links resolved, a control character as "?"); the tool's by
// default.
std::string loaded_line(const std::string &exe = LED_BINARY);

// The whole trace of a run of the tool that touched nothing: the
// simulator's own line.
std::vector<std::string> only_loaded();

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
bool loaded_into(const std::string &trace_path, pid_t pid, const std::string &exe = LED_BINARY);

// The child that `parent` forked, from its "fork PID" line (which the
// parent may write after the child's own first lines), or 0.
pid_t forked_by(const trace &t, pid_t parent);

// The processes of a detached command: the caller forks the session
// leader, which forks the effect. 0 where that fork did not happen.
struct lineage {
    pid_t leader = 0;
    pid_t effect = 0;
};
lineage lineage_of(const trace &t, pid_t caller);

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
    std::vector<int> registers() const;
};

// Waits until `done` holds, for at most `timeout`; whether it did. Every
// wait of the harness is one of these.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 10s)
{
    return ledclock::eventually(done, std::chrono::duration<double>(timeout).count());
}

// The test's own processes. The test process is the subreaper of all it
// starts, the effects that led detaches included, and collects them only
// between tests (no_leftovers): until then one that has ended stays a
// zombie, its pid cannot go to another process, and a pid read from a run's
// trace names the same process all through the test. A pid is reused
// within seconds on a busy machine, though, so a test signals a process
// only through a pidfd opened while the pid is known to be one of its own.

// Status as the shell reports it, from what waitid says of an ended child.
int shell_status(const siginfo_t &info);

// The process `pid` if it is the test's own (its child, or a child's
// child...), held by a pidfd; none otherwise.
class own_process {
  public:
    explicit own_process(pid_t pid);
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
    ~own_process();

    explicit operator bool() const { return fd_ >= 0; }
    pid_t pid() const { return pid_; }

    // Sends `sig`; false if there is no such process of the test's.
    bool signal(int sig) const;
    // Whether it is there and has not ended.
    bool running() const;
    // Waits at most `timeout` for it to end and returns its status, or
    // nullopt on time-out. The process is left for the harness to collect,
    // or with `collect` collected here (the test's child, whose pid is then
    // free for others).
    std::optional<int> wait(std::chrono::milliseconds timeout, bool collect = false) const;

  private:
    pid_t pid_;
    int fd_;
};

// Collects every child that has ended; between tests only.
void collect_ended();

// Waits until `pid`, a process of the test's, has ended and returns its
// status, or nullopt on time-out (or if it is none of the test's).
std::optional<int> wait_end(pid_t pid, std::chrono::milliseconds timeout = 5s);

// Waits until the trace at `path` satisfies `done`, following the file as
// it grows.
template <typename Pred>
bool wait_trace(const std::string &path, Pred done, std::chrono::milliseconds timeout = 5s)
{
    ledtrace::trace_follower follow(path);
    trace t;
    return eventually(
        [&] {
            follow.poll([&](const event &e) { t.events.push_back(e); });
            return done(std::as_const(t));
        },
        timeout);
}

// Lines in which the simulator saw the tool misuse an adapter: a plain
// read or write on it ("raw ..."), which i2c-dev would put on the bus as a
// bare I2C message, or its use through descriptor 0, 1 or 2 ("std-node").
// Only the trace as it stands is read: an effect may still be adding to it.
std::vector<std::string> adapter_misuse(const std::string &trace_path);

std::string joined(const std::vector<std::string> &lines);

// How long a run may take before the harness gives up on it: the tool's
// output staying silent and open, and the invoking process not ending.
inline constexpr auto run_silence_limit = 5s;

// Waits until the effect started by the run whose caller was `caller` has
// ended itself (its simulator-sent SIGTERM is traced), and returns its
// processes.
lineage effect_ended(const std::string &trace_path, pid_t caller);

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
    // run_silence_limit).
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
    sim_builder &misuse_expected();
    // Prefills the chip's registers.
    sim_builder &registers(unsigned char fill);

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
    std::vector<std::string> environment(bool preload) const;

    // In a child the test has set up itself (on a pseudo-terminal, say):
    // becomes `program` with `args` after its name, in the environment of
    // run_program(), its descriptors as they are.
    [[noreturn]] void exec_program(const std::string &program,
                                   const std::vector<std::string> &args) const;

  private:
    running start_exec(const std::string &program, const std::vector<std::string> &argv,
                       bool preload) const;
    // How the harness starts `program` under the builder's descriptors,
    // limits and environment.
    ledproc::test_command command_for(const std::string &program,
                                      const std::vector<std::string> &argv, bool preload) const;
    std::map<std::string, std::string> sanitizer_options() const;

    std::string dir_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> unset_;
    std::chrono::milliseconds limit_{run_silence_limit};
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
    running(const sim_builder &b, ledproc::child started, std::string preloaded);
    running(running &&other) noexcept = default;
    running(const running &) = delete;
    running &operator=(const running &) = delete;
    running &operator=(running &&) = delete;
    ~running();

    pid_t pid() const { return process_.pid(); }
    // Sends `sig` to the program while it is unfinished; false once the
    // run has been finished.
    bool signal(int sig) const { return process_.signal(sig); }

    // Reads both streams to their end and waits for the process. A run
    // that stays silent and open, or does not end once its output is
    // closed, fails the test within the builder's time limit and is killed.
    result finish();

  private:
    std::string dir_;
    std::chrono::milliseconds limit_;
    bool terminal_;
    bool refusal_expected_;
    bool misuse_expected_;
    own_process process_;  // held from the fork on
    ledproc::child child_; // its pid and output, until finish() collects them
    std::string preloaded_;
};

// A simulator in a fresh directory of its own.
sim_builder make_sim();

// What a detached effect may hold and nothing more: /dev/null on 0, 1 and
// 2, and the adapter on 3; "" if so, else what differs. Beside them the
// simulator keeps its own, which the tool never sees: the run's trace and
// chip file, close-on-exec, above every descriptor of the tool.
std::string inherited_by_effect(pid_t pid, const result &run);

// Ends a process of the test's, a detached effect say, and returns how it
// ended.
std::optional<int> stop(pid_t pid, int sig = SIGTERM);

} // namespace led_test

#endif
