// The messages between led-sim and the supervisor of its run
// (led-sim-supervise, supervisor.cpp),
// which may live in a sandbox of its own: one SOCK_SEQPACKET message each, a
// list of words. On the wire the words are separated by single spaces, and
// a space, a control byte, a byte above 0x7e or a '%' in a word is written
// as %XX, so that any word (a path, an argument) goes through whole. A
// message longer than one packet (64 kB) goes as several: every packet but
// the last begins with a line end, which the words never hold.
//
// Each end takes only what it can use: led-sim at most 64 kB a message
// (the supervisor cuts what it names to fit), the supervisor at most 32 MB
// (the run's argument vector and environment); a longer message, a packet
// cut short, a byte or an escape the wire never holds, is malformed, and
// the channel is then broken. led-sim also takes each message of the
// supervisor only where it can come (below: one "probed" after "probe",
// one "started" or "cannot" after "run", an "end" before the last one, a
// "gone" or an "about" of a pid it asked about, "stopping", "left" and
// "bye" after "stop", nothing after "bye"); another fails the run.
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
//                                its argument words (none: it has ended),
//                                the first 16, each cut to 256 bytes
//   idle                         with a COMMAND: it has ended and no
//                                process of the tool is left
//   bound N                      the sandbox's processes and threads
//                                have reached the run's bound N
//   stopping                     "stop" is under way: what ended before it
//                                came before this
//   left PID NAME                a process that could not be stopped, its
//                                name cut to 256 bytes
//   bye                          everything is stopped; it ends now
// Pids are the supervisor's, those the trace shows.
//
// led-sim starts the supervisor with the channel as descriptor
// supervisor_channel_fd and, sealed, the standard error of the run's
// processes as supervisor_stderr_fd (its own is bubblewrap's, which led-sim
// reads); its words are supervise_sealed, or supervise_unsealed and
// led-sim's pid. This header is all the two programs share.
#ifndef LED_SIM_CHANNEL_H
#define LED_SIM_CHANNEL_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace led_sim {

inline constexpr int supervisor_channel_fd = 3;
inline constexpr int supervisor_stderr_fd = 4;
inline constexpr const char *supervise_sealed = "--sealed";
inline constexpr const char *supervise_unsealed = "--unsealed";
// The run's bound on the sandbox's processes, for the supervisor alone.
inline constexpr const char *bound_variable = "LEDSIM_RUN_BOUND";

using message = std::vector<std::string>;

// What one end takes in one message (the encoded words).
inline constexpr size_t from_supervisor_max = 65536;
inline constexpr size_t from_led_sim_max = 32U << 20U;
// What the supervisor names of a process: its first words, each this long.
inline constexpr size_t named_words_max = 16;
inline constexpr size_t named_word_max = 256;

class channel {
  public:
    explicit channel(int fd = -1, size_t message_max = from_supervisor_max)
        : fd_(fd), message_max_(message_max)
    {
    }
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
        broken_ = false;
        overflowed_ = false;
        cannot_send_ = false;
        queue_.clear();
        queued_bytes_ = 0;
        partial_.clear();
    }
    // Sends one message; false if the other end is gone. A full socket
    // buffer waits, unless `wait` is false: the message is then queued and
    // goes out with the next send or flush(). A queue of more than 1 MB,
    // which an end that reads its messages never leaves, ends the channel
    // (overflowed() says so).
    bool send(const message &m, bool wait = true);
    bool flush(bool wait = true);
    bool has_queue() const { return !queue_.empty(); }
    // The next message if one has come; nullopt if none has, or once the
    // other end is gone and all it sent has been read (then gone() says
    // so; a send that fails first leaves that to read), or once it has
    // sent a malformed message (then broken() says so too).
    std::optional<message> receive();
    bool gone() const { return gone_; }
    bool broken() const { return broken_; }
    bool overflowed() const { return overflowed_; }
    // Closes it: the other end is gone for this one too.
    void close();

  private:
    void break_off()
    {
        broken_ = true;
        gone_ = true;
        partial_.clear();
    }

    int fd_;
    size_t message_max_;
    bool gone_ = false;
    bool broken_ = false;
    bool overflowed_ = false;
    bool cannot_send_ = false;
    std::vector<std::string> queue_; // packets, not yet sent
    size_t queued_bytes_ = 0;
    std::string partial_; // the packets of a message that has more to come
};

std::string encode(const message &m);
// nullopt for what encode() never makes.
std::optional<message> decode(const std::string &wire);

// A word of a message read as a decimal number (a pid, a status), 0 if it
// is none.
long number_of(const std::string &word);
// Whether `word` is a decimal number from `low` to `high`, and nothing else.
bool is_number(const std::string &word, long low, long high);

// A word from the other end as it may be shown on a terminal: every
// control byte written as \xNN, a backslash as \\.
std::string escaped(const std::string &word);

} // namespace led_sim

#endif
