/*
 * Turns trace events into timed snapshots of the chip's registers. take() applies writes to regs_
 * and notes their process in unshown_; a pause, or settle() once incomplete_ is 0, leads to
 * add_step(), which copies the registers into new_ and empties the writer records. incomplete_
 * equals the number of false entries in unshown_, so the two must change together.
 */
#include "timeline.h"
#include "clock.h"

namespace led_sim {

namespace {

constexpr unsigned long register_max = 0xff; // the chip's registers are bytes
constexpr double us_per_s = 1e6;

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
    // After stop() its time replaces the present one, so the result stands still: 2 real seconds
    // at speed 4 give 8.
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
        if (unshown_.try_emplace(e.pid, false).second) {
            ++incomplete_;
            fresh_.push_back(e.pid);
        }
    } else if (e.kind == "pause") {
        const auto usec = e.decimal_arg(0);
        if (e.args.size() != 1 || !usec)
            return;
        // The step is dated before its own pause is added: on the pause clock, pauses of 300000
        // put steps at 0, 0.3 and 0.6.
        add_step(clock_.now());
        clock_.paused(static_cast<double>(*usec) / us_per_s);
    }
}

std::vector<pid_t> timeline::take_fresh_writers()
{
    std::vector<pid_t> out;
    out.swap(fresh_);
    return out;
}

void timeline::ended(pid_t pid)
{
    const auto it = unshown_.find(pid);
    if (it != unshown_.end() && !it->second) {
        it->second = true;
        --incomplete_;
    }
}

void timeline::settle()
{
    // Dated by the last write, as the end may be noticed later.
    if (!unshown_.empty() && incomplete_ == 0)
        add_step(last_write_);
}

void timeline::settle_all()
{
    if (!unshown_.empty())
        add_step(last_write_);
}

void timeline::no_step_for(pid_t pid)
{
    const auto it = unshown_.find(pid);
    if (it == unshown_.end())
        return;
    // ended() already took a complete process off the count; a second decrement could wrap the
    // unsigned value.
    if (!it->second)
        --incomplete_;
    unshown_.erase(it);
    std::erase(fresh_, pid);
}

void timeline::add_step(double t)
{
    new_.push_back({t, regs_, last_writer_});
    unshown_.clear();
    incomplete_ = 0;
    fresh_.clear();
}

std::vector<step> timeline::take_new()
{
    std::vector<step> out;
    out.swap(new_);
    return out;
}

} // namespace led_sim
