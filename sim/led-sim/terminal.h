// What led-sim shows while a run goes on. On a colour terminal the LEDs
// are drawn in 24-bit colour and redrawn as the steps come, at most 30
// frames a second (a frame shows the latest step), in the largest
// layout the window holds (full, compact, or one plain status line, which
// a window of one row holds too, and which ends with "+N" where N LEDs do
// not fit on it), no line ever wider than the window, the last included; a
// resize clears the screen and redraws, and Ctrl-Z leaves the terminal as
// led-sim found it, fg draws the frame whole again. The header names what
// runs and the process that wrote last; what does not fit on its line goes
// on a second one where the window has the room, and a name cut to fit
// ends with "...". When the run is over, a plain line says how it ended.
// Otherwise (a pipe, NO_COLOR not empty, TERM=dumb) each step is one plain line,
// the same as the status line (chip_model.h), and nothing else; the lines
// go out whenever led-sim is about to wait (catch_up()).
#ifndef LED_SIM_TERMINAL_H
#define LED_SIM_TERMINAL_H

#include "timeline.h"

#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace led_sim {

// The process that wrote last, as the header names it.
struct writer {
    std::string what; // with a COMMAND, its command line: "led r breathe"
    pid_t pid = 0;    // 0: none
};

class view {
  public:
    // `title`: what runs, "led r breathe" or the COMMAND as a shell line.
    view(bool command, std::string title);
    // Takes the terminal's signals (resize, Ctrl-Z, fg) from now on.
    void start();
    // The writer the header names; the next frame shows it.
    void set_writer(writer w);
    // The COMMAND has ended; the effects it started may run on.
    void command_ended() { command_ended_ = true; }
    // Shows new steps: every one as a line, or the latest in the next frame.
    void show(const std::vector<step> &steps);
    // When the next frame is due (clock.h), `never` while none waits.
    double frame_due() const;
    // Draws the frame that waits if it is due, and writes out the lines
    // kept back: before led-sim waits.
    void catch_up();
    // Handles a resize, Ctrl-Z or fg since the last call.
    void terminal_events();
    // The run is over: the last frame without "Ctrl-C stops" (or `last`
    // when there is one) and, when drawing, `how_it_ended` under it; then
    // the terminal as led-sim found it.
    void finish(const std::vector<step> &last, const std::string &how_it_ended);

  private:
    std::vector<std::string> header(double t, bool live, size_t width, bool two_lines) const;
    std::string writer_label(size_t width) const;
    std::string bold_part(const std::string &time, size_t width) const;
    std::vector<std::string> choose_layout(double t, const chip &regs, bool live) const;
    void draw(double t, const chip &regs, bool live);
    void read_size();
    void quiet_terminal();
    void restore();

    bool command_;
    std::string title_;
    writer writer_;
    bool command_ended_ = false;
    bool tty_ = false;  // drawing on a colour terminal
    unsigned cols_ = 0; // the terminal's size; 0: not known
    unsigned rows_ = 0;
    size_t lines_ = 0;       // lines of the frame on screen now; 0: none
    bool clear_ = false;     // clear the screen before the next frame
    bool open_line_ = false; // the cursor is on the frame's one line, not below it
    bool drawn_ = false;     // a frame was drawn: the terminal needs restoring
    bool quiet_ = false;     // the terminal's echo is off
    termios saved_mode_{};
    bool have_last_ = false;
    double last_time_ = 0;
    chip last_regs_{};
    bool pending_ = false; // the frame on screen is not the latest
    double drawn_at_ = 0;  // when the last frame was drawn
};

// A word as a shell would need it to see it as one.
std::string shell_word(const std::string &w);

// What runs, as the view and the picture name it: "led r breathe" for
// COLOUR STATE, the COMMAND as a shell line.
std::string title_of(bool command_form, const std::vector<std::string> &words);

} // namespace led_sim

#endif
