/* hold [-d] PIDFILE [NAME=VALUE...] PROGRAM [ARG...]
 * Runs PROGRAM as reap does (the settings in its environment only, this
 * process a child subreaper) and holds what is to be measured: PROGRAM
 * itself, or with -d what it leaves behind once it has ended, every process
 * in a session that is not hold's and that it does not lead (a detached
 * effect, reparented to hold).
 * Writes their pids to PIDFILE, one a line, once they are known; while
 * hold runs they are its own unreaped children, so those pids name them
 * and no other process. When its standard input ends (the caller closes
 * it, or ends), it sends each child still running SIGTERM through a pidfd
 * and collects them; it also ends once the held ones have ended by
 * themselves.
 * Status 0; 1 if nothing was left to hold within 5 s; 2 for bad words or a
 * failed system call; 127 if PROGRAM cannot run. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    exit_nothing_held = 1,
    exit_failed = 2,
    exit_cannot_run = 127, /* as the shell's for a command it cannot find */
    max_held = 16,
    settle_tries = 500, /* 10 ms apart: 5 s */
    settle_nap_us = 10000,
};

static int pidfd_open(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

static int pidfd_signal(int fd, int sig)
{
    return (int)syscall(SYS_pidfd_send_signal, fd, sig, NULL, 0);
}

/* Field `n` of /proc/PID/stat, as proc(5) numbers them (6: the session). */
static long stat_field(pid_t pid, int n)
{
    char path[64];
    char line[1024];
    FILE *f;
    const char *p;
    long v = -1;
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    f = fopen(path, "r");
    if (!f)
        return -1;
    if (fgets(line, sizeof line, f) && (p = strrchr(line, ')'))) {
        int i;
        /* p is at the space before field 3, the state */
        for (i = 3; i < n && p; ++i)
            p = strchr(p + 1, ' ');
        if (p)
            v = strtol(p + 1, NULL, 10);
    }
    fclose(f);
    return v;
}

/* This process's living children, reparented ones included; their count. */
static int children(pid_t out[max_held])
{
    char path[64];
    FILE *f;
    int n = 0;
    int pid;
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    f = fopen(path, "r");
    if (!f)
        return 0;
    while (n < max_held && fscanf(f, "%d", &pid) == 1)
        out[n++] = pid;
    fclose(f);
    return n;
}

/* With -d: once PROGRAM has ended, the processes it left, each in a session
 * that is not hold's and that it does not lead (a detaching process that
 * has not yet forked leads its new session); 0 if none came in time. */
static int left_behind(pid_t program, pid_t held[max_held])
{
    const long own_session = getsid(0);
    int tries;
    while (waitpid(program, NULL, 0) < 0 && errno == EINTR)
        ;
    for (tries = 0; tries < settle_tries; ++tries) {
        int n;
        int i;
        int settled = 1;
        while (waitpid(-1, NULL, WNOHANG) > 0) /* the intermediate processes */
            ;
        n = children(held);
        for (i = 0; i < n; ++i) {
            const long session = stat_field(held[i], 6);
            if (session < 0 || session == own_session || session == held[i])
                settled = 0;
        }
        if (n > 0 && settled)
            return n;
        usleep(settle_nap_us);
    }
    return 0;
}

static int write_pids(const char *path, const pid_t *pids, int n)
{
    char tmp[4096];
    FILE *f;
    int i;
    if (snprintf(tmp, sizeof tmp, "%s.new", path) >= (int)sizeof tmp || !(f = fopen(tmp, "w")))
        return -1;
    for (i = 0; i < n; ++i)
        fprintf(f, "%d\n", (int)pids[i]);
    if (fclose(f) != 0)
        return -1;
    return rename(tmp, path);
}

int main(int argc, char *argv[])
{
    int first = 1;
    int detached = 0;
    const char *pidfile;
    pid_t program;
    pid_t held[max_held];
    struct pollfd fds[max_held + 1];
    int n;
    int running;
    int i;
    if (first < argc && strcmp(argv[first], "-d") == 0) {
        detached = 1;
        ++first;
    }
    if (first >= argc)
        return exit_failed;
    pidfile = argv[first++];
    {
        const int settings = first;
        while (first < argc && strchr(argv[first], '='))
            ++first;
        if (first >= argc || prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
            return exit_failed;
        program = fork();
        if (program < 0)
            return exit_failed;
        if (program == 0) {
            for (i = settings; i < first; ++i)
                putenv(argv[i]);
            execv(argv[first], argv + first);
            perror(argv[first]);
            _exit(exit_cannot_run);
        }
    }
    if (detached) {
        n = left_behind(program, held);
    } else {
        held[0] = program;
        n = 1;
    }
    if (n == 0)
        return exit_nothing_held;
    fds[0] = (struct pollfd){STDIN_FILENO, POLLIN, 0};
    for (i = 0; i < n; ++i) {
        fds[i + 1] = (struct pollfd){pidfd_open(held[i]), POLLIN, 0};
        if (fds[i + 1].fd < 0)
            return exit_failed;
    }
    if (write_pids(pidfile, held, n) != 0)
        return exit_failed;
    /* Until the input ends or every held process has ended. */
    for (running = n; running > 0;) {
        if (poll(fds, (nfds_t)n + 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return exit_failed;
        }
        if (fds[0].revents)
            break;
        for (i = 1; i <= n; ++i)
            if (fds[i].fd >= 0 && fds[i].revents) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --running;
            }
    }
    /* Every child still running, the held ones and any other PROGRAM left:
     * each is this process's own until it is collected below. */
    for (i = 1; i <= n; ++i)
        if (fds[i].fd >= 0)
            close(fds[i].fd);
    n = children(held);
    for (i = 0; i < n; ++i) {
        const int fd = pidfd_open(held[i]);
        if (fd >= 0) {
            pidfd_signal(fd, SIGTERM);
            close(fd);
        }
    }
    while (wait(NULL) > 0 || errno == EINTR)
        ;
    return 0;
}
