// Small process helpers shared by led-sim and the tests.
#ifndef LED_PROC_H
#define LED_PROC_H

#include <cstdlib>
#include <string>

#include <sys/wait.h>

namespace ledproc {

// A process ended by a signal reports 128 + the signal, as the shell does.
inline constexpr int signal_status_base = 128;
inline constexpr int signal_status(int sig) { return signal_status_base + sig; }

// Status as the shell reports it: the exit code, or 128 + signal; -1 for a
// status that is neither (stopped, continued).
inline int shell_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return signal_status(WTERMSIG(wstatus));
    return -1;
}

// A new private directory under $TMPDIR (or /tmp), named PREFIX.XXXXXX;
// "" if it cannot be made.
inline std::string make_temp_dir(const char *prefix)
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        return {};
    return templ;
}

} // namespace ledproc

#endif
