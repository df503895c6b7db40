// The monotonic clock, in seconds: every deadline and wait of led-sim and
// of its supervisor, and the real time of a run.
#ifndef LED_SIM_CLOCK_H
#define LED_SIM_CLOCK_H

#include <ctime>

namespace led_sim {

inline double now()
{
    constexpr double ns_per_s = 1e9;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

} // namespace led_sim

#endif
