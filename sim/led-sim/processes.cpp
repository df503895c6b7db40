/*
 * Builds the environments for the processes led-sim starts and judges from trace events whether
 * the simulator loaded into the expected binary. The run's list is assembled from its private
 * directory, the options and the honoured settings. The trace check is a small state machine:
 * events go in one at a time, in trace order, and the verdict rests on what has been kept so far.
 */
#include "processes.h"

#include "chip_model.h"
#include "spawn.h"
#include "trace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace led_sim {

namespace {

// Whether an environment entry ("NAME=VALUE") is the simulator's business:
// a LEDSIM_ setting, or LD_PRELOAD.
bool simulator_variable(const char *entry)
{
    constexpr std::string_view settings = "LEDSIM_";
    // The '=' limits this to that exact name, while LEDSIM_ matches as a bare prefix.
    constexpr std::string_view preload = "LD_PRELOAD=";
    const std::string_view e = entry;
    return e.starts_with(settings) || e.starts_with(preload);
}

} // namespace

std::vector<std::string> environment_with(const std::vector<std::string> &set)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (!simulator_variable(*e))
            env.emplace_back(*e);
    return ledproc::with_set(std::move(env), set);
}

std::vector<std::string> run_environment(const options &o, const run_dir &dir)
{
    // An inherited LD_PRELOAD stays, behind the simulator's library; an empty one counts as unset,
    // so no stray colon is added.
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
    // The scale is the inverse of the speed: 4 gives 0.25. Speed 0 must skip this division.
    if (o.speed > 0) {
        std::string scale;
        append_format(scale, "%.9g", 1 / o.speed);
        env.push_back("LEDSIM_TIME_SCALE=" + scale);
        if (o.command_form)
            env.emplace_back("LEDSIM_SCALE_SLEEPS=1");
    }
    // A relative TMPDIR would name another place once a process changes directory.
    if (const char *tmp = getenv("TMPDIR"); tmp && *tmp)
        env.push_back("TMPDIR=" + absolute(tmp));
    if (o.command_form) {
        const char *path = getenv("PATH");
        env.push_back("PATH=" + dir.bin + ":" +
                      (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"));
    }
    return env;
}

load_proof::load_proof(pid_t pid, const std::string &tool_exe) : pid_(pid), expected_(tool_exe)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be replaced
    // too.
    for (char &c : expected_)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
}

void load_proof::take(const ledtrace::trace_event &e)
{
    if (e.pid != pid_) {
        if (e.kind == "loaded" && other_.empty())
            other_ = "another process (pid " + std::to_string(e.pid) + ") said it was loaded";
        return;
    }
    if (first_seen_)
        return;
    first_seen_ = true;
    // If the text has no space, npos + 1 wraps to 0 and all of it is kept.
    if (e.kind == "loaded")
        loaded_into_ = e.text.substr(e.text.find(' ') + 1);
}

// Another process's claim outranks even a correct first line from pid_; `status` matters only when
// pid_ wrote nothing.
std::string load_proof::failure(int status) const
{
    if (!other_.empty())
        return other_;
    if (loaded_into_)
        return *loaded_into_ == expected_ ? "" : "it loaded into " + *loaded_into_ + " instead";
    if (first_seen_)
        return "its first line was not the simulator's \"loaded\"";
    return status < 0 ? "it did not end" : "it ended with status " + std::to_string(status);
}

std::string probe_failure(const std::string &trace, pid_t pid, int status,
                          const std::string &tool_exe)
{
    load_proof proof(pid, tool_exe);
    for (const ledtrace::trace_event &e : ledtrace::read_all(trace))
        proof.take(e);
    return proof.failure(status);
}

} // namespace led_sim
