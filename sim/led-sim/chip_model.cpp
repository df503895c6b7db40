/*
 * Works out what a set of register values shows and writes it as text. step_line() goes over the
 * LEDs twice: first for the colours, where led_colour() applies the mode and enable registers,
 * then for the raw levels from led_levels(). No state is kept between calls, and the registers are
 * only read. LED numbers are not checked, so callers must pass 0..5.
 */
#include "chip_model.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace led_sim {

namespace {

constexpr int full_brightness = 0xff;

int brightness(int level)
{
    // Adding half the divisor rounds to the nearest: level 1 gives (255 + 4) / 9 = 28, or 0x1c.
    return (std::min(level, board::full_level) * full_brightness + board::full_level / 2) /
           board::full_level;
}

} // namespace

rgb led_colour(const chip &regs, int led)
{
    if (regs[0x00] != 0 || !(regs[0x01] >> led & 1))
        return {0, 0, 0};
    const board::led &c = board::leds[static_cast<size_t>(led)];
    return {brightness(regs[c.red]), brightness(regs[c.green]), brightness(regs[c.blue])};
}

rgb led_levels(const chip &regs, int led)
{
    const board::led &c = board::leds[static_cast<size_t>(led)];
    return {regs[c.red], regs[c.green], regs[c.blue]};
}

void append_format(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring call uses up ap, so the second pass needs its own copy.
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        (void)vsnprintf(buf.data(), buf.size(), fmt, again);
        out.append(buf.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

std::string hex_colour(const rgb &c)
{
    std::string s;
    append_format(s, "#%02x%02x%02x", c.r, c.g, c.b);
    return s;
}

char *put_hex_colour(char *at, const rgb &c)
{
    constexpr char hex[] = "0123456789abcdef";
    constexpr unsigned nibble = 4;
    constexpr unsigned low = 0xf;
    *at++ = '#';
    for (const int v : {c.r, c.g, c.b}) {
        *at++ = hex[static_cast<unsigned>(v) >> nibble & low];
        *at++ = hex[static_cast<unsigned>(v) & low];
    }
    return at;
}

// Written out by hand, as "%.3f", "#%02x%02x%02x" and "%d,%d,%d" would,
// into one buffer: a fast run has a hundred thousand lines a second.
std::string step_line(double time, const chip &regs)
{
    constexpr int time_digits = 3;
    constexpr size_t time_room = 320; // the largest double, to three places
    constexpr size_t int_room = 12;   // a sign and ten digits, and the space or comma before
    // Sized for the longest possible line, so the conversions below cannot run out of room and
    // their error codes are not looked at.
    constexpr size_t line_room = time_room + leds * (sizeof " #rrggbb" + 3 * int_room);
    char buf[line_room];
    char *const end = buf + sizeof buf;
    char *at = std::to_chars(buf, buf + time_room, time, std::chars_format::fixed, time_digits).ptr;
    for (int i = 0; i < leds; ++i) {
        *at++ = ' ';
        at = put_hex_colour(at, led_colour(regs, i));
    }
    for (int i = 0; i < leds; ++i) {
        const rgb l = led_levels(regs, i);
        // A space opens each LED's group and commas divide it, as in " 1,0,0".
        char sep = ' ';
        for (const int v : {l.r, l.g, l.b}) {
            *at++ = sep;
            sep = ',';
            at = std::to_chars(at, end, v).ptr;
        }
    }
    return {buf, at};
}

} // namespace led_sim
