// The run's private directory under TMPDIR: the simulator's trace, the
// probe's trace, a fresh chip (every register 0), the FIFO where the
// simulator reports a trace line it could not write (LEDSIM_REPORT) and,
// for a COMMAND, a bin directory with `led` in it. Every path in it is
// absolute, so a process of the run that changes directory (the tool's
// effects go to "/") still finds it.
//
// The run's processes can write in it, and may put anything under these
// names; led-sim, outside the sandbox, never opens one of them once the run
// has started. It reads the traces through descriptors of the files it made
// (fd_path(), the same file whatever is at its name now) and the FIFO through the
// one it opened, and removes the directory only after the run.
#ifndef LED_SIM_RUN_DIR_H
#define LED_SIM_RUN_DIR_H

#include "chip_model.h"

#include <string>

namespace led_sim {

struct run_dir {
    std::string base; // TMPDIR, or /tmp: where the directory is made
    std::string dir;
    std::string trace;       // the run's trace, which led-sim reads as it grows
    std::string probe_trace; // the trace of the run that proves the simulator
    std::string chip_file;
    std::string report;  // a FIFO led-sim holds open
    std::string bin;     // COMMAND form: holds the `led` link
    std::string preload; // the simulator library as LD_PRELOAD names it
    chip initial{};      // what the chip file held as the run started
    int report_fd = -1;  // the FIFO, open to read (and to write: it never ends)
    int trace_fd = -1;   // the trace and the probe's, as made
    int probe_fd = -1;

    // Makes the directory; a message naming TMPDIR (and nothing left
    // behind) if it cannot.
    std::string make(const std::string &tool, const std::string &library, bool command);
    // What the simulator has reported since the last call: a trace line
    // that could not be written, as a message; "" if none.
    std::string trace_failure() const;
    void remove();
};

// A name for the file open at `fd` that no other process can change:
// opening it opens that file, wherever it has gone.
std::string fd_path(int fd);

// `path` made absolute: its real path, or the current directory before it.
std::string absolute(const std::string &path);

} // namespace led_sim

#endif
