/* reap [NAME=VALUE...] PROGRAM [ARG...]
 * Runs PROGRAM with the given settings added to its environment, as a child
 * subreaper, and returns when PROGRAM and every process it left behind have
 * ended. A timer around it thus sees a background effect's whole start-up,
 * and reap itself stays outside the settings (such as a preloaded library). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

enum { exit_cannot_run = 127 }; /* as the shell's for a command it cannot find */

int main(int argc, char *argv[])
{
    int first = 1;
    pid_t pid;
    while (first < argc && strchr(argv[first], '='))
        ++first;
    if (first >= argc || prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        return 2;
    pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        int i;
        for (i = 1; i < first; ++i)
            putenv(argv[i]);
        execv(argv[first], argv + first);
        perror(argv[first]);
        _exit(exit_cannot_run);
    }
    while (wait(NULL) > 0 || errno == EINTR)
        ;
    return 0;
}
