#include "processes.h"

#include "chip_model.h"
#include "trace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

std::vector<std::string> run_environment(const options &o, const run_dir &dir)
{
    const char *old = getenv("LD_PRELOAD");
    std::vector<std::string> env = {
        "LD_PRELOAD=" + (old && *old ? dir.preload + ":" + old : dir.preload),
        "LEDSIM_TRACE=" + dir.trace,
        "LEDSIM_STATE=" + dir.chip_file,
        "LEDSIM_REPORT=" + dir.report,
    };
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (honoured_setting(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    if (o.speed > 0) {
        std::string scale;
        append_format(scale, "%.9g", 1 / o.speed);
        env.push_back("LEDSIM_TIME_SCALE=" + scale);
        if (o.command_form)
            env.emplace_back("LEDSIM_SCALE_SLEEPS=1");
    }
    if (const char *tmp = getenv("TMPDIR"); tmp && *tmp)
        env.push_back("TMPDIR=" + absolute(tmp));
    if (o.command_form) {
        const char *path = getenv("PATH");
        env.push_back("PATH=" + dir.bin + ":" +
                      (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
    }
    return env;
}

std::string probe_failure(const std::string &trace, pid_t pid, int status,
                          const std::string &tool_exe)
{
    std::string expected = tool_exe;
    for (char &c : expected)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
    std::optional<std::string> loaded_into;
    bool first = true;
    for (const ledtrace::trace_event &e : ledtrace::read_all(trace)) {
        if (e.pid != pid && e.kind == "loaded")
            return "another process (pid " + std::to_string(e.pid) + ") said it was loaded";
        if (e.pid == pid && first && e.kind == "loaded")
            loaded_into = e.text.substr(e.text.find(' ') + 1);
        first = first && e.pid != pid;
    }
    if (loaded_into)
        return *loaded_into == expected ? "" : "it loaded into " + *loaded_into + " instead";
    return status < 0 ? "it did not end" : "it ended with status " + std::to_string(status);
}

} // namespace led_sim
