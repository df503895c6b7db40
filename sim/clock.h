// The monotonic clock, in seconds, and the one bounded wait on it: every
// deadline and wait of led-sim, its supervisor, the tests' harness and the
// VM's and boot test's programs, and the real time of a run. It is the
// clock of the kernel's trace time stamps (trace_clock "mono"), which the
// guests compare with it.
#ifndef LED_CLOCK_H
#define LED_CLOCK_H

#include <algorithm>
#include <ctime>

#include <unistd.h>

namespace ledclock {

inline double now()
{
    constexpr double ns_per_s = 1e9;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / ns_per_s;
}

// Waits until `done()` holds, for at most `limit_s` seconds; whether it
// did. It asks at once, then after naps that grow from 0.1 ms to 2 ms, so
// that what happens at once is seen at once and a long wait costs little.
template <typename Done>
bool eventually(Done done, double limit_s)
{
    constexpr useconds_t first_nap_us = 100;
    constexpr useconds_t longest_nap_us = 2000;
    const double deadline = now() + limit_s;
    for (useconds_t nap = first_nap_us; !done(); nap = std::min(2 * nap, longest_nap_us)) {
        if (now() > deadline)
            return false;
        usleep(nap);
    }
    return true;
}

} // namespace ledclock

#endif
