// The messages between led-sim and the supervisor of its run (supervisor.h),
// which may live in a sandbox of its own: one SOCK_SEQPACKET message each, a
// list of words. On the wire the words are separated by single spaces, and
// a space, a control byte, a byte above 0x7e or a '%' in a word is written
// as %XX, so that any word (a path, an argument) goes through whole.
//
// led-sim to the supervisor:
//   env NAME=VALUE               for every process the supervisor starts
//   probe TRACE PROGRAM          run PROGRAM alone, its output on /dev/null,
//                                its trace in TRACE and no chip
//   run EXE SEARCH PROGRAM ARG...  the run's command, ARG... its whole
//                                argument vector; EXE is the tool's
//                                binary ("-" with COLOUR STATE), SEARCH 1
//                                to find PROGRAM on PATH
//   watch PID                    say "gone PID" once PID has ended
//   about PID                    say what PID runs
//   stop                         stop every process of the run, then end
// The supervisor to led-sim:
//   hello                        it runs, in the sandbox if there is one
//   probed PID STATUS            the probe's pid and shell status (-1: it
//                                did not end in time and was killed)
//   started PID | cannot ERRNO   the command's pid, or why it has none
//   end PID WSTATUS SENT MORE    a child reaped; SENT 1 if the supervisor
//                                had signalled it, MORE 0 once it was the
//                                last process of the run
//   gone PID                     a watched process has ended (and, if it
//                                was a child, "end" came first)
//   about PID CHILD WORD...      whether PID is the supervisor's child, and
//                                its argument words (none: it has ended)
//   idle                         with a COMMAND: it has ended and no
//                                process of the tool is left
//   stopping                     "stop" is under way: what ended before it
//                                came before this
//   left PID NAME                a process that could not be stopped
//   bye                          everything is stopped; it ends now
// Pids are the supervisor's, those the trace shows.
#ifndef LED_SIM_CHANNEL_H
#define LED_SIM_CHANNEL_H

#include <optional>
#include <string>
#include <vector>

namespace led_sim {

using message = std::vector<std::string>;

class channel {
  public:
    explicit channel(int fd = -1) : fd_(fd) {}
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;
    ~channel() { close(); }

    int fd() const { return fd_; }
    // Takes `fd` in place of the channel it had.
    void adopt(int fd)
    {
        close();
        fd_ = fd;
        gone_ = false;
        cannot_send_ = false;
        queue_.clear();
    }
    // Sends one message; false if the other end is gone. A full socket
    // buffer waits, unless `wait` is false: the message is then queued and
    // goes out with the next send or flush().
    bool send(const message &m, bool wait = true);
    bool flush(bool wait = true);
    bool has_queue() const { return !queue_.empty(); }
    // The next message if one has come; nullopt if none has, or once the
    // other end is gone and all it sent has been read (then gone() says
    // so; a send that fails first leaves that to read).
    std::optional<message> receive();
    bool gone() const { return gone_; }
    void close();

  private:
    int fd_;
    bool gone_ = false;
    bool cannot_send_ = false;
    std::vector<std::string> queue_; // encoded, not yet sent
};

std::string encode(const message &m);
message decode(const std::string &wire);

// A word of a message read as a decimal number (a pid, a status), 0 if it
// is none.
long number_of(const std::string &word);

} // namespace led_sim

#endif
