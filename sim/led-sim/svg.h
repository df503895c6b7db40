// The run as an animated SVG picture: each LED a circle whose colour
// changes at the steps' times (discrete SMIL animation, looping over the
// whole run). The steps that change a colour go to a spool as they come,
// an unnamed file that no crash leaves behind, so that led-sim's memory
// stays the same however long the run; the picture is made from it at the
// end. Where the spool and the picture are written, and when: targets.h.
//
// A stretch of changes that repeats, the same colours after the same gaps
// (an effect on the tool's own clock), is spooled once with its period:
// the picture gives each LED one animation a stretch, the plain changes
// and each repeating one, played one after the other, so that its size
// follows what changes and not how long it repeats.
#ifndef LED_SIM_SVG_H
#define LED_SIM_SVG_H

#include "timeline.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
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
    struct change {
        double time;
        double gap; // since the change before
        colours c;
    };
    // The spool's records from `at` on, one after the other: the changes of
    // a stretch, or the first period of a repeating one. It lasts from
    // `start` to the next one's start, or the end.
    struct stretch {
        off_t at;
        size_t records;
        double start;
        double period; // 0: plain changes
    };
    struct repeat {
        std::vector<change> pattern; // its first period
        double period = 0;
        size_t count = 0; // the changes it has covered
        change last{};
    };
    void spool(double time, const colours &c);
    void take(const change &ch);
    void look_for_repeat(const change &ch);
    bool continues(const change &ch) const;
    void begin_repeat(size_t records);
    change end_repeat();
    void put(const change &ch);
    bool flush();
    bool each_record(const stretch &s,
                     const std::function<void(double, const colours &)> &on) const;
    bool write_animations(size_t led, double end, std::string &f,
                          const std::function<void()> &spill) const;
    bool write_changes(size_t led, const stretch &s, double length, bool times, std::string &f,
                       const std::function<void()> &spill) const;

    int fd_ = -1;
    int error_ = 0; // of a spool write that failed
    chip start_{};
    bool started_ = false;
    double last_time_ = 0;
    double last_change_ = 0;
    std::array<size_t, board::led_count>
        changes_{}; // each LED's colour changes, the first included
    colours first_{};
    colours last_{};
    std::deque<change> recent_; // not spooled yet: a repeat may begin in them
    std::vector<size_t> alike_; // [p - 1]: the latest changes that equal the one p before
    std::optional<repeat> repeat_;
    std::vector<stretch> stretches_;
    std::string buffer_; // records not yet written
    off_t spooled_ = 0;  // bytes written
};

} // namespace led_sim

#endif
