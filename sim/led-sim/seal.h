// Where the run's processes live. Sealed, the supervisor (supervisor.h) and
// everything it starts run in a sandbox that bubblewrap makes:
//
//   --unshare-user --cap-drop ALL  a user namespace of their own, with no
//                   capability in it, even for root: no device node can be
//                   made and no mount changed;
//   --disable-userns  and no nested one, where a process could get them;
//   --unshare-pid   a pid namespace: they see, and can signal, only the
//                   run's processes, and all of them end when its init does;
//   --bind / / --dev /dev --proc /proc  the machine's files, but on mounts
//                   that allow no device node (bubblewrap binds them nodev)
//                   and a minimal /dev of its own, without /dev/i2c-*;
//   --ro-bind-try /sys /sys  sysfs read-only: no device is added or bound;
//   --die-with-parent  the sandbox ends with led-sim, however led-sim ends.
//
// bubblewrap runs in a session of its own, out of the terminal's
// foreground process group: the terminal's signals (Ctrl-C, Ctrl-\) reach
// led-sim alone, which stops the run itself, and no process of the run has
// the terminal as its controlling one (which also keeps it from pushing
// input into it). The files, the network and the terminal as standard
// streams are the machine's.
//
// Unsealed, the supervisor is led-sim's own child in a session of its own,
// and dies with led-sim; the tool's effects then end themselves at their
// next pause (LEDSIM_WATCH_PID).
#ifndef LED_SIM_SEAL_H
#define LED_SIM_SEAL_H

#include <csignal>
#include <string>

#include <sys/types.h>

namespace led_sim {

// Why a start failed: the sandbox could not be had (bubblewrap is not
// installed, the system refuses the user namespace, bubblewrap failed
// otherwise), or nothing could be started at all (a fork).
enum class start_failure { none, no_bubblewrap, no_user_namespaces, bubblewrap_failed, no_start };

struct supervisor_start {
    pid_t pid = -1; // led-sim's child: bubblewrap, or the supervisor
    int fd = -1;    // the channel to the supervisor, which has said hello
    // Why it failed, in bubblewrap's words or ours; "" when it did not.
    std::string refused;
    start_failure cause = start_failure::none;
    // With no_user_namespaces: the setting of this system that refuses
    // them ("user.max_user_namespaces is 0"), "" when none of them does.
    std::string setting;
    bool stopped = false; // a signal came before the supervisor was up
};

// Starts the supervisor, sealed or not; a sealed start that fails leaves
// nothing running and says why in `refused`.
supervisor_start start_supervisor(bool sealed, const volatile sig_atomic_t &stop);

// Waits for the supervisor's process (bubblewrap: the whole sandbox) to
// end, SIGKILL after `limit_s`; its wait status.
int wait_supervisor(pid_t pid, double limit_s);

} // namespace led_sim

#endif
