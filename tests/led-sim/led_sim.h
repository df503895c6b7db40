// The led-sim suite's fixture, on the main harness: a place for one run,
// readers of what led-sim prints, the run's processes as this test sees
// them, and worlds of the test's own to run led-sim in: stand-in I2C nodes
// (bubblewrap's), a pid namespace (unshare's). seal_test.cpp makes its
// other worlds, a small TMPDIR and one that may hold no namespace, itself.
#ifndef LED_TESTS_LED_SIM_H
#define LED_TESTS_LED_SIM_H

#include "expected.h"
#include "harness.h"
#include "proc.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace led_sim_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using env_map = std::map<std::string, std::string>;

using led_test::eventually;
using led_test::shell_status;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

inline bool stopped(pid_t pid)
{
    const auto st = ledproc::stat_of(pid);
    return st && st->state == 'T';
}

// The processes of a running led-sim's run, as this test sees them: by the
// pid the run itself sees (the trace's, the sandbox's), the test's own pid
// for it. A process that has ended and been reaped is in it no more.
inline std::map<pid_t, pid_t> run_processes(pid_t led_sim)
{
    // Sealed, the run's processes are one pid namespace further in.
    const size_t depth = ledproc::ns_pids(led_sim).size();
    std::map<pid_t, pid_t> here;
    std::map<pid_t, pid_t> sealed;
    std::vector<pid_t> todo{led_sim};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const pid_t c : ledproc::children(p)) {
            const std::vector<pid_t> ns = ledproc::ns_pids(c);
            if (ns.size() == depth)
                here[ns.back()] = c;
            else if (ns.size() == depth + 1)
                sealed[ns.back()] = c;
            todo.push_back(c);
        }
    }
    return sealed.empty() ? here : sealed;
}

// Whether every process of the trace but `but` has ended and been reaped,
// while led-sim runs.
inline bool only_left_of_run(pid_t led_sim, const std::vector<pid_t> &trace_pids, pid_t but)
{
    const std::map<pid_t, pid_t> run = run_processes(led_sim);
    return std::ranges::all_of(trace_pids, [&](pid_t p) { return p == but || !run.contains(p); });
}

// After led-sim has ended: nothing of its run is left. Every process of it
// descends from led-sim, which was this test's child, and this test is
// their subreaper: one left over would be this test's child now, and still
// running (the harness collects the ended ones only between tests).
inline bool nothing_of_the_run_left()
{
    return eventually([] {
        return std::ranges::all_of(ledproc::children(), [](pid_t p) {
            const auto st = ledproc::stat_of(p);
            return !st || st->ended();
        });
    });
}

// One led-sim run's place: a simulator directory of its own, which led-sim
// gets as TMPDIR for its private directory, and where a run started with
// traced() keeps the simulator's trace for the test to read.
struct scratch {
    led_test::sim_builder sim = led_test::make_sim();
    fs::path dir{sim.dir()};

    explicit scratch(const env_map &env = {})
    {
        // A sealed run of root's is a user of its own (seal.h), which must
        // reach the private directory made here and the test's files.
        if (geteuid() == 0)
            fs::permissions(dir,
                            fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec,
                            fs::perm_options::add);
        sim.set("TERM", "xterm-256color").unset("NO_COLOR");
        for (const auto &[k, v] : env)
            sim.set(k, v);
    }
    ~scratch()
    {
        // Sanitizer reports stay for the end-of-suite check.
        for (const auto &e : fs::directory_iterator(dir))
            if (!e.path().filename().string().starts_with("sanitizer."))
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

// led-sim's private directory in the run's TMPDIR, while it exists.
inline std::optional<fs::path> private_dir(const scratch &s, const fs::path &tmpdir = {})
{
    for (const auto &e : fs::directory_iterator(tmpdir.empty() ? s.dir : tmpdir))
        if (e.path().filename().string().starts_with("led-sim."))
            return e.path();
    return std::nullopt;
}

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

// The whole of a file as it stands; "" if it cannot be read.
inline std::string file_text(const fs::path &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string six(const std::string &word)
{
    std::string s;
    for (int i = 0; i < 6; ++i)
        s += " " + word;
    return s;
}

// The piped line of `g on`: every LED green, at the run's start.
inline const std::string green_line = "0.000" + six("#00e300") + six("0,8,0") + "\n";

// A stand-in for the tool (stand_in.cpp) that appends the given trace
// lines, "PID" in each replaced by its own pid, and then, with `then`, runs
// that binary with the same words.
inline fs::path raw_writer(const scratch &s, const std::vector<std::string> &lines,
                           const std::string &then = "")
{
    fs::path writer = s.dir / "raw-writer";
    fs::copy_file(LED_SIM_STAND_IN, writer, fs::copy_options::overwrite_existing);
    std::ofstream out(writer.string() + ".lines");
    for (const std::string &l : lines)
        out << l << "\n";
    if (!then.empty())
        out << "exec " << then << "\n";
    return writer;
}

// A program as PATH finds it, for a test that runs it by its path.
inline std::string system_program(const std::string &name)
{
    for (const char *dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"})
        if (std::string p = std::string(dir) + "/" + name; access(p.c_str(), X_OK) == 0)
            return p;
    return name;
}

// Stand-ins for the machine's I2C nodes: /dev/i2c-0 and /dev/i2c/0 in a
// /dev of the test's own (bubblewrap's; the machine's /dev is never
// touched) are two files of the run's directory, watched for every open.
// A run that reached for the bus opened one of them.
class stand_in_nodes {
  public:
    explicit stand_in_nodes(const scratch &s)
        : files_{s.dir / "stand-in-i2c-0", s.dir / "stand-in-i2c-slash-0"}
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const fs::path &f : files_) {
            std::ofstream(f).close();
            EXPECT_GE(inotify_add_watch(fd_, f.c_str(), IN_OPEN), 0) << strerror(errno);
        }
    }
    stand_in_nodes(const stand_in_nodes &) = delete;
    stand_in_nodes &operator=(const stand_in_nodes &) = delete;
    ~stand_in_nodes() { close(fd_); }

    // bubblewrap's words for the world, up to its "--".
    std::vector<std::string> world() const
    {
        return {"--dev-bind",
                "/",
                "/",
                "--dev",
                "/dev",
                "--bind",
                files_[0].string(),
                "/dev/i2c-0",
                "--bind",
                files_[1].string(),
                "/dev/i2c/0",
                "--die-with-parent",
                "--"};
    }
    // How often either of them has been opened so far.
    size_t opens()
    {
        char buf[4096];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                opens_ += (e->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        return opens_;
    }

  private:
    std::vector<fs::path> files_;
    int fd_ = -1;
    size_t opens_ = 0;
};

// unshare's words for a world with a pid namespace of its own (and, for a
// user other than root, the user namespace that needs), up to the program:
// a process in it can reach no process of the machine's.
inline std::vector<std::string> own_pids_world()
{
    std::vector<std::string> w{"--pid", "--fork", "--mount-proc", "--kill-child"};
    if (geteuid() != 0)
        w.insert(w.begin(), {"--user", "--map-current-user"});
    return w;
}

// A register as the trace writes it.
inline std::string hex(int reg)
{
    char text[8];
    (void)snprintf(text, sizeof text, "0x%02x", reg);
    return text;
}

inline int breathe_level(size_t step)
{
    return expected::effect_level(expected::effect::breathe, step);
}

inline double seconds(const step_line &l) { return std::stod(l.time); }

} // namespace led_sim_test

#endif
