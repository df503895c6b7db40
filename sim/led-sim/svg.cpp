#include "svg.h"

#include <algorithm>

namespace led_sim {

namespace {

constexpr int svg_pitch = 48; // pixels from one LED to the next
constexpr int svg_margin = 30;
constexpr int svg_height = 72;

std::string xml_text(const std::string &s)
{
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string svg_of(const std::vector<step> &history, const chip &start, double end,
                   const std::string &title)
{
    std::vector<step> steps = history;
    if (steps.empty() || steps.front().time > 0)
        steps.insert(steps.begin(), {0, start, 0});
    end = std::max(end, steps.back().time);
    const int width = 2 * svg_margin + (leds - 1) * svg_pitch;
    std::string f;
    append_format(f,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\">\n",
                  width, svg_height, width, svg_height);
    f += "<title>" + xml_text(title) + "</title>\n";
    append_format(f, "<rect width=\"%d\" height=\"%d\" rx=\"8\" fill=\"#202020\"/>\n", width,
                  svg_height);
    f += "<g stroke=\"#555555\" stroke-width=\"2\">\n";
    for (int i = 0; i < leds; ++i) {
        std::vector<std::pair<double, std::string>> changes;
        for (const step &st : steps) {
            const std::string c = hex_colour(led_colour(st.regs, i));
            if (changes.empty() || changes.back().second != c)
                changes.emplace_back(st.time, c);
        }
        const bool animated = changes.size() > 1 && end > 0;
        const std::string &first = animated ? changes.front().second : changes.back().second;
        append_format(f, "<circle cx=\"%d\" cy=\"28\" r=\"16\" fill=\"%s\"",
                      svg_margin + i * svg_pitch, first.c_str());
        if (!animated) {
            f += "/>\n";
            continue;
        }
        std::string times;
        std::string values;
        for (const auto &[t, c] : changes) {
            append_format(times, "%s%.5g", times.empty() ? "" : ";", std::min(t / end, 1.0));
            values += (values.empty() ? "" : ";") + c;
        }
        append_format(f,
                      "><animate attributeName=\"fill\" dur=\"%.3fs\" calcMode=\"discrete\" "
                      "repeatCount=\"indefinite\" keyTimes=\"%s\" values=\"%s\"/></circle>\n",
                      end, times.c_str(), values.c_str());
    }
    f += "</g>\n<g fill=\"#aaaaaa\" font-family=\"sans-serif\" font-size=\"11\" "
         "text-anchor=\"middle\">\n";
    for (int i = 0; i < leds; ++i)
        append_format(f, "<text x=\"%d\" y=\"62\">LED%d</text>\n", svg_margin + i * svg_pitch,
                      i + 1);
    return f + "</g>\n</svg>\n";
}

} // namespace led_sim
