// What led-sim gives the processes of a run, which the supervisor starts
// (supervisor.cpp): the environment, and what the probe's trace says of the
// simulator.
#ifndef LED_SIM_PROCESSES_H
#define LED_SIM_PROCESSES_H

#include "options.h"
#include "run_dir.h"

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
