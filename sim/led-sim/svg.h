// The run as an animated SVG picture: each LED a circle whose colour
// changes at the steps' times (discrete SMIL animation, looping over the
// whole run). Where it is written, and when: targets.h.
#ifndef LED_SIM_SVG_H
#define LED_SIM_SVG_H

#include "timeline.h"

#include <string>
#include <vector>

namespace led_sim {

std::string svg_of(const std::vector<step> &history, const chip &start, double end,
                   const std::string &title);

} // namespace led_sim

#endif
