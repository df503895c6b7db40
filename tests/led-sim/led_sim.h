// The led-sim suite's fixture, on the main harness: a place for one run,
// and readers of what led-sim prints.
#ifndef LED_TESTS_LED_SIM_H
#define LED_TESTS_LED_SIM_H

#include "expected.h"
#include "harness.h"
#include "proc.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace led_sim_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using env_map = std::map<std::string, std::string>;

using led_test::eventually;
using led_test::shell_status;
using ledproc::signal_status;

// A process that has ended and been reaped (by led-sim, or by the test).
inline bool gone(pid_t pid) { return !ledproc::stat_of(pid); }
inline bool stopped(pid_t pid)
{
    const auto st = ledproc::stat_of(pid);
    return st && st->state == 'T';
}

// One led-sim run's place: a simulator directory of its own, which led-sim
// gets as TMPDIR for its private directory, and where a run started with
// traced() keeps the simulator's trace for the test to read.
struct scratch {
    led_test::sim_builder sim = led_test::make_sim();
    fs::path dir{sim.dir()};

    explicit scratch(const env_map &env = {})
    {
        sim.set("TERM", "xterm-256color").unset("NO_COLOR");
        for (const auto &[k, v] : env)
            sim.set(k, v);
    }
    ~scratch()
    {
        // Sanitizer reports stay for the end-of-suite check.
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("sanitizer.", 0) != 0)
                fs::remove_all(e.path());
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    // led-sim's arguments with its trace kept in this directory.
    std::vector<std::string> traced(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "--trace=" + sim.trace_path());
        return args;
    }
    led_test::sim_builder::running start(const std::vector<std::string> &args) const
    {
        return sim.start_program(LED_SIM_BINARY, args);
    }
    led_test::result run(const std::vector<std::string> &args) const
    {
        return sim.run_program(LED_SIM_BINARY, args);
    }

    std::vector<ledtrace::trace_event> events() const
    {
        return ledtrace::read_all(sim.trace_path());
    }
    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        for (const auto &e : events())
            lines.push_back(std::to_string(e.pid) + " " + e.text);
        return lines;
    }
    // Every process the trace shows, and the one that pauses: the effect.
    std::vector<pid_t> tool_pids() const
    {
        std::vector<pid_t> pids;
        for (const auto &e : events())
            if (std::find(pids.begin(), pids.end(), e.pid) == pids.end())
                pids.push_back(e.pid);
        return pids;
    }
    std::optional<pid_t> effect() const
    {
        for (const auto &e : events())
            if (e.kind == "pause")
                return e.pid;
        return std::nullopt;
    }
};

inline led_test::result run_led_sim(const std::vector<std::string> &args, const env_map &env = {})
{
    const scratch s(env);
    return s.run(args);
}

// One piped line: the step's time, six colours, six red,green,blue levels.
struct step_line {
    std::string time;
    std::vector<std::string> colours;
    std::vector<std::string> levels;
};

inline std::vector<step_line> parse_lines(const std::string &out)
{
    std::vector<step_line> steps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        step_line s;
        words >> s.time;
        for (std::string w; words >> w;)
            (w[0] == '#' ? s.colours : s.levels).push_back(w);
        EXPECT_EQ(s.colours.size(), 6U) << line;
        EXPECT_EQ(s.levels.size(), 6U) << line;
        steps.push_back(s);
    }
    return steps;
}

inline std::string six(const std::string &word)
{
    std::string s;
    for (int i = 0; i < 6; ++i)
        s += " " + word;
    return s;
}

// A stand-in for the tool that appends the given trace lines, "PID" in each
// replaced by its own pid.
inline fs::path raw_writer(const scratch &s, const std::vector<std::string> &lines)
{
    const fs::path writer = s.dir / "raw-writer";
    std::ofstream out(writer);
    out << "#!/bin/sh\n";
    for (std::string l : lines) {
        for (size_t at; (at = l.find("PID")) != std::string::npos;)
            l.replace(at, 3, "$$");
        out << "echo \"" << l << "\" >> \"$LEDSIM_TRACE\"\n";
    }
    out.close();
    fs::permissions(writer, fs::perms::owner_all);
    return writer;
}

} // namespace led_sim_test

#endif
