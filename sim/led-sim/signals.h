// led-sim's signals. Every signal whose default would end led-sim stops
// the run instead, as SIGTERM does (the first one is the one the status
// and the last line name); one the caller ignores stays ignored, as it does
// for the run's processes. The terminal's own (Ctrl-Z, resize, fg) are the
// view's (terminal.h). A fault of led-sim's own, sent by the kernel or by
// abort(), restores the terminal (on_own_fault) and then ends it as the
// fault would; a file size limit reached by one of its writes fails that
// write, which says so.
//
// Every handled signal also makes wake_fd() readable, so that a wait that
// has it among its descriptors ends at once, however long it would sleep.
#ifndef LED_SIM_SIGNALS_H
#define LED_SIM_SIGNALS_H

#include <csignal>

namespace led_sim {

// Installs the handlers and makes the wake descriptor; once, before the run.
void catch_stop_signals();
// What a fault of led-sim's own runs before it ends led-sim: the view's
// restore of the terminal, which must be async-signal-safe.
void on_own_fault(void (*restore)());

// The signal that stopped the run; 0 while none has.
const volatile sig_atomic_t &stop_signal();
// How many stopping signals have come so far.
const volatile int &signals_seen();

// Readable once a handled signal has come since the last drain_wakes();
// -1 before catch_stop_signals().
int wake_fd();
void drain_wakes();
// From a signal handler: wake the waiting loop. Async-signal-safe.
void wake_from_signal();

// A watch on the files of a directory (dnotify): once armed, the next
// change to one of them, by any process, makes wake_fd() readable and
// dir_changed() true, one notice an arming. The kernel's SIGIO carries
// it; one sent by a process still stops the run. Its close waits for
// nothing, where an inotify instance's close waits for the kernel to
// retire its watches (a grace period, milliseconds on a busy machine, at
// the end of every run). -1 where it cannot be had (SIGIO ignored).
int watch_dir(const char *path);
bool arm_dir_watch(int fd);
// Whether a notice came since the last call.
bool dir_changed();

} // namespace led_sim

#endif
