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
    // The processes whose writes no step shows yet.
    const std::vector<pid_t> &unshown_writers() const { return writers_; }
    // Those of them in `gone` ended before the trace was last read, so all
    // their writes are in: once no other is left, they make a step.
    void settle(const std::vector<pid_t> &gone);
    // The writes of `pid` (which failed) are shown by no step of their own.
    void no_step_for(pid_t pid);

    std::vector<step> take_new();
    pid_t last_writer() const { return last_writer_; }
    run_clock &clock() { return clock_; }
    const run_clock &clock() const { return clock_; }

  private:
    void add_step(double t);

    chip regs_;
    run_clock clock_;
    std::vector<pid_t> writers_; // with writes not shown yet
    double last_write_ = 0;
    pid_t last_writer_ = 0;
    std::vector<step> new_;
};

} // namespace led_sim

#endif
