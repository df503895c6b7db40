#include "processes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace led_sim {

bool simulator_variable(const char *entry)
{
    constexpr std::string_view settings = "LEDSIM_";
    constexpr std::string_view preload = "LD_PRELOAD=";
    const std::string_view e = entry;
    return e.starts_with(settings) || e.starts_with(preload);
}

pid_t start(const launch &l)
{
    // Nothing buffered may be written twice, by both processes. If the
    // flush fails the output is gone anyway; exec drops the child's copy.
    (void)fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<std::string> names;
    for (char **e = environ; *e; ++e)
        if (simulator_variable(*e))
            names.emplace_back(*e, strchrnul(*e, '=') - *e);
    for (const std::string &name : names)
        unsetenv(name.c_str());
    for (const std::string &entry : l.env) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
    if (l.quiet) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
    }
    std::vector<char *> argv;
    for (const std::string &a : l.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (l.search)
        execvp(l.program.c_str(), argv.data());
    else
        execv(l.program.c_str(), argv.data());
    (void)fprintf(stderr, "led-sim: can't run %s: %s\n", l.program.c_str(), strerror(errno));
    _exit(exit_cannot_run);
}

} // namespace led_sim
