// What led-sim shows while a run goes on. On a colour terminal the LEDs
// are drawn in 24-bit colour and redrawn at each step, in the largest
// layout the window holds (full, compact, or one plain status line), no
// line ever wider than the window; a resize clears the screen and redraws,
// and Ctrl-Z leaves the terminal as led-sim found it, fg draws the frame
// whole again. Otherwise (a pipe, NO_COLOR set, TERM=dumb) each step is
// one plain line, the same as the status line (chip_model.h).
#ifndef LED_SIM_TERMINAL_H
#define LED_SIM_TERMINAL_H

#include "timeline.h"

#include <string>
#include <vector>

#include <termios.h>

namespace led_sim {

class view {
  public:
    // `title`: what runs, "led r breathe" or the COMMAND as a shell line.
    view(bool command, std::string title);
    bool drawing() const { return tty_; }
    // Takes the terminal's signals (resize, Ctrl-Z, fg) from now on.
    void start();
    // The process that wrote last, as the header names it; "" for none.
    void set_writer(std::string label) { writer_ = std::move(label); }
    // Shows new steps: every one as a line, or a drawing of the latest.
    void show(const std::vector<step> &steps);
    // Handles a resize, Ctrl-Z or fg since the last call.
    void terminal_events();
    // The run is over: the last frame without "Ctrl-C stops" (or `last`
    // when there is one), and the terminal as led-sim found it.
    void finish(const std::vector<step> &last);

  private:
    std::vector<std::string> layout(double t, const chip &regs, bool live, bool compact,
                                    bool levels) const;
    std::vector<std::string> choose_layout(double t, const chip &regs, bool live) const;
    void draw(double t, const chip &regs, bool live);
    void read_size();
    void quiet_terminal();
    void restore();

    bool command_;
    std::string title_;
    std::string writer_;
    bool tty_ = false;  // drawing on a colour terminal
    unsigned cols_ = 0; // the terminal's size; 0: not known
    unsigned rows_ = 0;
    size_t lines_ = 0;   // lines of the frame on screen now; 0: none
    bool clear_ = false; // clear the screen before the next frame
    bool drawn_ = false; // a frame was drawn: the terminal needs restoring
    bool quiet_ = false; // the terminal's echo is off
    termios saved_mode_{};
    bool have_last_ = false;
    double last_time_ = 0;
    chip last_regs_{};
};

// A word as a shell would need it to see it as one.
std::string shell_word(const std::string &w);

} // namespace led_sim

#endif
