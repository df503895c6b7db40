// led-sim's command line:
//
//   led-sim [OPTION...] COLOUR STATE
//   led-sim [OPTION...] -- COMMAND [ARG...]
//
// getopt_long: --opt=value or --opt value, before or after the words; "--"
// ends them. usage_text in options.cpp says what each option does, and
// doc/led-sim.1 says it again for the manual.
#ifndef LED_SIM_OPTIONS_H
#define LED_SIM_OPTIONS_H

#include "spawn.h"

#include <string>
#include <vector>

namespace led_sim {

// led-sim's own exit statuses, as its usage text (options.cpp) lists them
// with the others: 128 + a signal (ledproc::signal_status), and the
// command's own.
inline constexpr int exit_setup_failed = 1;
inline constexpr int exit_bad_option = 2;
inline constexpr int exit_unknown_words = 3; // COLOUR STATE: led printed its usage, lit nothing
inline constexpr int exit_cannot_run =
    ledproc::exit_cannot_run; // the tool or COMMAND could not be started

struct options {
    std::vector<std::string> words; // the tool's two words, or COMMAND and its arguments
    bool command_form = false;      // words are a COMMAND (after "--"), not COLOUR STATE
    double speed = 0;               // 0: leave the time scale alone (real time)
    double duration = 0;            // 0: until the tool is done or Ctrl-C
    std::string led;                // absolute
    std::string lib;                // absolute
    std::string supervisor;         // the run's supervisor, led-sim-supervise: absolute
    std::string svg;
    std::string trace;
    bool unsealed = false;      // run without the sandbox (seal.h), wherever
    bool share_network = false; // the sandbox keeps the machine's network
    std::string writable;       // absolute: a directory the sandbox may write; "" for none
    long processes = 0;         // the run's bound on processes
};

// The simulator settings (sim_adapter.cpp) that led-sim passes on from its
// own environment, as led-sim(1) lists them; it drops every other one.
bool honoured_setting(const std::string &name);

// The options, or usage and exit: 0 for --help, 2 for a bad option.
options parse(int argc, char **argv);

} // namespace led_sim

#endif
