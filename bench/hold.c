/* hold [-d] PIDFILE [NAME=VALUE...] PROGRAM [ARG...]
 * Runs PROGRAM as reap does (the settings in its environment only, this
 * process a child subreaper) and holds what is to be measured: PROGRAM
 * itself, or with -d what it leaves behind once it has ended, every process
 * in a session that is not hold's and that it does not lead (a detached
 * effect, reparented to hold). Writes their pids to PIDFILE, one a line,
 * once they are known; while hold runs they are its own unreaped children,
 * so those pids name them and no other process. When its standard input
 * ends (the caller closes it, or ends), it sends each child still running
 * SIGTERM through a pidfd and collects them; it also ends once the held
 * ones have ended by themselves.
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
#include <time.h>
#include <unistd.h>

enum {
    exit_nothing_held = 1,
    exit_failed = 2,
    exit_cannot_run = 127, /* as the shell's for a command it cannot find */
    max_held = 16,
    settle_tries = 500, /* 10 ms apart: 5 s */
    settle_nap_ns = 10000000,
    path_room = 4096,
    line_room = 1024,
    session_field = 6, /* of /proc/PID/stat, as proc(5) numbers them */
    decimal = 10,
};

static int pidfd_open(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

static void signal_child(pid_t pid, int sig)
{
    const int fd = pidfd_open(pid);
    if (fd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, fd, sig, NULL, 0);
        (void)close(fd);
    }
}

/* Field `n` of /proc/PID/stat, as proc(5) numbers them; -1 if unread. */
static long stat_field(pid_t pid, int n)
{
    char path[path_room];
    char line[line_room];
    const char *p = NULL;
    long v = -1;
    FILE *f;
    (void)snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    f = fopen(path, "r");
    if (!f)
        return -1;
    if (fgets(line, sizeof line, f))
        p = strrchr(line, ')'); /* at the space before field 3 */
    for (int i = 3; i < n && p; ++i)
        p = strchr(p + 1, ' ');
    if (p)
        v = strtol(p + 1, NULL, decimal);
    (void)fclose(f);
    return v;
}

/* This process's living children, reparented ones included; their count. */
static int children(pid_t out[max_held])
{
    char path[path_room];
    char line[line_room];
    int n = 0;
    FILE *f;
    (void)snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    f = fopen(path, "r");
    if (!f)
        return 0;
    if (fgets(line, sizeof line, f)) {
        char *p = line;
        char *end = NULL;
        for (long pid = strtol(p, &end, decimal); end != p && n < max_held;
             pid = strtol(p, &end, decimal)) {
            out[n++] = (pid_t)pid;
            p = end;
        }
    }
    (void)fclose(f);
    return n;
}

/* With -d: once PROGRAM has ended, the processes it left, each in a session
 * that is not hold's and that it does not lead (a detaching process that
 * has not yet forked leads its new session); 0 if none came in time. */
static int left_behind(pid_t program, pid_t held[max_held])
{
    const struct timespec nap = {0, settle_nap_ns};
    const long own_session = getsid(0);
    while (waitpid(program, NULL, 0) < 0 && errno == EINTR)
        ;
    for (int tries = 0; tries < settle_tries; ++tries) {
        int settled = 1;
        int n;
        while (waitpid(-1, NULL, WNOHANG) > 0) /* the intermediate processes */
            ;
        n = children(held);
        for (int i = 0; i < n; ++i) {
            const long session = stat_field(held[i], session_field);
            if (session < 0 || session == own_session || session == held[i])
                settled = 0;
        }
        if (n > 0 && settled)
            return n;
        (void)nanosleep(&nap, NULL);
    }
    return 0;
}

static int write_pids(const char *path, const pid_t *pids, int n)
{
    char tmp[path_room];
    FILE *f;
    int bad = 0;
    if (snprintf(tmp, sizeof tmp, "%s.new", path) >= (int)sizeof tmp)
        return -1;
    f = fopen(tmp, "w");
    if (!f)
        return -1;
    for (int i = 0; i < n; ++i)
        bad |= fprintf(f, "%d\n", (int)pids[i]) < 0;
    bad |= fclose(f) != 0;
    return bad ? -1 : rename(tmp, path);
}

/* Until standard input ends or every held process has ended. */
static int wait_for_the_end(const pid_t *held, int n)
{
    struct pollfd fds[max_held + 1];
    int running = n;
    fds[0] = (struct pollfd){STDIN_FILENO, POLLIN, 0};
    for (int i = 0; i < n; ++i) {
        fds[i + 1] = (struct pollfd){pidfd_open(held[i]), POLLIN, 0};
        if (fds[i + 1].fd < 0)
            return -1;
    }
    while (running > 0) {
        if (poll(fds, (nfds_t)n + 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[0].revents)
            break;
        for (int i = 1; i <= n; ++i)
            if (fds[i].fd >= 0 && fds[i].revents) {
                (void)close(fds[i].fd);
                fds[i].fd = -1;
                --running;
            }
    }
    for (int i = 1; i <= n; ++i)
        if (fds[i].fd >= 0)
            (void)close(fds[i].fd);
    return 0;
}

int main(int argc, char *argv[])
{
    int first = 1;
    const int detached = argc > 1 && strcmp(argv[1], "-d") == 0;
    const char *pidfile;
    int settings;
    pid_t program;
    pid_t held[max_held];
    int n = 1;
    int status = 0;
    first += detached;
    if (first >= argc)
        return exit_failed;
    pidfile = argv[first++];
    settings = first;
    while (first < argc && strchr(argv[first], '='))
        ++first;
    if (first >= argc || prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        return exit_failed;
    program = fork();
    if (program < 0)
        return exit_failed;
    if (program == 0) {
        for (int i = settings; i < first; ++i)
            (void)putenv(argv[i]);
        execv(argv[first], argv + first);
        perror(argv[first]);
        _exit(exit_cannot_run);
    }
    held[0] = program;
    if (detached)
        n = left_behind(program, held);
    if (n == 0)
        status = exit_nothing_held;
    else if (write_pids(pidfile, held, n) != 0 || wait_for_the_end(held, n) != 0)
        status = exit_failed;
    /* Every child still running, the held ones and any other PROGRAM left:
     * each is this process's own until it is collected below. */
    n = children(held);
    for (int i = 0; i < n; ++i)
        signal_child(held[i], SIGTERM);
    while (wait(NULL) > 0 || errno == EINTR)
        ;
    return status;
}
