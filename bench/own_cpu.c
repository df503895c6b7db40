/* own_cpu PROGRAM [ARG...]
 * Runs PROGRAM, its output thrown away, and prints the CPU time of that one process, in nanoseconds
 * (not its children's), its exit status, and the largest resident set of it
 * and the processes it waited for, in kB. The figures are read once it has
 * ended and before it is reaped. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    char path[64];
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
            _exit(127);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0)
        return 2;
    (void)snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    f = fopen(path, "r");
    if (!f || fscanf(f, "%llu", &ns) != 1)
        return 2;
    (void)fclose(f);
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    printf("%llu %d %ld\n", ns, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
           ru.ru_maxrss);
    return 0;
}
