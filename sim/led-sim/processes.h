// Starting, following and stopping the tool's processes. led-sim is the
// child subreaper of everything it starts: the detached effects, whose
// parents exit at once, become its own children, so it can reap them, and
// their pids stay theirs until it has. It signals only its own children,
// never a pid it read anywhere; a process further down becomes its child
// when its parent ends.
#ifndef LED_SIM_PROCESSES_H
#define LED_SIM_PROCESSES_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace led_sim {

inline constexpr int exit_cannot_run = 127;

// One process to start: the program and its words, found on PATH or not,
// and what its environment gets on top of led-sim's own.
struct launch {
    std::string program; // an absolute path, or a COMMAND's name with `search`
    std::vector<std::string> args;
    bool search = false;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    bool quiet = false; // standard output on /dev/null
};

// Forks and runs `l`; -1 if the fork fails. A child that cannot run the
// program says so on standard error and exits 127.
pid_t start(const launch &l);

// Runs `l` to its end, for at most `limit_s` seconds (then SIGKILL): its
// pid and shell status, the status -1 if it did not end in time or could
// not be started.
struct finished {
    pid_t pid;
    int status;
};
finished run_to_end(const launch &l, double limit_s);

class supervisor {
  public:
    // Makes led-sim the subreaper of everything it starts.
    supervisor();

    // Collects every ended child and hands each to `ended(pid, wstatus)`.
    // False once no child is left.
    bool reap(const std::function<void(pid_t, int)> &ended);
    // Whether a child runs the binary `exe` (or is on its way out, and may
    // still hand led-sim a child that does).
    static bool runs(const std::string &exe);
    // Whether led-sim sent `pid` a signal.
    bool signalled(pid_t pid) const;
    // SIGTERM to every child, SIGKILL to every child still there after the
    // grace period (those adopted since included), each reaped through
    // `ended`; `each_poll` runs between the rounds. Returns the children
    // left when it gives up, none if every one has ended.
    std::vector<pid_t> stop_all(const std::function<void(pid_t, int)> &ended,
                                const std::function<void()> &each_poll);

  private:
    void signal(pid_t pid, int sig);
    std::vector<pid_t> signalled_;
};

} // namespace led_sim

#endif
