// The monotonic clock, in seconds: every deadline and wait of led-sim and
// of its supervisor, and the real time of a run.
#ifndef LED_SIM_CLOCK_H
#define LED_SIM_CLOCK_H

#include <ctime>
#include <limits>

namespace led_sim {

// A time that never comes: a deadline that is not set.
inline constexpr double never = std::numeric_limits<double>::infinity();

inline double now()
{
    constexpr double ns_per_s = 1e9;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

// Milliseconds from now until `at`, for poll(): rounded up, so that a wait
// never ends before its time; -1 for never.
inline int poll_ms_until(double at)
{
    constexpr double ms_per_s = 1000;
    if (at == never)
        return -1;
    const double ms = (at - now()) * ms_per_s;
    if (!(ms > 0))
        return 0;
    return ms >= std::numeric_limits<int>::max() - 1 ? std::numeric_limits<int>::max()
                                                     : static_cast<int>(ms) + 1;
}

} // namespace led_sim

#endif
