// Starting one process of a run, as the supervisor (supervisor.h) does for
// the probe and the command: its program, its words and its environment.
#ifndef LED_SIM_PROCESSES_H
#define LED_SIM_PROCESSES_H

#include "spawn.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace led_sim {

using ledproc::exit_cannot_run;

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

// Whether an environment entry ("NAME=VALUE") is the simulator's business:
// a LEDSIM_ setting, or LD_PRELOAD.
bool simulator_variable(const char *entry);

} // namespace led_sim

#endif
