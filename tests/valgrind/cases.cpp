// The runs of tests/valgrind/run, one a line, from the words and sequences
// of tests/expected.h, so that memcheck runs every state word there is:
//
//   NAME PROCESSES STATUS WRITES [NAME=VALUE...] -- COLOUR STATE
//
// A steady state once (the colours taking turns from green), each effect
// once (expected::effect_cases) for its whole cycle and five pauses more,
// after which the simulator ends it (LEDSIM_MAX_PAUSES).
#include "expected.h"

#include <cstdio>

int main()
{
    constexpr std::size_t extra_pauses = 5;
    constexpr int effect_processes = 3; // the caller, the first child, the detached one
    std::size_t turn = expected::green;
    for (const expected::state &s : expected::states)
        if (!s.detaches) {
            const expected::colour &c = expected::colours[turn++ % expected::colours.size()];
            std::printf("steady_%s_%s 1 0 %zu -- %s %s\n", c.name, s.word, expected::steady_writes,
                        c.word, s.word);
        }
    for (const expected::effect_case &e : expected::effect_cases(expected::red)) {
        const std::size_t pauses = expected::effect_cycle(e.state->kind).size() + extra_pauses;
        std::printf("%s %d 0 %zu LEDSIM_TIME_SCALE=0 LEDSIM_MAX_PAUSES=%zu -- %s %s\n",
                    e.state->word, effect_processes,
                    expected::prelude_writes + pauses * expected::channels_per_colour, pauses,
                    e.colour->word, e.state->word);
    }
    return 0;
}
