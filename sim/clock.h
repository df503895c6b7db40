// The monotonic clock, in seconds: every deadline and wait of led-sim, its
// supervisor, the test harness and the VM's and boot test's programs, and
// the real time of a run. It is the clock of the kernel's trace time stamps
// (trace_clock "mono"), which the guests compare with it.
#ifndef LED_CLOCK_H
#define LED_CLOCK_H

#include <ctime>

namespace ledclock {

inline double now()
{
    constexpr double ns_per_s = 1e9;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

} // namespace ledclock

#endif
