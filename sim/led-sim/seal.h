// Where the run's processes live. Sealed, the supervisor (supervisor.cpp) and
// everything it starts run in a sandbox that bubblewrap makes:
//
//   an identity of the run's own  when led-sim runs as the machine's root
//                   (not root of a user namespace mapped to a user), bubblewrap is
//                   started as a uid and gid that no passwd or group entry
//                   names (run_id_base plus led-sim's pid), with no
//                   supplementary group, mapped to 0 inside: root's files,
//                   sockets and kernel settings, and every real I2C node,
//                   are closed to the run by the kernel's own checks;
//   RLIMIT_NPROC    a bound on the run's processes (and threads), set before
//                   the user namespace is made: for root's run identity the
//                   bound itself; for another user, the bound above the
//                   processes that user already has, as the kernel counts
//                   all of them against the limit in force at that moment;
//   --unshare-user --cap-drop ALL  a user namespace of their own, with no
//                   capability in it: no device node can be made and no
//                   mount changed;
//   --disable-userns  and no nested one, where a process could get them;
//   --unshare-pid   a pid namespace: they see, and can signal, only the
//                   run's processes, and all of them end when its init does;
//   --unshare-net --unshare-ipc --unshare-uts  a network of their own
//                   (loopback only, so no abstract socket of the machine
//                   answers; --share-network keeps the machine's), and
//                   their own System V IPC, message queues and hostname;
//   --ro-bind / / --dev /dev --proc /proc  the machine's files read-only,
//                   on mounts that allow no device node, a minimal /dev of
//                   its own without /dev/i2c-*, and /proc with /proc/sys
//                   and the other kernel files that take writes read-only;
//   --tmpfs /tmp /var/tmp /run  private and empty, as /dev/shm is in that
//                   /dev: no service socket of the machine is there;
//   then bound back: the private directory (run_dir.h) writable, led,
//                   the simulator, the supervisor, led-sim, the current directory and
//                   COMMAND's directory read-only, and --writable's
//                   directory writable;
//   --seccomp       ioctl requests of i2c-dev (0x07xx) fail with EPERM on
//                   every descriptor, and io_uring is refused: a node
//                   reached some other way still does nothing (the
//                   simulator answers the tool's requests without them);
//   --die-with-parent  the sandbox ends with led-sim, however led-sim ends.
//
// bubblewrap runs in a session of its own, out of the terminal's
// foreground process group: the terminal's signals (Ctrl-C, Ctrl-\) reach
// led-sim alone, which stops the run itself, and no process of the run has
// the terminal as its controlling one (which also keeps it from pushing
// input into it). The terminal as standard streams is the machine's.
//
// Unsealed, the supervisor is led-sim's own child in a session of its own,
// and dies with led-sim; the tool's effects then end themselves at their
// next pause (LEDSIM_WATCH_PID).
#ifndef LED_SIM_SEAL_H
#define LED_SIM_SEAL_H

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace led_sim {

// Why a start failed: the sandbox could not be had (bubblewrap is not
// installed, what it is given could not be prepared: the run's identity,
// its directory, the filter; the system refuses the user namespace,
// bubblewrap failed otherwise), or nothing could be started at all (a fork).
enum class start_failure {
    none,
    no_bubblewrap,
    no_seal,
    no_user_namespaces,
    bubblewrap_failed,
    no_start
};

// What a sealed run is given besides the machine's files, read-only, and
// the supervisor either run starts.
struct seal_grants {
    std::string supervisor;             // led-sim-supervise: absolute
    std::string run_dir;                // the private directory: writable
    std::vector<std::string> read_only; // files and directories bound back read-only
    std::string writable;               // a directory bound writable (--writable); "" for none
    bool network = false;               // the machine's network (--share-network)
    long processes = 0;                 // the bound on the run's processes
};

// Root's runs take the uid and gid run_id_base + led-sim's pid.
inline constexpr uid_t run_id_base = 0x70000000;

// Who a sealed run is outside the sandbox: a uid and gid of its own when
// led-sim runs as the machine's root, led-sim's own otherwise; neither
// (`own` false, uid 0) where root finds no uid free for it.
struct run_identity {
    bool own = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// What a sealed run is made with that takes a while to make: its identity
// (the name services load systemd's module to say that no user or group
// has a uid) and the seccomp filter (libseccomp compiles it).
struct seal_makings {
    run_identity id;
    int filter = -1;            // the filter's memory file; -1 without one
    std::string filter_failure; // why it could not be made
};

// The makings, made on a thread of its own from the moment led-sim knows
// it will seal the run, while led-sim makes the rest of the run ready. The
// thread has every signal blocked, and is joined by take(), which hands
// the filter on, or at the end, which closes a filter not taken.
class seal_preparation {
  public:
    seal_preparation();
    ~seal_preparation();
    seal_preparation(const seal_preparation &) = delete;
    seal_preparation &operator=(const seal_preparation &) = delete;
    seal_makings take();

  private:
    seal_makings made_;
    std::thread thread_;
};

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

// Starts the supervisor, sealed (with `grants`, made of `made`) or not; a
// sealed start that fails leaves nothing running and says why in
// `refused`. The filter of `made` is closed either way.
supervisor_start start_supervisor(bool sealed, const seal_grants &grants, const seal_makings &made,
                                  const volatile sig_atomic_t &stop);

// Waits for the supervisor's process (bubblewrap: the whole sandbox) to
// end, SIGKILL after `limit_s`; its wait status.
int wait_supervisor(pid_t pid, double limit_s);

} // namespace led_sim

#endif
