// The supervisor of a run: the one process that starts the probe and the
// command, is the child subreaper of everything they start (a detached
// effect, whose parents exit at once, becomes its child), reaps every
// process and knows how each one ended, and stops them all. It tells
// led-sim what happens over a channel (channel.h) and does what led-sim
// asks.
//
// In a sealed run (seal.h) it is the first process of the sandbox, under
// bubblewrap's own init: every pid it names is the sandbox's, the one the
// trace and the script see, and led-sim itself never signals a process of
// the run. Unsealed, it is led-sim's own child in led-sim's pid namespace.
// Either way it signals only its own children, never a pid read anywhere:
// until it has reaped them, their pids cannot belong to anyone else, and a
// process further down becomes its child when its parent ends. SIGTERM to
// every child, SIGKILL 3 s later to every child still there (those adopted
// since included), and sealed, to every process of its pid namespace, which
// holds the run alone; it names what is left 5 s after that.
//
// Sealed, it also counts the sandbox's processes and threads as a process
// ends and as the stop begins, and says "bound" once they have reached the
// run's bound (seal.h): a fork there fails.
#ifndef LED_SIM_SUPERVISOR_H
#define LED_SIM_SUPERVISOR_H

#include <sys/types.h>

namespace led_sim {

// led-sim runs as the supervisor when bubblewrap starts it with this word:
// the channel is descriptor supervisor_channel_fd, and the standard error
// the run's processes get, supervisor_stderr_fd.
inline constexpr const char *supervise_word = "--supervise";
inline constexpr int supervisor_channel_fd = 3;
inline constexpr int supervisor_stderr_fd = 4;
// The run's bound on the sandbox's processes, for the supervisor alone.
inline constexpr const char *bound_variable = "LEDSIM_RUN_BOUND";

// Runs the supervisor on the channel at `fd` until led-sim says stop, or
// goes away; the supervisor's exit status. The tool's effects end
// themselves once `viewer` is gone (LEDSIM_WATCH_PID).
int supervise(int fd, pid_t viewer, bool sealed = false, long bound = 0);

// The same, as bubblewrap starts it: its descriptors put in place first.
int supervise_in_sandbox();

} // namespace led_sim

#endif
