// A stand-in for the tool, for the led-sim suite: a binary of its own, so
// that the simulator's "loaded" line names it and led-sim's probe takes it
// as the tool it was given. It follows the file beside its binary,
// BINARY.lines: a line "spawn PATH" runs PATH, with no words, and waits for
// it, whether the stand-in has words or not (the probe has none). With
// words, every other line is appended to the trace (LEDSIM_TRACE), "PID"
// replaced by its own pid, and a last line "exec PATH" runs PATH with the
// same words. A line "fork" forks: the child takes the lines after it as
// its own ("PID" its pid) and exits with status 1; the stand-in waits for
// that end, holds the child unreaped a second longer and exits with 0.
#include "spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    FILE *lines = fopen((std::string(self) + ".lines").c_str(), "r");
    const char *trace = getenv("LEDSIM_TRACE");
    if (!lines || !trace)
        return argc < 2 ? 0 : 1;
    const int out = open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    std::string pid = std::to_string(getpid());
    bool forked = false;
    char buf[4096];
    while (fgets(buf, sizeof buf, lines)) {
        std::string line = buf;
        if (line.starts_with("spawn ")) {
            std::string path = line.substr(6);
            path.erase(path.find_last_not_of('\n') + 1);
            const pid_t child = fork();
            if (child == 0) {
                execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
                _exit(ledproc::exit_cannot_run);
            }
            int st = 0;
            waitpid(child, &st, 0);
            continue;
        }
        if (argc < 2)
            continue;
        if (line == "fork\n") {
            const pid_t child = fork();
            if (child == 0) {
                pid = std::to_string(getpid());
                forked = true;
                continue;
            }
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
            sleep(1);
            return 0;
        }
        if (line.starts_with("exec ")) {
            std::string path = line.substr(5);
            path.erase(path.find_last_not_of('\n') + 1);
            argv[0] = path.data();
            execv(path.c_str(), argv);
            return ledproc::exit_cannot_run;
        }
        for (size_t at; (at = line.find("PID")) != std::string::npos;)
            line.replace(at, 3, pid);
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 1;
    }
    return forked ? 1 : 0;
}
