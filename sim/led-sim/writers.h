// The run's processes that write the chip, as led-sim follows them: which
// of them have ended, so that every line they wrote is in the trace, and
// the name the header gives the one that wrote last. The supervisor is
// asked once about each, when it first writes ("watch" and "about",
// channel.h), and says the rest when it happens: its end, and with COLOUR
// STATE when the effect has become its child. The trace names them by the
// run's own pids; the header, by the machine's.
#ifndef LED_SIM_WRITERS_H
#define LED_SIM_WRITERS_H

#include "channel.h"
#include "terminal.h"

#include <map>
#include <set>
#include <vector>

#include <sys/types.h>

namespace led_sim {

class run_writers {
  public:
    explicit run_writers(bool command_form) : command_form_(command_form) {}

    // Writers that no step showed yet, new since the trace was read before:
    // the supervisor is asked to say when each ends.
    void watch(const std::vector<pid_t> &fresh, channel &chan);
    // `pid`, a process of the run, has ended: every line of it is in.
    void ended(pid_t pid);
    bool has_ended(pid_t pid) const { return ended_.contains(pid); }
    // Those that have ended since this was last asked.
    std::vector<pid_t> take_newly_ended();
    // A step shows every write so far: those that have ended are followed
    // no more (but the one named last, whose end the header must still
    // know).
    void forget_shown();

    // The header's name for `last`, the process that wrote last: none for
    // `command_pid` or one that has ended, and none until the supervisor
    // has answered about it.
    writer name(pid_t last, pid_t command_pid, channel &chan);
    // The supervisor's "about PID CHILD WORD...".
    void answer(const message &m);
    // Whether the supervisor may say "gone PID" now (once for each "watch
    // PID"), and "about PID" (any time after an "about PID" of led-sim's).
    bool take_gone(pid_t pid) { return gone_due_.erase(pid) > 0; }
    bool asked_about(pid_t pid) const
    {
        return pid > 0 && static_cast<size_t>(pid) < asked_.size() && asked_[pid];
    }

    // The run is sealed in the sandbox whose first process, led-sim's
    // child, is `root`: the header names a writer by the pid the machine
    // knows, not the sandbox's.
    void sealed_under(pid_t root) { sandbox_ = root; }

  private:
    bool command_form_;
    pid_t sandbox_ = 0;              // 0: unsealed, the run's pids are the machine's
    std::set<pid_t> watched_;        // the supervisor says when each ends
    std::set<pid_t> ended_;          // their lines are all in the trace
    std::vector<pid_t> newly_ended_; // of them, not asked for yet
    std::map<pid_t, writer> names_;  // asked about: the name, pid 0 while there is none
    pid_t named_ = 0;                // the one asked for last
    std::set<pid_t> gone_due_;       // watched, and not yet said to be gone
    std::vector<bool> asked_;        // by pid: asked about, ever
};

} // namespace led_sim

#endif
