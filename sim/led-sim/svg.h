// The run as an animated SVG picture: each LED a circle whose colour
// changes at the steps' times (discrete SMIL animation, looping over the
// whole run). The file is written beside the target and renamed over it
// only when the run succeeded; otherwise the old file stays as it was.
#ifndef LED_SIM_SVG_H
#define LED_SIM_SVG_H

#include "timeline.h"

#include <string>
#include <vector>

namespace led_sim {

std::string svg_of(const std::vector<step> &history, const chip &start, double end,
                   const std::string &title);

class picture_file {
  public:
    picture_file() = default;
    picture_file(const picture_file &) = delete;
    picture_file &operator=(const picture_file &) = delete;
    ~picture_file() { discard(); }

    // Makes the new file beside `target`; a message if it cannot.
    std::string open(const std::string &target);
    bool is_open() const { return fd_ >= 0; }
    // Writes `text` and puts the file in the target's place; a message if
    // it cannot (the target is then untouched).
    std::string commit(const std::string &text);
    void discard();

  private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

} // namespace led_sim

#endif
