// The one process runner: starts a program with its words, environment,
// descriptors and limits, optionally from a stand-in interactive shell on a
// pseudo-terminal, and collects what it printed and how it ended, within
// bounds. The tests' harness, the VM's init and the boot test's checker
// (static programs without GoogleTest) and led-sim start their processes
// here.
//
//   ledproc::command c;
//   c.argv = {"/bin/echo", "hi"};
//   const ledproc::outcome o = ledproc::run(c, {.silence_s = 5, .end_s = 5});
//   // o.status == 0, o.out == "hi\n", o.complete && o.in_time
#ifndef LED_SPAWN_H
#define LED_SPAWN_H

#include "clock.h"
#include "proc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
    // The soft descriptor limit raised to the hard one, kept unless a limit
    // below is given; room for `copies` placed high.
    bool raise_fd_limit = false;
    // Descriptors placed next, each {fd, the descriptor it is a copy of}.
    std::vector<std::pair<int, int>> copies;
    // With `terminal`, the program runs as the child of a stand-in
    // interactive shell that leads a new session whose controlling terminal
    // is a fresh pseudo-terminal, on standard input. The shell waits for
    // it, then for `terminal_hold` (it keeps the terminal open meanwhile),
    // and ends with its status.
    bool terminal = false;
    std::function<void()> terminal_hold;
    std::optional<rlim_t> fd_limit;        // hard and soft descriptor limit
    std::optional<rlim_t> soft_fd_limit;   // a soft one below the hard
    std::optional<rlim_t> file_size_limit; // with SIGXFSZ ignored
    std::vector<int> closed;               // descriptors closed last
    bool unblock_signals = false;          // an empty signal mask
    // The last step before exec, in the child (credentials, say); false
    // ends it with exit_cannot_set_up.
    std::function<bool()> set_up;
    // With a name, a child that cannot run the program says so on standard
    // error: "WHO: can't run PROGRAM: REASON".
    const char *who = nullptr;
};

// A started program: its pid (-1 if it could not be started; errno says
// why) and the read ends of its output pipes (-1 where there is none).
struct child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// How long finish() waits: for the output to close, giving up once nothing
// has arrived for `silence_s`; then for the program to end, `end_s` more.
// With `total_s`, no wait goes past that long after finish() was called.
inline constexpr double default_patience_s = 10;
struct patience {
    double silence_s = default_patience_s;
    double end_s = default_patience_s;
    double total_s = 0;
};

struct outcome {
    int status = -1; // as the shell reports it; 128 + 9 once it was killed
    std::string out;
    std::string err;
    bool complete = false; // both streams reached their end
    bool in_time = false;  // it ended by itself within the bounds
    double ended_at = 0;   // ledclock::now() once it was collected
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

inline std::vector<char *> pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> p;
    p.reserve(strings.size() + 1);
    for (const std::string &s : strings)
        p.push_back(const_cast<char *>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

// In the child: leads a session of its own on a fresh pseudo-terminal and
// forks; returns in the new child, which goes on to the program, while
// this one plays the shell until it ends.
inline void act_as_interactive_shell(const command &c)
{
    if (setsid() < 0)
        _exit(exit_cannot_set_up);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        _exit(exit_cannot_set_up);
    const int slave = open(ptsname(master), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
        _exit(exit_cannot_set_up);
    dup2(slave, 0);
    close(slave);
    const pid_t program = fork();
    if (program == 0) {
        close(master);
        return;
    }
    int st = 0;
    if (program < 0 || waitpid(program, &st, 0) < 0)
        _exit(exit_cannot_set_up);
    if (c.terminal_hold)
        c.terminal_hold();
    _exit(shell_status(st));
}

inline void set_limits(const command &c)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (c.fd_limit)
        files = {*c.fd_limit, *c.fd_limit};
    if (c.soft_fd_limit)
        files.rlim_cur = *c.soft_fd_limit;
    if (c.fd_limit || c.soft_fd_limit)
        setrlimit(RLIMIT_NOFILE, &files);
    if (c.file_size_limit) {
        (void)signal(SIGXFSZ, SIG_IGN);
        const rlimit size{*c.file_size_limit, *c.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &size);
    }
}

// Reads both descriptors until every writer has closed them, or nothing
// has arrived for `silence_s`, or `deadline` has passed; closes them. True
// if both reached their end.
inline bool read_to_end(int out_fd, int err_fd, std::string &out, std::string &err,
                        double silence_s, double deadline)
{
    constexpr double ms_per_s = 1000;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
    while (open_count > 0) {
        const double wait_s = std::min(silence_s, deadline - ledclock::now());
        if (wait_s <= 0 || poll(fds, 2, static_cast<int>(wait_s * ms_per_s) + 1) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[PIPE_BUF];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    return open_count == 0;
}

// Collects the child `pid` once it has ended, waiting until `deadline` at
// the most; its wait status, or nullopt if it is still running.
inline std::optional<int> collect_by(pid_t pid, double deadline)
{
    std::optional<int> status;
    ledclock::eventually(
        [&] {
            int st = 0;
            const pid_t got = waitpid(pid, &st, WNOHANG);
            if (got == pid)
                status = st;
            return got != 0;
        },
        deadline - ledclock::now());
    return status;
}

} // namespace detail

// In a child: becomes the program of `c`, with its output on `out_fd` and
// `err_fd` where they are pipes (-1 otherwise). Ends the child with
// exit_cannot_run if the program cannot run.
[[noreturn]] inline void become(const command &c, int out_fd = -1, int err_fd = -1)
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
    if (c.raise_fd_limit || !c.copies.empty()) {
        rlimit room{};
        getrlimit(RLIMIT_NOFILE, &room);
        room.rlim_cur = room.rlim_max;
        setrlimit(RLIMIT_NOFILE, &room);
    }
    for (const auto &[fd, of] : c.copies)
        dup2(of, fd);
    if (c.terminal)
        detail::act_as_interactive_shell(c);
    detail::set_limits(c);
    for (int fd : c.closed)
        close(fd);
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

// Starts the program of `c` in a child of this process.
inline child start(const command &c)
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
        become(c, out[1], err[1]);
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

// Reads the child's output to its end and collects it, within `p`; a child
// that has not ended in time is killed (it is this process's own until it
// is collected here, so its pid names no other process).
inline outcome finish(child &ch, const patience &p)
{
    outcome o;
    const double started = ledclock::now();
    const double deadline = p.total_s > 0 ? started + p.total_s : ledclock::never;
    o.complete = detail::read_to_end(ch.out, ch.err, o.out, o.err, p.silence_s, deadline);
    ch.out = ch.err = -1;
    if (ch.pid <= 0)
        return o;
    std::optional<int> st =
        detail::collect_by(ch.pid, std::min(deadline, ledclock::now() + p.end_s));
    o.in_time = st.has_value();
    if (!st) {
        kill(ch.pid, SIGKILL);
        int killed = 0;
        waitpid(ch.pid, &killed, 0);
        st = killed;
    }
    ch.pid = -1;
    o.status = shell_status(*st);
    o.ended_at = ledclock::now();
    return o;
}

inline outcome run(const command &c, const patience &p)
{
    child ch = start(c);
    if (ch.pid < 0)
        return {};
    return finish(ch, p);
}

} // namespace ledproc

#endif
