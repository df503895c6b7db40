// The pseudo-terminal the terminal, script and view tests run led-sim on,
// and the readers of what a terminal shows of its output.
#ifndef LED_SIM_PTY_RUN_H
#define LED_SIM_PTY_RUN_H

#include "led_sim.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace led_sim_test {

// The terminal's size (0 by 0: one that does not say), environment, and
// with job_control the test plays an interactive shell: led-sim runs as a
// job, in a process group of its own in the terminal's foreground, whose
// parent is in the same session. Only such a job stops at Ctrl-Z (the
// group of a session leader is orphaned, and the kernel does not stop it).
struct pty_options {
    unsigned short cols = 0;
    unsigned short rows = 0;
    env_map env;
    bool job_control = false;
    const char *program = LED_SIM_BINARY; // or a shell that runs it
};

inline pid_t only_child_of(pid_t parent)
{
    const std::vector<pid_t> kids = ledproc::children(parent);
    return kids.empty() ? 0 : kids.front();
}

struct pty_run {
    pid_t pid = -1; // led-sim, or with job_control the shell
    pid_t job = -1; // led-sim
    int master = -1;
    std::string seen;

    pty_run(scratch &s, const std::vector<std::string> &args, const pty_options &o = {})
    {
        for (const auto &[k, v] : o.env)
            s.sim.set(k, v);
        winsize ws{o.rows, o.cols, 0, 0};
        if (!o.job_control) {
            pid = forkpty(&master, nullptr, nullptr, o.cols ? &ws : nullptr);
            if (pid == 0) {
                s.sim.exec_program(o.program, args);
            }
            job = pid;
            EXPECT_GT(pid, 0);
            return;
        }
        int slave = -1;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, o.cols ? &ws : nullptr), 0);
        pid = fork();
        if (pid == 0) {
            close(master);
            if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
                _exit(126);
            const pid_t child = fork();
            if (child == 0) {
                setpgid(0, 0);
                while (tcgetpgrp(slave) != getpid()) // the shell hands over the terminal
                    usleep(1000);
                for (int fd = 0; fd < 3; ++fd)
                    dup2(slave, fd);
                close(slave);
                s.sim.exec_program(LED_SIM_BINARY, args);
            }
            setpgid(child, child);
            tcsetpgrp(slave, child);
            int st = 0;
            waitpid(child, &st, 0); // not WUNTRACED: a stopped job is not an ended one
            _exit(shell_status(st));
        }
        close(slave);
        EXPECT_TRUE(eventually([&] { return (job = only_child_of(pid)) > 0; }));
    }
    // Reads what is there; false at the end of the output.
    bool read_some(int timeout_ms = 50)
    {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return true;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return false;
        seen.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool read_until(const std::string &text)
    {
        return eventually([&] { return !read_some() || seen.find(text) != std::string::npos; }) &&
               seen.find(text) != std::string::npos;
    }
    int finish()
    {
        eventually([&] { return !read_some(); });
        int st = 0;
        waitpid(pid, &st, 0);
        return shell_status(st);
    }
    bool echo_on() const
    {
        termios t{};
        return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
    }
    ~pty_run() { close(master); }
};

inline const std::string hide_cursor = "\x1b[?25l";
inline const std::string restore_terminal = "\x1b[0m\x1b[?25h";

// The lines a terminal shows of `out`, escape sequences left out.
inline std::vector<std::string> visible_lines(const std::string &out)
{
    std::vector<std::string> lines{""};
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b') { // ESC [ parameters final byte
            if (i + 1 < out.size() && out[i + 1] == '[')
                for (i += 2; i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7e); ++i) {
                }
            continue;
        }
        if (out[i] == '\n' || out[i] == '\r')
            lines.emplace_back();
        else
            lines.back() += out[i];
    }
    return lines;
}

// Every redraw moves the cursor up by exactly the lines the frame before
// it took: frames are drawn over each other, never piled up. Returns the
// first mismatch, or "".
inline std::string frames_in_place(const std::string &out)
{
    const std::regex up("\x1b\\[([0-9]+)A");
    size_t from = out.find(hide_cursor);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), up); it != std::sregex_iterator();
         ++it) {
        const auto at = static_cast<size_t>(it->position());
        const auto lines =
            static_cast<size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(from),
                                           out.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        if (from == std::string::npos || lines != std::stoul((*it)[1]))
            return "cursor up " + (*it)[1].str() + " after " + std::to_string(lines) +
                   " lines, at byte " + std::to_string(at);
        from = at;
    }
    return "";
}

inline size_t widest(const std::string &out)
{
    size_t w = 0;
    for (const std::string &l : visible_lines(out))
        w = std::max(w, l.size());
    return w;
}

// The header's words, as the window's rows, cut to its width: what a
// header line that draws the COMMAND reads like.
inline std::vector<std::string> header_lines(const std::string &seen, const std::string &start)
{
    std::vector<std::string> out;
    for (const std::string &l : visible_lines(seen))
        if (l.starts_with(start))
            out.push_back(l);
    return out;
}

} // namespace led_sim_test

#endif
