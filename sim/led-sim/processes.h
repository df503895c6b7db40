// Starting one process of a run, as the supervisor (supervisor.h) does for
// the probe and the command: its program, its words and its environment;
// the environment led-sim gives every process of the run; and what the
// probe's trace says of the simulator.
#ifndef LED_SIM_PROCESSES_H
#define LED_SIM_PROCESSES_H

#include "options.h"
#include "run_dir.h"
#include "spawn.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace led_sim {

struct launch {
    std::string program; // an absolute path, or a COMMAND's name with `search`
    std::vector<std::string> args;
    bool search = false;
    // NAME=VALUE, set after every LEDSIM_ variable and LD_PRELOAD of the
    // starter's own environment is dropped: only these reach the simulator.
    std::vector<std::string> env;
    bool quiet = false; // standard output on /dev/null
};

// Forks and runs `l` with every signal unblocked; -1 if the fork fails. A
// child that cannot run the program says so on standard error and exits 127.
pid_t start(const launch &l);

// This process's environment without any LEDSIM_ setting or LD_PRELOAD,
// then `set` (NAME=VALUE each), each entry in place of one of the same name.
std::vector<std::string> environment_with(const std::vector<std::string> &set);

// NAME=VALUE for every process of the run: the simulator preloaded with the
// private directory's trace, chip and report FIFO, the settings led-sim
// honours from its own environment, the time scale of --speed, TMPDIR made
// absolute and, for a COMMAND, the `led` link first on PATH.
std::vector<std::string> run_environment(const options &o, const run_dir &dir);

// The probe (the tool run with no words, its own trace in `trace`, pid
// `pid`, shell status `status`, -1 if it was killed) proves that the
// simulator loads into the binary `tool_exe`: its trace must start with
// the simulator's "loaded" line naming it, and no other process may have
// said it was loaded (a wrapper that ran something else is not the tool).
// "" if it does, or what is wrong.
std::string probe_failure(const std::string &trace, pid_t pid, int status,
                          const std::string &tool_exe);

} // namespace led_sim

#endif
