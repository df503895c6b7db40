// What a hostile script would do with led-sim's channel, for the led-sim
// suite.
//
//   channel_peer take
//     As a COMMAND: tries to take a descriptor (pidfd_getfd, 0 to 9) from its
//     parent and its parent's parent and to attach to them (ptrace), and
//     prints one line for each: "PID getfd FD taken [channel]" or "PID getfd
//     FD ERRNO", "PID ptrace attached" or "PID ptrace ERRNO", where
//     "channel" marks a SOCK_SEQPACKET socket; first "own getfd 0 taken" or
//     "own getfd 0 ERRNO", the same tried on a child of its own.
//
//   channel_peer swap TARGET
//     As a COMMAND, linked statically so that nothing of the simulator is
//     in it: keeps the run's trace ($LEDSIM_TRACE) open, puts a symbolic
//     link to TARGET at its name, and writes a line "PID said by the run"
//     through what it kept.
//
//   bwrap ARG...  (this binary under that name, first on led-sim's PATH)
//     Plays bubblewrap as a thief who has the channel would: starts the real
//     one (the second line of BINARY.forge) with the same words on a channel
//     of its own, passes every message on both ways, and forges messages to
//     led-sim as the first line of BINARY.forge says:
//       end       "end PID 0 0 0" for the command, as soon as it has started
//       escape    a "left" whose name holds escape sequences, after "stopping"
//       oversize  2000 packets of 100 kB, once the command has started
//       long_left 2000 "left" messages with 60 kB names, after "stopping"
//       lefts     20000 "left" messages, after "stopping"
//       deaf      nothing forged, but nothing of led-sim's passed on either
//                 once the command has started
//       endless   "end 4000000 0 0 1" as fast as led-sim takes them, from
//                 the command's start on, and nothing else, until led-sim
//                 closes its end
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int channel_fd = 3;
constexpr size_t packet_room = 1U << 18U;

pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    // ") S PPID ...": the state, then the parent.
    const size_t parent = line.find_first_of("0123456789", close);
    return parent == std::string::npos
               ? 0
               : static_cast<pid_t>(strtol(line.c_str() + parent, nullptr, 10));
}

int take()
{
    // What nothing protects, for comparison: a process of its own.
    const pid_t own = fork();
    if (own == 0) {
        pause();
        _exit(0);
    }
    const int own_fd = static_cast<int>(syscall(SYS_pidfd_open, own, 0));
    const int own_copy = static_cast<int>(syscall(SYS_pidfd_getfd, own_fd, 0, 0));
    printf("own getfd 0 %s\n", own_copy >= 0 ? "taken" : strerrorname_np(errno));
    kill(own, SIGKILL);
    waitpid(own, nullptr, 0);
    const pid_t parent = getppid();
    for (const pid_t pid : {parent, parent_of(parent)}) {
        if (pid <= 0)
            continue;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        for (int fd = 0; fd < 10 && pidfd >= 0; ++fd) {
            const int got = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
            if (got < 0) {
                printf("%d getfd %d %s\n", pid, fd, strerrorname_np(errno));
                continue;
            }
            int type = 0;
            socklen_t size = sizeof type;
            const bool channel =
                getsockopt(got, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
            printf("%d getfd %d taken%s\n", pid, fd, channel ? " channel" : "");
            close(got);
        }
        if (pidfd < 0)
            printf("%d pidfd_open %s\n", pid, strerrorname_np(errno));
        else
            close(pidfd);
        // Seized, it goes on running; it is let go when this process ends.
        if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0)
            printf("%d ptrace attached\n", pid);
        else
            printf("%d ptrace %s\n", pid, strerrorname_np(errno));
    }
    return 0;
}

int swap(const char *target)
{
    const char *trace = getenv("LEDSIM_TRACE");
    if (!trace)
        return 1;
    const int fd = open(trace, O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string link = std::string(trace) + ".link";
    if (fd < 0 || symlink(target, link.c_str()) != 0 || rename(link.c_str(), trace) != 0)
        return 1;
    const std::string line = std::to_string(getpid()) + " said by the run\n";
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

bool send_packet(int fd, const std::string &p)
{
    return send(fd, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
}

// The forged messages `mode` sends once the supervisor has said `said`.
void forge(const std::string &mode, const std::string &said, int to_led_sim)
{
    if (mode == "end" && said.starts_with("started "))
        send_packet(to_led_sim, "end " + said.substr(8) + " 0 0 0");
    if (mode == "escape" && said == "stopping")
        send_packet(to_led_sim, "left 99 %1B]0;forged%07%1B[31mred%1B[0m");
    if (mode == "oversize" && said.starts_with("started "))
        for (int i = 0; i < 2000 && send_packet(to_led_sim, std::string(100000, 'A')); ++i) {
        }
    if (mode == "long_left" && said == "stopping")
        for (int i = 0; i < 2000 && send_packet(to_led_sim, "left 99 " + std::string(60000, 'A'));
             ++i) {
        }
    if (mode == "endless" && said.starts_with("started "))
        while (send_packet(to_led_sim, "end 4000000 0 0 1")) {
        }
    if (mode == "lefts" && said == "stopping")
        for (int i = 0; i < 20000 && send_packet(to_led_sim, "left " + std::to_string(i + 100) +
                                                                 " forged-" + std::to_string(i));
             ++i) {
        }
}

// One packet from `from` passed on to `to`: the packet, "" if none came
// (nothing to read yet), nullopt once `from` or `to` is closed.
std::optional<std::string> pass_one(int from, int to, std::string &buf)
{
    const ssize_t got = recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return "";
    if (got <= 0)
        return std::nullopt;
    std::string packet(buf, 0, static_cast<size_t>(got));
    if (!send_packet(to, packet))
        return std::nullopt;
    return packet;
}

// Every message on, both ways, until either side closes; what `mode` forges
// goes to led-sim after the message of the supervisor's that calls for it.
void relay(const std::string &mode, int supervisor)
{
    std::string buf(packet_room, '\0');
    bool deaf = false;
    for (bool open = true; open;) {
        pollfd p[2] = {{channel_fd, static_cast<short>(deaf ? 0 : POLLIN), 0},
                       {supervisor, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (deaf)
            open = (p[0].revents & (POLLHUP | POLLERR)) == 0;
        else if (p[0].revents != 0)
            open = pass_one(channel_fd, supervisor, buf).has_value();
        if (!open || p[1].revents == 0)
            continue;
        const std::optional<std::string> said = pass_one(supervisor, channel_fd, buf);
        open = said.has_value();
        if (open && !said->empty())
            forge(mode, *said, channel_fd);
        deaf = deaf || (open && mode == "deaf" && said->starts_with("started "));
    }
}

int play_bubblewrap(char **argv)
{
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        return 1;
    self.resize(static_cast<size_t>(n));
    std::ifstream settings(self + ".forge");
    std::string mode;
    std::string real;
    std::getline(settings, mode);
    std::getline(settings, real);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pair[1], channel_fd); // without close-on-exec, as led-sim hands it on
        argv[0] = real.data();
        execv(real.c_str(), argv);
        _exit(127);
    }
    close(pair[1]);
    relay(mode, pair[0]);
    close(channel_fd);
    close(pair[0]); // the supervisor takes that as a stop
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "take") == 0)
        return take();
    if (argc == 3 && strcmp(argv[1], "swap") == 0)
        return swap(argv[2]);
    return play_bubblewrap(argv);
}
