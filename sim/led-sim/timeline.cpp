/*
 * Turns trace events into steps that wait until a caller takes them. A write updates the register
 * copy and lists its pid as unshown; a pause, or the end of every listed writer, copies the
 * registers into a step and empties that list. Events must be taken in trace order, since each
 * step shows the registers as they stand.
 */
#include "timeline.h"
#include "clock.h"

#include <algorithm>

namespace led_sim {

namespace {

constexpr unsigned long register_max = 0xff; // the chip's registers are bytes
constexpr double us_per_s = 1e6;

bool contains(const std::vector<pid_t> &v, pid_t p) { return std::ranges::find(v, p) != v.end(); }

} // namespace

run_clock run_clock::of_pauses() { return {}; }

run_clock run_clock::of_real_time(double speed)
{
    run_clock c;
    c.of_pauses_ = false;
    c.speed_ = speed;
    c.started_ = ledclock::now();
    return c;
}

double run_clock::now() const
{
    if (of_pauses_)
        return paused_;
    // Started at 100 with speed 2, a reading at 103 gives 6; after stop() the stopped time
    // replaces the real one.
    return (stopped_.value_or(ledclock::now()) - started_) * speed_;
}

void run_clock::start() { started_ = ledclock::now(); }

void run_clock::paused(double seconds)
{
    if (of_pauses_)
        paused_ += seconds;
}

void run_clock::stop()
{
    if (!stopped_)
        stopped_ = ledclock::now();
}

timeline::timeline(const chip &start, const run_clock &clock) : regs_(start), clock_(clock) {}

void timeline::take(const ledtrace::trace_event &e)
{
    if (e.kind == "write") {
        const auto reg = e.hex_arg(0);
        const auto value = e.hex_arg(1);
        if (e.args.size() != 3 || e.args[2] != "ok" || !reg || !value ||
            *reg >= static_cast<unsigned long>(board::register_count) || *value > register_max)
            return;
        regs_[*reg] = static_cast<int>(*value);
        last_write_ = clock_.now();
        last_writer_ = e.pid;
        if (!contains(writers_, e.pid))
            writers_.push_back(e.pid);
    } else if (e.kind == "pause") {
        const auto usec = e.decimal_arg(0);
        if (e.args.size() != 1 || !usec)
            return;
        // The step comes before its pause is counted: a first pause of 300000 gives a step at 0,
        // the next one at 0.3.
        add_step(clock_.now());
        clock_.paused(static_cast<double>(*usec) / us_per_s);
    }
}

void timeline::settle(const std::vector<pid_t> &gone)
{
    // all_of is true for an empty list, so without the first test every call would add a step.
    if (!writers_.empty() &&
        std::ranges::all_of(writers_, [&](pid_t p) { return contains(gone, p); }))
        add_step(last_write_);
}

void timeline::no_step_for(pid_t pid) { std::erase(writers_, pid); }

void timeline::add_step(double t)
{
    new_.push_back({t, regs_, last_writer_});
    writers_.clear();
}

std::vector<step> timeline::take_new()
{
    std::vector<step> out;
    out.swap(new_);
    return out;
}

} // namespace led_sim
