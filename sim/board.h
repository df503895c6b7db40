// The board as the simulator models it: the LED chip's address and
// registers, which registers make up each of the six LEDs, and how a level
// shows. The simulated adapter and led-sim read it here. What the tool is
// expected to write on this board is the tests' business: tests/expected.h.
#ifndef LED_BOARD_H
#define LED_BOARD_H

#include <array>

namespace board {

inline constexpr int chip_address = 0x23;
inline constexpr int register_count = 0x14; // 0x00..0x13: mode, output enable, 18 channels

// The six LEDs in board order, by the registers of their channels.
struct led {
    int red;
    int green;
    int blue;
};
inline constexpr int led_count = 6;
inline constexpr std::array<led, led_count> leds = {{
    {0x04, 0x02, 0x03},
    {0x07, 0x05, 0x06},
    {0x0A, 0x08, 0x09},
    {0x0B, 0x0D, 0x0C},
    {0x0E, 0x10, 0x0F},
    {0x11, 0x13, 0x12},
}};

// A channel shines at level/full_level of full brightness; levels above it
// are as bright as full_level.
inline constexpr int full_level = 9;

} // namespace board

#endif
