// The files led-sim is pointed at, --svg and --trace: it never destroys one.
// Each is looked at and opened before anything runs, and refused then with
// a message if it cannot be written as below; a symbolic link is followed
// to the name it points at, which gets the rules of what it is:
//
//   target                   --svg                        --trace
//   a new name               made beside, then renamed    made now (removed again if
//                            in when the run succeeded    the run never starts)
//   a regular file           the same, the new file with  written in place: emptied
//                            its mode and owner; written  once the tool has started
//                            in place instead where a
//                            rename would lose them (hard
//                            links, an owner led-sim
//                            cannot give, a directory it
//                            cannot write)
//   /dev/null, a FIFO, a     written as a stream, never   the same, as the trace
//   pipe                     waiting in the run (a FIFO   grows
//                            nobody reads is refused)
//   a terminal, any other    refused
//   device, a socket, a
//   directory, led-sim's own
//   standard streams, the
//   tool, the library, led-sim
//
// A stream that takes nothing for 3 s when the run has ended, or a second
// signal, leaves it cut short, and says so.
//
// The picture's spool (svg.h) is made beside the new file where there is
// one (a new name, a file replaced); for a file written in place or a
// stream, in the run's private directory.
#ifndef LED_SIM_TARGETS_H
#define LED_SIM_TARGETS_H

#include "svg.h"

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace led_sim {

class target_file {
  public:
    target_file() = default;
    target_file(const target_file &) = delete;
    target_file &operator=(const target_file &) = delete;
    ~target_file() { discard(); }

    // Opens `given` for the picture (`picture`) or the trace, before the
    // run; a message if it is refused. `run_files` are the binaries of the
    // run, never a target.
    std::string open(const std::string &given, bool picture,
                     const std::vector<std::string> &run_files);
    bool is_open() const { return fd_ >= 0; }
    bool same_file(const target_file &other) const;
    bool is_stream() const { return kind_ == kind::stream; }
    int fd() const { return fd_; }

    // Where the picture's spool goes: beside the new file, or "" where
    // there is none.
    std::string spool_dir() const;

    // The trace: the run has started. A regular file is emptied now.
    std::string begin();
    // The trace: copies `source` (the private trace) from where the last
    // copy ended up to `upto` bytes, as far as a stream takes it without
    // waiting, or with `to_the_end` all of it; a message if it cannot.
    std::string copy(const std::string &source, off_t upto, bool to_the_end);
    // Bytes copied so far.
    off_t copied() const { return copied_; }
    // Whether a copy waits for a stream to take more.
    bool copy_waits(off_t upto) const { return kind_ == kind::stream && copied_ < upto; }
    // The picture: writes what `text` makes whole and puts it in place,
    // waiting for a stream as the header says; a message if it cannot (a
    // file it would have replaced is then as it was, unless it was written
    // in place).
    std::string commit(const std::function<bool(const piece_sink &)> &text);
    // The run never started, or failed: a name made for it goes again.
    void discard();
    const std::string &name() const { return given_; }

  private:
    enum class kind { new_name, replaced, in_place, stream };
    std::string fail(const std::string &what) const;
    std::string open_new(bool picture);
    std::string refusal(const std::vector<std::string> &run_files) const;
    void replace_by_rename();
    ssize_t write_some(const char *data, size_t size, std::string &failure);
    std::string write_in_place(const std::function<bool(const piece_sink &)> &text);
    std::string write_all(const std::function<bool(const piece_sink &)> &text);
    bool wait_for_reader(double &last_progress, int signals_before) const;

    std::string given_;
    std::string path_; // the links followed
    std::string temp_; // the new file beside it, for new_name and replaced
    kind kind_ = kind::in_place;
    bool made_ = false; // a trace file made for this run
    int fd_ = -1;
    struct stat st_ {};
    int source_fd_ = -1; // the private trace, read again for the copy
    off_t copied_ = 0;
};

// Writes `size` bytes to a stream target whose reader may be gone: EPIPE,
// never SIGPIPE, which led-sim keeps for its own output.
ssize_t write_quietly(int fd, const char *data, size_t size);

} // namespace led_sim

#endif
