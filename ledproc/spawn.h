// The one process starter: runs a program with its words, environment and
// descriptors in a child of this process. led-sim starts its processes
// here; the tests' harness and the guests' programs through test_spawn.h,
// which adds what only a test asks for (limits, a stand-in terminal, output
// collected within bounds).
//
//   ledproc::command c;
//   c.argv = {"/bin/echo", "hi"};
//   c.streams = ledproc::output::inherited;
//   const ledproc::child ch = ledproc::start(c); // ch.pid, or -1 and errno
#ifndef LED_SPAWN_H
#define LED_SPAWN_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ledproc {

// The status of a child that cannot run its program, as the shell's for a
// command it cannot find; and of one that cannot make the setting the
// command asks for before it (a terminal, credentials), as the shell's for
// a command it cannot execute.
inline constexpr int exit_cannot_run = 127;
inline constexpr int exit_cannot_set_up = 126;

// Where the program's standard output and error go.
enum class output {
    apart,     // each on a pipe of its own, collected apart
    together,  // both on one pipe, collected as `out`
    inherited, // where this process has them
    quiet,     // output on /dev/null, error where this process has it
};

struct command {
    std::vector<std::string> argv; // argv[0] is the name it runs under
    std::string program;           // the binary; argv[0] if empty
    bool search = false;           // the program is looked up on PATH
    // Its whole environment, NAME=VALUE each; this process's own if none.
    std::optional<std::vector<std::string>> env;
    output streams = output::apart;
    bool null_input = false;   // /dev/null on standard input
    bool close_others = false; // every descriptor above 2 closed first
    // Descriptors placed next, each {fd, the descriptor it is a copy of},
    // with the soft descriptor limit raised to the hard one for room.
    std::vector<std::pair<int, int>> copies;
    bool unblock_signals = false; // an empty signal mask
    // The last step before exec, in the child (credentials, say); false
    // ends it with exit_cannot_set_up.
    std::function<bool()> set_up;
    // With a name, a child that cannot run the program says so on standard
    // error: "WHO: can't run PROGRAM: REASON".
    const char *who = nullptr;
};

// `env` (NAME=VALUE each) with each entry of `set` in place of the entry
// of the same name, or added.
inline std::vector<std::string> with_set(std::vector<std::string> env,
                                         const std::vector<std::string> &set)
{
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

// A started program: its pid (-1 if it could not be started; errno says
// why) and the read ends of its output pipes (-1 where there is none).
struct child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

namespace detail {

// Puts `fd` on `target` for exec: a copy (without close-on-exec), or the
// descriptor itself, kept open across exec.
inline void place(int fd, int target)
{
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

// The soft descriptor limit raised to the hard one.
inline void raise_fd_limit()
{
    rlimit room{};
    getrlimit(RLIMIT_NOFILE, &room);
    room.rlim_cur = room.rlim_max;
    setrlimit(RLIMIT_NOFILE, &room);
}

inline std::vector<char *> pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> p;
    p.reserve(strings.size() + 1);
    for (const std::string &s : strings)
        p.push_back(const_cast<char *>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

} // namespace detail

// In a child: becomes the program of `c`, with its output on `out_fd` and
// `err_fd` where they are pipes (-1 otherwise). Ends the child with
// exit_cannot_run if the program cannot run. `more`, if given, runs in the child after the
// descriptors are placed and before `set_up`.
[[noreturn]] inline void become(const command &c, int out_fd = -1, int err_fd = -1,
                                const std::function<void()> &more = {})
{
    if (c.unblock_signals) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (c.null_input)
        if (const int null = open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0)
            detail::place(null, STDIN_FILENO);
    switch (c.streams) {
    case output::apart:
        detail::place(out_fd, STDOUT_FILENO);
        detail::place(err_fd, STDERR_FILENO);
        break;
    case output::together:
        detail::place(out_fd, STDOUT_FILENO);
        detail::place(out_fd, STDERR_FILENO);
        break;
    case output::quiet:
        if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0)
            detail::place(null, STDOUT_FILENO);
        break;
    case output::inherited:
        break;
    }
    if (c.close_others)
        close_range(STDERR_FILENO + 1, ~0U, 0);
    if (!c.copies.empty())
        detail::raise_fd_limit();
    for (const auto &[fd, of] : c.copies)
        dup2(of, fd);
    if (more)
        more();
    if (c.set_up && !c.set_up())
        _exit(exit_cannot_set_up);

    const std::string &program = c.program.empty() ? c.argv.at(0) : c.program;
    const std::vector<char *> argv = detail::pointers(c.argv);
    if (c.env) {
        std::vector<char *> envp = detail::pointers(*c.env);
        if (c.search) {
            // execvpe looks up the caller's PATH, not the one it is given.
            environ = envp.data();
            execvp(program.c_str(), argv.data());
        } else {
            execve(program.c_str(), argv.data(), envp.data());
        }
    } else if (c.search) {
        execvp(program.c_str(), argv.data());
    } else {
        execv(program.c_str(), argv.data());
    }
    if (c.who)
        dprintf(STDERR_FILENO, "%s: can't run %s: %s\n", c.who, program.c_str(), strerror(errno));
    _exit(exit_cannot_run);
}

// Starts the program of `c` in a child of this process (`more` as for
// become()).
inline child start(const command &c, const std::function<void()> &more = {})
{
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const bool piped = c.streams == output::apart || c.streams == output::together;
    if ((piped && pipe2(out, O_CLOEXEC) < 0) ||
        (c.streams == output::apart && pipe2(err, O_CLOEXEC) < 0)) {
        const int saved = errno;
        for (int fd : {out[0], out[1]})
            if (fd >= 0)
                close(fd);
        errno = saved;
        return {};
    }
    // Nothing buffered may be written twice, by both processes. If the
    // flush fails the output is gone anyway; exec drops the child's copy.
    (void)fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        become(c, out[1], err[1], more);
    const int saved = errno;
    for (int fd : {out[1], err[1]})
        if (fd >= 0)
            close(fd);
    if (pid < 0) {
        for (int fd : {out[0], err[0]})
            if (fd >= 0)
                close(fd);
        errno = saved;
        return {};
    }
    return {pid, out[0], err[0]};
}

} // namespace ledproc

#endif
