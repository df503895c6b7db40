// The monotonic clock, in seconds, and the one bounded wait on it: every
// deadline and wait of led-sim, its supervisor, the tests' harness and the
// VM's and boot test's programs, and the real time of a run. It is the
// clock of the kernel's trace time stamps (trace_clock "mono"), which the
// guests compare with it.
#ifndef LED_CLOCK_H
#define LED_CLOCK_H

#include <algorithm>
#include <ctime>
#include <limits>

#include <unistd.h>

namespace ledclock {

// A time that never comes: a deadline that is not set.
inline constexpr double never = std::numeric_limits<double>::infinity();

// The nanoseconds of a second, for every timespec of the tree.
inline constexpr long ns_per_s = 1'000'000'000;

inline double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) +
           static_cast<double>(ts.tv_nsec) / static_cast<double>(ns_per_s);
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

// Waits until `done()` holds, for at most `limit_s` seconds; whether it
// did. It asks at once, then after naps that grow from 0.1 ms to
// `longest_nap_s`, so that what happens at once is seen at once and a long
// wait costs little.
inline constexpr double default_longest_nap_s = 0.002;
template <typename Done>
bool eventually(Done done, double limit_s, double longest_nap_s = default_longest_nap_s)
{
    constexpr double first_nap_s = 0.0001;
    constexpr double us_per_s = 1e6;
    const double deadline = now() + limit_s;
    double nap = std::min(first_nap_s, longest_nap_s);
    while (!done()) {
        if (now() > deadline)
            return false;
        usleep(static_cast<useconds_t>(nap * us_per_s));
        nap = std::min(2 * nap, longest_nap_s);
    }
    return true;
}

} // namespace ledclock

#endif
