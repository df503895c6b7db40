// What the suites expect of the tool on this board: the setup writes, each
// colour's word, channels in write order and darkening order, the state
// words, the usage text, and the writes and pauses each command must put on
// the bus. Every suite and the VM's init read it here; the chip itself (its
// address, registers and LEDs) is the simulator's, in sim/board.h.
// The tool keeps its own copy of these tables on purpose (doc/hacking.md).
#ifndef LED_TESTS_EXPECTED_H
#define LED_TESTS_EXPECTED_H

#include "board.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>

namespace expected {

struct reg_write {
    int reg;
    int value;
};
inline constexpr std::array<reg_write, 2> setup_writes = {{{0x00, 0x00}, {0x01, 0x3F}}};

inline constexpr int level_dark = 0;
inline constexpr int level_lit = 8;
inline constexpr int level_breathe_peak = 9;

inline constexpr int channels_per_colour = 6;
using channel_table = std::array<int, channels_per_colour>;

enum colour_index { red = 0, blue = 1, green = 2 };

// One colour: its word, its name, its six channels in the order the tool
// writes them, and the two colours that are darkened before it drives its
// own, in that order.
struct colour {
    const char *word;
    const char *name;
    channel_table channels;
    std::array<colour_index, 2> darkened;
};
inline constexpr std::array<colour, 3> colours = {{
    {"r", "red", {0x04, 0x07, 0x0A, 0x0B, 0x11, 0x0E}, {blue, green}},
    {"b", "blue", {0x03, 0x06, 0x09, 0x0C, 0x12, 0x0F}, {red, green}},
    {"g", "green", {0x02, 0x05, 0x08, 0x0D, 0x13, 0x10}, {blue, red}},
}};

enum class effect { steady_on, steady_off, blink_slow, blink_fast, breathe };

// The state words; the endless ones detach into the background.
struct state {
    const char *word;
    bool detaches;
    effect kind;
};
inline constexpr std::array<state, 5> states = {{
    {"on", false, effect::steady_on},
    {"off", false, effect::steady_off},
    {"blink_slow", true, effect::blink_slow},
    {"blink_fast", true, effect::blink_fast},
    {"breathe", true, effect::breathe},
}};

// The usage text the tool prints for anything but a colour and a state:
// each line is `before`, the name it was invoked by, then `after`.
struct usage_line {
    const char *before;
    const char *after;
};
inline constexpr std::array<usage_line, 3> usage_lines = {{
    {"Usage: ", " [r|g|b] [on/off]\n"},
    {"       ", " [r|g|b] [blink_slow|blink_fast]\n"},
    {"       ", " [r|g|b] breathe\n\n"},
}};

inline constexpr unsigned pause_blink_slow_us = 1000000;
inline constexpr unsigned pause_blink_fast_us = 300000;
inline constexpr unsigned pause_breathe_us = 300000;

// One cycle of each state: the level of each group write, each followed by
// one pause. The cycle repeats from its start; a steady state's is its one
// group.
inline constexpr std::array<int, 1> steady_on_cycle = {level_lit};
inline constexpr std::array<int, 1> steady_off_cycle = {level_dark};
inline constexpr std::array<int, 2> blink_cycle = {level_lit, level_dark};
inline constexpr std::array<int, 20> breathe_cycle = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                      9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

inline constexpr std::span<const int> effect_cycle(effect e)
{
    switch (e) {
    case effect::steady_on:
        return steady_on_cycle;
    case effect::steady_off:
        return steady_off_cycle;
    case effect::blink_slow:
    case effect::blink_fast:
        return blink_cycle;
    case effect::breathe:
        return breathe_cycle;
    }
    return steady_off_cycle;
}

// The level of the n-th group write (from 0) and the pause after it.
inline constexpr int effect_level(effect e, std::size_t n)
{
    const std::span<const int> cycle = effect_cycle(e);
    return cycle[n % cycle.size()];
}
inline constexpr unsigned effect_pause_us(effect e)
{
    switch (e) {
    case effect::steady_on:
    case effect::steady_off:
        return 0;
    case effect::blink_slow:
        return pause_blink_slow_us;
    case effect::blink_fast:
        return pause_blink_fast_us;
    case effect::breathe:
        return pause_breathe_us;
    }
    return 0;
}

// Every write a command puts on the bus before its mode starts: the setup
// writes, then the two darkened colours, six channels each.
inline constexpr std::size_t prelude_writes =
    setup_writes.size() + 2 * static_cast<std::size_t>(channels_per_colour);
inline constexpr std::array<reg_write, prelude_writes> prelude(const colour &c)
{
    std::array<reg_write, prelude_writes> out{};
    std::size_t n = 0;
    for (const reg_write &w : setup_writes)
        out[n++] = w;
    for (colour_index dark : c.darkened)
        for (int reg : colours[dark].channels)
            out[n++] = {reg, level_dark};
    return out;
}

// The 20 writes of a steady command, in bus order.
inline constexpr std::size_t steady_writes = prelude_writes + channels_per_colour;
inline constexpr std::array<reg_write, steady_writes> steady(const colour &c, int level)
{
    std::array<reg_write, steady_writes> out{};
    const auto pre = prelude(c);
    std::size_t n = 0;
    for (const reg_write &w : pre)
        out[n++] = w;
    for (int reg : c.channels)
        out[n++] = {reg, level};
    return out;
}

// Lookups by word; null where there is none.
inline const colour *colour_by_word(const char *word)
{
    for (const colour &c : colours)
        if (std::strcmp(c.word, word) == 0)
            return &c;
    return nullptr;
}
inline const state *state_by_word(const char *word)
{
    for (const state &s : states)
        if (std::strcmp(s.word, word) == 0)
            return &s;
    return nullptr;
}

// The endless effects, each once and in one colour, for the suites that
// run every effect but not in every colour (the soak, the VM test): the
// colours take turns, backwards through `colours` from `first`.
inline constexpr std::size_t detaching_states =
    static_cast<std::size_t>(std::ranges::count_if(states, &state::detaches));
struct effect_case {
    const expected::colour *colour;
    const expected::state *state;
};
inline constexpr std::array<effect_case, detaching_states> effect_cases(colour_index first)
{
    std::array<effect_case, detaching_states> cases{};
    std::size_t n = 0;
    for (const state &s : states)
        if (s.detaches) {
            const std::size_t turn = (first + colours.size() - n % colours.size()) % colours.size();
            cases[n++] = {&colours[turn], &s};
        }
    return cases;
}

// The colour tables must cover the 18 channels (the registers after the
// mode and output-enable ones) once each, and each LED of the chip must
// hold one channel of each colour.
inline constexpr int first_channel = 0x02;
inline constexpr bool in_table(const channel_table &t, int reg)
{
    return std::ranges::find(t, reg) != t.end();
}
inline constexpr bool channels_cover_once()
{
    std::array<int, board::register_count> seen{};
    for (const colour &c : colours)
        for (int reg : c.channels)
            if (reg < first_channel || reg >= board::register_count || seen[reg]++)
                return false;
    return std::ranges::all_of(board::leds, [](const board::led &l) {
        return in_table(colours[red].channels, l.red) &&
               in_table(colours[green].channels, l.green) &&
               in_table(colours[blue].channels, l.blue);
    });
}
static_assert(channels_cover_once());

} // namespace expected

#endif
