#include "processes.h"

#include "spawn.h"

#include <string_view>

#include <unistd.h>

namespace led_sim {

namespace {

// The starter's environment without any LEDSIM_ variable or LD_PRELOAD,
// then `set`, each entry in place of one of the same name.
std::vector<std::string> environment_with(const std::vector<std::string> &set)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (!simulator_variable(*e))
            env.emplace_back(*e);
    for (const std::string &entry : set) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string_view name(entry.data(), eq + 1); // with its '='
        std::erase_if(env, [&](const std::string &e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

} // namespace

bool simulator_variable(const char *entry)
{
    constexpr std::string_view settings = "LEDSIM_";
    constexpr std::string_view preload = "LD_PRELOAD=";
    const std::string_view e = entry;
    return e.starts_with(settings) || e.starts_with(preload);
}

pid_t start(const launch &l)
{
    ledproc::command c;
    c.program = l.program;
    c.argv = l.args;
    c.search = l.search;
    c.env = environment_with(l.env);
    c.streams = l.quiet ? ledproc::output::quiet : ledproc::output::inherited;
    c.unblock_signals = true;
    c.who = "led-sim";
    return ledproc::start(c).pid;
}

} // namespace led_sim
