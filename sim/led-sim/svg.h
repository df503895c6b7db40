// The run as an animated SVG picture: each LED a circle whose colour
// changes at the steps' times (discrete SMIL animation, looping over the
// whole run). The steps that change a colour go to a spool as they come,
// an unnamed file that no crash leaves behind, so that led-sim's memory
// stays the same however long the run; the picture is made from it at the
// end. Where the spool and the picture are written, and when: targets.h.
#ifndef LED_SIM_SVG_H
#define LED_SIM_SVG_H

#include "timeline.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace led_sim {

// Where a text made in pieces goes: false to stop making it.
using piece_sink = std::function<bool(std::string_view)>;

class svg_picture {
  public:
    svg_picture() = default;
    svg_picture(const svg_picture &) = delete;
    svg_picture &operator=(const svg_picture &) = delete;
    ~svg_picture();

    // Spools in an unnamed file in `dir`; the board starts as `start`. A
    // message if the file cannot be made.
    std::string open(const std::string &dir, const chip &start);
    bool is_open() const { return fd_ >= 0; }
    void add(const std::vector<step> &steps);
    // The steps are all in; "" or why the spool fell short.
    std::string close_spool();
    // The picture of the run, `end` seconds long, with its title: handed
    // to `out` in pieces, the same each time; false if the spool could not
    // be read back or `out` stopped it.
    bool write(double end, const std::string &title, const piece_sink &out) const;

  private:
    using colours = std::array<std::array<uint8_t, 3>, board::led_count>;
    void spool(double time, const colours &c);
    bool flush();
    bool each_record(const std::function<void(double, const colours &)> &on) const;
    bool write_changes(size_t led, bool times, double end, std::string &f,
                       const std::function<void()> &spill) const;

    int fd_ = -1;
    int error_ = 0; // of a spool write that failed
    chip start_{};
    bool started_ = false;
    double last_time_ = 0;
    std::array<size_t, board::led_count>
        changes_{}; // each LED's colour changes, the first included
    colours first_{};
    colours last_{};
    std::string buffer_; // records not yet written
    off_t spooled_ = 0;  // bytes written
};

} // namespace led_sim

#endif
