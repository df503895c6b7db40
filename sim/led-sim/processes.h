// What led-sim gives the processes of a run, which the supervisor starts
// (supervisor.cpp): the environment, and what the probe's trace says of the
// simulator.
#ifndef LED_SIM_PROCESSES_H
#define LED_SIM_PROCESSES_H

#include "options.h"
#include "run_dir.h"
#include "trace.h"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace led_sim {

// This process's environment without any LEDSIM_ setting or LD_PRELOAD,
// then `set` (NAME=VALUE each), each entry in place of one of the same name.
std::vector<std::string> environment_with(const std::vector<std::string> &set);

// NAME=VALUE for every process of the run: the simulator preloaded with the
// private directory's trace, chip and report FIFO, the settings led-sim
// honours from its own environment, the time scale of --speed, TMPDIR made
// absolute and, for a COMMAND, the `led` link first on PATH.
std::vector<std::string> run_environment(const options &o, const run_dir &dir);

// What a trace says of the simulator in one process, `pid`, that was to
// run the binary `tool_exe`: its first line must be the simulator's
// "loaded" line naming that binary, and no other process may say it was
// loaded (a wrapper that ran something else is not the tool). Lines are
// taken as they come.
class load_proof {
  public:
    load_proof(pid_t pid, const std::string &tool_exe);
    void take(const ledtrace::trace_event &e);
    // "" while the lines taken prove it, or what is wrong: of a process
    // that ended with shell status `status`, or -1 where it did not end.
    std::string failure(int status) const;
    // Whether the lines taken have proved it wrong, whatever comes next.
    bool failed() const
    {
        return !other_.empty() || (first_seen_ && (!loaded_into_ || *loaded_into_ != expected_));
    }
    // Whether the process has written a line at all.
    bool heard() const { return first_seen_; }

  private:
    pid_t pid_;
    std::string expected_; // as the simulator writes it: control bytes as '?'
    bool first_seen_ = false;
    std::optional<std::string> loaded_into_; // the binary its first line names, if "loaded"
    std::string other_;                      // another process said it was loaded
};

// The probe (the tool run with no words, its own trace in `trace`, pid
// `pid`, shell status `status`, -1 if it was killed) proves that the
// simulator loads into the binary `tool_exe`, as load_proof says.
// "" if it does, or what is wrong.
std::string probe_failure(const std::string &trace, pid_t pid, int status,
                          const std::string &tool_exe);

} // namespace led_sim

#endif
