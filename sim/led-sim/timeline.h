// The timeline of a run: the simulator's trace events turned into steps,
// the states of the chip as the board showed them.
//
// Each time the tool pauses, the LEDs hold what it has written so far: that
// is one step (for the tool's effects, one group of six writes to one
// colour). A process that ends without pausing (a steady command) leaves a
// step too, once every process with writes not yet shown has ended.
#ifndef LED_SIM_TIMELINE_H
#define LED_SIM_TIMELINE_H

#include "chip_model.h"
#include "trace.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace led_sim {

// How a run counts its seconds: on the tool's own clock, the sum of the
// pauses it has asked for (so the times do not depend on --speed), or in
// simulated seconds, the real time since the run started times --speed.
class run_clock {
  public:
    static run_clock of_pauses();
    static run_clock of_real_time(double speed);
    double now() const;
    // The run starts now: real time counts from here.
    void start();
    void paused(double seconds);
    // The run is over: real time no longer counts (pauses still do).
    void stop();

  private:
    bool of_pauses_ = true;
    double speed_ = 1;
    double started_ = 0;
    double paused_ = 0;
    std::optional<double> stopped_;
};

struct step {
    double time;
    chip regs;
    pid_t writer; // the process that wrote last before it; 0: none yet
};

class timeline {
  public:
    // A step is kept only until it is taken.
    timeline(const chip &start, const run_clock &clock);

    // One trace line: "PID write 0xRR 0xVV ok" changes the chip, "PID pause
    // USEC" is a step; every other line, or one that does not parse, is
    // passed over.
    void take(const ledtrace::trace_event &e);
    // The processes that have written since the step before and were not
    // yet handed out here: each is handed out once until a step shows it.
    std::vector<pid_t> take_fresh_writers();
    // `pid` ended before the trace is next read, so all its writes are in
    // once it is: if it has writes no step shows yet, they are complete.
    void ended(pid_t pid);
    // Once every process with writes not shown yet is complete (and there
    // is one), they make a step. Each call costs the same however many
    // processes wait.
    void settle();
    // The state the run left: a step of whatever no step shows yet.
    void settle_all();
    // The writes of `pid` (which failed) are shown by no step of their own.
    void no_step_for(pid_t pid);
    // No step shows some process's writes yet.
    bool has_unshown() const { return !unshown_.empty(); }

    std::vector<step> take_new();
    pid_t last_writer() const { return last_writer_; }
    run_clock &clock() { return clock_; }
    const run_clock &clock() const { return clock_; }

  private:
    void add_step(double t);

    chip regs_;
    run_clock clock_;
    // The processes with writes not shown yet: whether each is complete.
    std::unordered_map<pid_t, bool> unshown_;
    size_t incomplete_ = 0;
    std::vector<pid_t> fresh_; // of them, not handed out yet
    double last_write_ = 0;
    pid_t last_writer_ = 0;
    std::vector<step> new_;
};

} // namespace led_sim

#endif
