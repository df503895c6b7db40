/* own_cpu PROGRAM [ARG...]
 * Runs PROGRAM, its output thrown away, and prints the CPU time of that one process, in nanoseconds
 * (not its children's), its exit status, and the largest resident set of it
 * and the processes it waited for, in kB. The figures are read once it has
 * ended and before it is reaped. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    exit_cannot_run = 127, /* as the shell's */
    signal_status = 128,   /* 128 + the signal, as the shell's */
    path_room = 64,
    number_room = 32,
    decimal = 10,
};

int main(int argc, char *argv[])
{
    char path[path_room];
    char number[number_room];
    unsigned long long ns = 0;
    siginfo_t info;
    struct rusage ru;
    int status = 0;
    FILE *f;
    pid_t pid;
    if (argc < 2)
        return 2;
    pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(exit_cannot_run);
        execvp(argv[1], argv + 1);
        _exit(exit_cannot_run);
    }
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0)
        return 2;
    (void)snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    f = fopen(path, "r");
    if (!f)
        return 2;
    if (!fgets(number, sizeof number, f)) {
        (void)fclose(f);
        return 2;
    }
    (void)fclose(f);
    ns = strtoull(number, NULL, decimal);
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    printf("%llu %d %ld\n", ns,
           WIFEXITED(status) ? WEXITSTATUS(status) : signal_status + WTERMSIG(status),
           ru.ru_maxrss);
    return 0;
}
