// What only a test asks of the process starter (spawn.h): descriptor and
// file size limits, descriptors closed, a stand-in interactive shell on a
// pseudo-terminal, and the program's output and end collected within
// bounds. The tests' harness, the VM's init and the boot test's checker
// (static programs without GoogleTest) start their processes here; led-sim
// does not link it.
//
//   ledproc::command c;
//   c.argv = {"/bin/echo", "hi"};
//   const ledproc::outcome o = ledproc::run(c, {.silence_s = 5, .end_s = 5});
//   // o.status == 0, o.out == "hi\n", o.complete && o.in_time
#ifndef LED_TEST_SPAWN_H
#define LED_TEST_SPAWN_H

#include "clock.h"
#include "proc.h"
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ledproc {

struct test_command : command {
    // The soft descriptor limit raised to the hard one, kept unless a limit
    // below is given.
    bool raise_fd_limit = false;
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

// In the child: leads a session of its own on a fresh pseudo-terminal and
// forks; returns in the new child, which goes on to the program, while
// this one plays the shell until it ends.
inline void act_as_interactive_shell(const test_command &c)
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

inline void set_limits(const test_command &c)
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

// In the child, after the descriptors of `c` are placed.
inline void prepare(const test_command &c)
{
    if (c.raise_fd_limit)
        raise_fd_limit();
    if (c.terminal)
        act_as_interactive_shell(c);
    set_limits(c);
    for (int fd : c.closed)
        close(fd);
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

[[noreturn]] inline void become(const test_command &c, int out_fd = -1, int err_fd = -1)
{
    become(static_cast<const command &>(c), out_fd, err_fd, [&c] { detail::prepare(c); });
}

inline child start(const test_command &c)
{
    return start(static_cast<const command &>(c), [&c] { detail::prepare(c); });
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
