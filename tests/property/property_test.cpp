// Property of the command line: whatever the argument vector, the tool
// either prints exactly the usage text (status 0, nothing on the bus) or
// carries out exactly the command its two words name. The vectors come from
// a fixed seed: 0 to 5 words drawn from the valid words, near misses by one
// character or by case, empty words, bytes outside ASCII, and invocation
// names up to 5000 bytes long.
#include "../harness.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace {

using led_test::make_sim;
using led_test::signal_status;
using led_test::trace;
using led_test::usage_text;
using led_test::write_lines;

constexpr std::uint32_t seed = 0x1ed5eed;
constexpr int shards = 4;
constexpr int runs_per_shard = 500;
constexpr int max_words = 5;
constexpr size_t long_name = 5000;

// What the words mean comes from tests/expected.h.
using expected::colours;
using expected::states;

// A small generator whose sequence does not depend on the C++ library's
// distributions, so a seed names the same vectors everywhere.
class draw {
  public:
    explicit draw(std::uint32_t s) : gen_(s) {}
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(gen_() % n); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    template <typename T, size_t N>
    const T &pick(const T (&items)[N])
    {
        return items[below(N)];
    }
    template <typename T, size_t N>
    const T &pick(const std::array<T, N> &items)
    {
        return items[below(N)];
    }
    char printable() { return static_cast<char>(' ' + below('~' - ' ' + 1)); }
    char high_byte() { return static_cast<char>(0x80 + below(0x80)); }

  private:
    std::mt19937 gen_;
};

std::string valid_word(draw &d)
{
    return d.chance(40) ? d.pick(colours).word : d.pick(states).word;
}

// A valid word changed by one character: replaced, inserted, removed, or
// flipped in case; or the whole word in upper case.
std::string near_miss(draw &d)
{
    std::string w = valid_word(d);
    const size_t at = d.below(static_cast<std::uint32_t>(w.size()));
    switch (d.below(5)) {
    case 0:
        w[at] = d.printable();
        break;
    case 1:
        w.insert(d.below(static_cast<std::uint32_t>(w.size() + 1)), 1, d.printable());
        break;
    case 2:
        w.erase(at, 1);
        break;
    case 3:
        w[at] = static_cast<char>(toupper(static_cast<unsigned char>(w[at])));
        break;
    default:
        for (char &c : w)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return w;
}

std::string foreign_bytes(draw &d)
{
    static const char *const words[] = {"r\xC3\xA9", "\xC3\xA9", "g\xFF", "on\x80",
                                        "\xE2\x80\x8Bg"};
    if (d.chance(50))
        return d.pick(words);
    std::string w;
    for (std::uint32_t n = 1 + d.below(6); n > 0; --n)
        w += d.chance(60) ? d.high_byte() : d.printable();
    return w;
}

std::string any_word(draw &d)
{
    switch (d.below(10)) {
    case 0:
    case 1:
    case 2:
    case 3:
        return valid_word(d);
    case 4:
    case 5:
    case 6:
        return near_miss(d);
    case 7:
        return "";
    default:
        return foreign_bytes(d);
    }
}

struct invocation {
    std::string argv0;
    std::vector<std::string> words;
};

invocation next_invocation(draw &d)
{
    invocation inv;
    const std::uint32_t kind = d.below(20);
    if (kind == 0)
        inv.argv0 = std::string(long_name, 'l');
    else if (kind == 1)
        inv.argv0 = "";
    else if (kind == 2)
        inv.argv0 = "/opt/\xC3\xA9t\xC3\xA9/led";
    else
        inv.argv0 = LED_BINARY;
    // Two words most of the time, since only two can name a command, and
    // then often a real colour and a real state in their places.
    const std::uint32_t count = d.chance(60) ? 2 : d.below(max_words + 1);
    if (count == 2) {
        inv.words.push_back(d.chance(60) ? d.pick(colours).word : any_word(d));
        inv.words.push_back(d.chance(60) ? d.pick(states).word : any_word(d));
        return inv;
    }
    for (std::uint32_t i = 0; i < count; ++i)
        inv.words.push_back(any_word(d));
    return inv;
}

// The words, printable, for the failure message.
std::string shown(const invocation &inv)
{
    std::string s = inv.argv0.size() > 40 ? "<" + std::to_string(inv.argv0.size()) + "-byte name>"
                                          : "'" + inv.argv0 + "'";
    for (const std::string &w : inv.words) {
        s += " '";
        for (const char c : w) {
            if (c >= ' ' && c <= '~') {
                s += c;
            } else {
                char hex[8];
                (void)snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
                s += hex;
            }
        }
        s += "'";
    }
    return s;
}

// A run's directory goes once it has been read: thousands of them would
// fill the temporary directory.
void remove_run(const std::string &dir)
{
    for (const char *name : {"/trace", "/chip"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

// What is wrong with the run of a word pair that names no command.
void check_usage(const invocation &inv, const led_test::result &r, std::ostringstream &why)
{
    if (r.status != 0)
        why << "usage: status " << r.status << "; ";
    if (r.out != usage_text(inv.argv0))
        why << "usage: wrong output (" << r.out.size() << " bytes); ";
    if (!r.err.empty())
        why << "usage: stderr '" << r.err << "'; ";
    if (r.bus().lines() != led_test::only_loaded())
        why << "usage: " << r.bus().events.size() << " events in the trace; ";
}

// What is wrong with the run of a valid command: a steady one writes its 20
// registers in the invoking process; an effect leaves that process at once
// and, in a detached one, makes the same setup and its first step.
void check_command(const expected::colour &colour, const expected::state &state,
                   const led_test::result &r, std::ostringstream &why)
{
    if (r.status != 0 || !r.out.empty() || !r.err.empty())
        why << "status " << r.status << ", stdout '" << r.out << "', stderr '" << r.err << "'; ";
    if (state.detaches) {
        // The simulator ends the effect at its first pause; collect it so
        // that nothing is left running.
        led_test::lineage l;
        const bool paused = led_test::wait_trace(r.trace_path, [&](const trace &t) {
            l = led_test::lineage_of(t, r.pid);
            return !t.only({"signal"}).empty();
        });
        if (!paused) {
            why << "no effect reached its first pause; ";
            if (l.effect)
                led_test::stop(l.effect, SIGKILL);
            return;
        }
        const auto writer = r.bus().writer();
        if (!writer) {
            why << "the effect made no bus write; ";
            return;
        }
        const auto status = led_test::wait_end(*writer);
        if (status != signal_status(SIGTERM))
            why << "effect ended with " << (status ? std::to_string(*status) : "time-out") << "; ";
        if (*writer == r.pid)
            why << "the effect ran in the invoking process; ";
        const std::string first_pause =
            "pause " + std::to_string(expected::effect_pause_us(state.kind));
        if (r.bus().only({"pause"}) != std::vector<std::string>{first_pause})
            why << "wrong pauses; ";
    } else if (!r.bus().only({"fork", "pause"}).empty()) {
        why << "a steady command forked or paused; ";
    }
    const auto writes = r.bus().only({"write"});
    if (writes != write_lines(expected::steady(colour, expected::effect_level(state.kind, 0))))
        why << "wrong writes (" << writes.size() << "); ";
}

// Runs one invocation and returns what was wrong with it, or "".
std::string check(const invocation &inv)
{
    const expected::colour *colour = nullptr;
    const expected::state *state = nullptr;
    if (inv.words.size() == 2) {
        colour = expected::colour_by_word(inv.words[0].c_str());
        state = expected::state_by_word(inv.words[1].c_str());
    }

    auto sim = make_sim();
    sim.time_scale(0).max_pauses(1);
    const auto r = sim.run(inv.words, inv.argv0);
    std::ostringstream why;
    if (colour && state)
        check_command(*colour, *state, r, why);
    else
        check_usage(inv, r, why);

    const std::string dir = r.trace_path.substr(0, r.trace_path.rfind('/'));
    if (const std::string report = led_test::sanitizer_report(dir); !report.empty())
        why << "sanitizer report:\n" << report;
    if (why.str().empty())
        remove_run(dir);
    return why.str();
}

class command_line : public ::testing::TestWithParam<int> {};

TEST_P(command_line, prints_usage_or_does_exactly_the_command)
{
    draw d(seed + static_cast<std::uint32_t>(GetParam()));
    // A shard stops at its first failing run (the harness's own checks
    // included): one is enough to tell, and a tool that hangs costs a
    // bounded wait per run.
    for (int i = 0; i < runs_per_shard && !HasFailure(); ++i) {
        const invocation inv = next_invocation(d);
        const std::string why = check(inv);
        if (!why.empty())
            ADD_FAILURE() << "run " << i << ": " << shown(inv) << ": " << why;
        else if (HasFailure())
            ADD_FAILURE() << "run " << i << ": " << shown(inv) << ": see above";
    }
}

INSTANTIATE_TEST_SUITE_P(property, command_line, ::testing::Range(0, shards),
                         [](const auto &info) { return "shard_" + std::to_string(info.param); });

} // namespace
