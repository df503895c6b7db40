// The chip model: what the simulated board makes of its registers, and
// the one plain line a step is written as.
//
//   0x00        mode: 0x00 is normal operation, any other value shuts the
//               chip down and every LED is dark.
//   0x01        output enable: bit n (0..5) lets LED n+1 light, 0x3F all six.
//               An LED whose bit is clear is dark whatever its levels.
//   0x02..0x13  channel levels, one red, green and blue channel for each
//               LED, as board::leds maps them.
//   A channel shines at level/9 of full brightness, linearly; levels above
//   9 are as bright as 9 (8 is 0xe3 of 0xff). led-sim makes a fresh chip
//   for every run, every register 0: running, but all outputs disabled.
#ifndef LED_SIM_CHIP_MODEL_H
#define LED_SIM_CHIP_MODEL_H

#include "board.h"

#include <array>
#include <string>

namespace led_sim {

inline constexpr int leds = board::led_count;
using chip = std::array<int, board::register_count>;

struct rgb {
    int r, g, b;
};

// The colour LED `led` (0..5) shows, 0..255 a channel.
rgb led_colour(const chip &regs, int led);
// Its three channel levels as the registers hold them.
rgb led_levels(const chip &regs, int led);
std::string hex_colour(const rgb &c);
// The same "#rrggbb" written at `at` (7 bytes, no NUL), without an
// allocation: the step lines and the picture write millions. Its end.
char *put_hex_colour(char *at, const rgb &c);

// One step as a line: the time in seconds, the six LEDs as #rrggbb, and
// their levels as red,green,blue, without a line end:
//   0.300 #1c0000 #1c0000 #1c0000 #1c0000 #1c0000 #1c0000 1,0,0 1,0,0 ...
std::string step_line(double time, const chip &regs);

// printf-style text appended to `out`.
__attribute__((format(printf, 2, 3))) void append_format(std::string &out, const char *fmt, ...);

} // namespace led_sim

#endif
