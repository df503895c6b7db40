/*
 * Turns signals into flags and a byte in a non-blocking pipe, which a wait can poll beside its
 * other descriptors. One handler sorts them into faults of the process itself, a file size limit
 * reached, directory notices and requests to stop. catch_stop_signals() has to run first, as
 * watch_dir() gives -1 until the SIGIO handler is in place.
 */
#include "signals.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace led_sim {

namespace {

constexpr size_t drain_chunk = 64;

volatile sig_atomic_t stopped_by = 0;
volatile int seen = 0;
volatile sig_atomic_t dir_notice = 0;
void (*volatile at_fault)() = nullptr;
bool dir_notices = false; // SIGIO is led-sim's own
int wake_pipe[2] = {-1, -1};

bool is_fault(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS || sig == SIGABRT;
}

void on_signal(int sig, siginfo_t *info, void * /*context*/)
{
    // abort() sends its signal with a si_code that is not positive, so only the pid marks it as
    // its own; a SIGSEGV sent by another process counts as a stop.
    const bool own = info->si_code > 0 || info->si_pid == getpid(); // the kernel's, or its own
    if (own && is_fault(sig)) {
        if (at_fault != nullptr)
            at_fault();
        (void)signal(sig, SIG_DFL);
        // Returning from a SIGSEGV runs the faulting instruction again, now under the default
        // action; abort() raises SIGABRT again itself.
        return;
    }
    if (own && sig == SIGXFSZ)
        return;
    if (sig == SIGIO && info->si_code > 0) { // a directory watch's notice
        dir_notice = 1;
        wake_from_signal();
        return;
    }
    if (stopped_by == 0)
        stopped_by = sig;
    seen = seen + 1;
    wake_from_signal();
}

} // namespace

void on_own_fault(void (*restore)()) { at_fault = restore; }

void catch_stop_signals()
{
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_pipe[0] = wake_pipe[1] = -1; // then a wait ends at its next event only
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD || sig == SIGCONT || sig == SIGURG ||
            sig == SIGWINCH || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)
            continue;
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 ||
            (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN))
            continue;
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_SIGINFO;
        if (sigaction(sig, &sa, nullptr) == 0 && sig == SIGIO) // the C library keeps a few
            dir_notices = true;
    }
}

const volatile sig_atomic_t &stop_signal() { return stopped_by; }
const volatile int &signals_seen() { return seen; }

int wake_fd() { return wake_pipe[0]; }

// Drain before reading the flags: the handler sets them before it writes, so a signal in between
// leaves a fresh byte.
void drain_wakes()
{
    char buf[drain_chunk];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

void wake_from_signal()
{
    const int saved = errno;
    if (wake_pipe[1] >= 0)
        (void)!write(wake_pipe[1], "", 1); // a full pipe is awake already
    errno = saved;
}

int watch_dir(const char *path)
{
    if (!dir_notices)
        return -1;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && fcntl(fd, F_SETSIG, SIGIO) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Without DN_MULTISHOT the kernel drops the watch after one notice, so each further notice needs
// another call.
bool arm_dir_watch(int fd) { return fcntl(fd, F_NOTIFY, DN_MODIFY) == 0; }

bool dir_changed()
{
    const bool changed = dir_notice != 0;
    dir_notice = 0;
    return changed;
}

} // namespace led_sim
