/*
 * Turns a run's steps into an animated picture in two stages, so that memory stays bounded however
 * many steps there are. open() sets the spool and the starting registers, add() passes each step
 * through spool(), which buffers a record only when some LED changed colour, and flush() moves the
 * buffer to the file. close_spool() has to come before write(), since records still in the buffer
 * are not in the file that write() reads. write() then rereads the spool twice for each animated
 * LED, once for the times and once for the colours.
 */
#include "svg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace led_sim {

namespace {

constexpr int svg_pitch = 48; // pixels from one LED to the next
constexpr int svg_margin = 30;
constexpr int svg_height = 72;
constexpr mode_t spool_mode = 0600;
// A spool record: the step's time, then each LED's red, green and blue.
constexpr size_t rgb_bytes = 3;
constexpr size_t record_size = sizeof(double) + static_cast<size_t>(board::led_count) * rgb_bytes;
constexpr size_t number_room = 32;
constexpr size_t records_at_once = 2048;
// A whole number of records, so that a full read in each_record() ends on a record boundary and
// none is split between two buffers.
constexpr size_t chunk = record_size * records_at_once;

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

// An unnamed file in `dir`, or a named one removed at once where the file
// system cannot make one without a name.
int unnamed_file(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, spool_mode);
    // Only these three errors mean that the file system or kernel lacks O_TMPFILE. Others, such as
    // a missing directory or no permission, would hit a named file too, so they go back with errno
    // as it is.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name = dir + "/.led-sim-spool.XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0)
        unlink(name.c_str());
    return named;
}

std::string hex_of(const std::array<uint8_t, 3> &c) { return hex_colour({c[0], c[1], c[2]}); }

// The two per change, as append_format would write them with "%.5g" and
// hex_colour(), without its allocations: a long run has millions.
void append_key_time(std::string &out, double t)
{
    char buf[number_room];
    const int n = snprintf(buf, sizeof buf, "%.5g", t);
    // snprintf returns a negative number on an error, which as a size_t would be a huge length; it
    // counts as nothing written.
    out.append(buf, static_cast<size_t>(std::max(n, 0)));
}

void append_hex(std::string &out, const std::array<uint8_t, 3> &c)
{
    char buf[sizeof "#rrggbb"];
    out.append(buf, put_hex_colour(buf, {c[0], c[1], c[2]}));
}

} // namespace

svg_picture::~svg_picture()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string svg_picture::open(const std::string &dir, const chip &start)
{
    fd_ = unnamed_file(dir);
    if (fd_ < 0)
        return "can't make the picture's spool in " + dir + ": " + strerror(errno);
    start_ = start;
    return {};
}

// Does nothing until open() has succeeded. If the first step comes at 2.5 s, the starting colours
// are spooled at 0 first, so that the animation has a value from its beginning; if it comes at 0,
// its own colours take that place.
void svg_picture::add(const std::vector<step> &steps)
{
    if (!is_open())
        return;
    const auto colours_of = [](const chip &regs) {
        colours c{};
        for (int i = 0; i < leds; ++i) {
            const rgb l = led_colour(regs, i);
            c[static_cast<size_t>(i)] = {static_cast<uint8_t>(l.r), static_cast<uint8_t>(l.g),
                                         static_cast<uint8_t>(l.b)};
        }
        return c;
    };
    for (const step &s : steps) {
        // The board as it started, until the first step.
        if (!started_ && s.time > 0)
            spool(0, colours_of(start_));
        started_ = true;
        spool(s.time, colours_of(s.regs));
    }
}

// A step goes to the spool only where it changes a colour; each LED's
// first colour, last colour and number of changes are kept here.
void svg_picture::spool(double time, const colours &c)
{
    // Kept even for a step that changes no colour: write() stretches the picture to this time.
    last_time_ = time;
    bool changed = false;
    // A count of 0 marks an LED without a colour yet, so the first call counts a change for each
    // LED and writes a record. An LED that goes red, red, blue ends with a count of 2, red as its
    // first colour and blue as its last.
    for (size_t i = 0; i < c.size(); ++i)
        if (changes_[i] == 0 || c[i] != last_[i]) {
            if (changes_[i]++ == 0)
                first_[i] = c[i];
            last_[i] = c[i];
            changed = true;
        }
    if (!changed)
        return;
    char record[record_size];
    memcpy(record, &time, sizeof time);
    memcpy(record + sizeof time, c.data(), sizeof c);
    buffer_.append(record, sizeof record);
    if (buffer_.size() >= chunk)
        (void)flush();
}

bool svg_picture::flush()
{
    // Once error_ is set the loop is skipped for good, yet the buffer is still cleared, so a full
    // disk doesn't make memory grow with the run. A short write goes on from `done`, and spooled_
    // counts just the bytes that reached the file.
    for (size_t done = 0; error_ == 0 && done < buffer_.size();) {
        const ssize_t n = pwrite(fd_, buffer_.data() + done, buffer_.size() - done, spooled_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
        spooled_ += n;
    }
    buffer_.clear();
    return error_ == 0;
}

std::string svg_picture::close_spool()
{
    // A run without steps still gets one record, the starting colours at 0, and each LED is then
    // drawn in its starting colour.
    if (!started_)
        add({{0, start_, 0}});
    return flush() ? "" : std::string("can't spool the picture: ") + strerror(error_);
}

// Calls `on` for every record of the spool, in order.
bool svg_picture::each_record(const std::function<void(double, const colours &)> &on) const
{
    std::string buf(chunk, '\0');
    for (off_t at = 0; at < spooled_;) {
        const ssize_t n = pread(fd_, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        // An early end of file or a part of a record means that the spool is not what flush()
        // counted, so the reading fails rather than hand on a torn record.
        if (n <= 0 || static_cast<size_t>(n) % record_size != 0)
            return false;
        for (size_t r = 0; r < static_cast<size_t>(n); r += record_size) {
            double time = 0;
            colours c{};
            memcpy(&time, buf.data() + r, sizeof time);
            memcpy(c.data(), buf.data() + r + sizeof time, sizeof c);
            on(time, c);
        }
        at += n;
    }
    return true;
}

// One LED's changes, as keyTimes (`times`) or values: the records where
// its colour differs from the one before.
bool svg_picture::write_changes(size_t led, bool times, double end, std::string &f,
                                const std::function<void()> &spill) const
{
    // A record holds the colours of all LEDs and is there because at least one changed, so this
    // LED's repeats have to be skipped. Both passes skip the same records, which gives keyTimes
    // and values the equal lengths that SMIL asks for. With `end` 4 and changes at 0, 1 and 3 s,
    // the times come out as 0;0.25;0.75.
    bool any = false;
    std::array<uint8_t, 3> before{};
    return each_record([&](double t, const colours &c) {
        if (any && c[led] == before)
            return;
        if (any)
            f += ';';
        if (times)
            append_key_time(f, std::min(t / end, 1.0));
        else
            append_hex(f, c[led]);
        any = true;
        before = c[led];
        spill();
    });
}

bool svg_picture::write(double end, const std::string &title, const piece_sink &out) const
{
    // No step may lie beyond the end, or its key time would exceed 1.
    end = std::max(end, last_time_);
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
    bool ok = true;
    // Pieces of about a chunk each go out as they fill.
    const auto spill = [&] {
        if (ok && f.size() >= chunk) {
            ok = out(f);
            f.clear();
        }
    };
    for (size_t i = 0; i < changes_.size() && ok; ++i) {
        // A single colour needs no animation, and an `end` of 0 would be a division by zero in the
        // key times. With several changes all at time 0, the circle gets the last colour, the one
        // the run ended with.
        const bool animated = changes_[i] > 1 && end > 0;
        append_format(f, "<circle cx=\"%d\" cy=\"28\" r=\"16\" fill=\"%s\"",
                      svg_margin + static_cast<int>(i) * svg_pitch,
                      hex_of(animated ? first_[i] : last_[i]).c_str());
        if (!animated) {
            f += "/>\n";
            continue;
        }
        append_format(f,
                      "><animate attributeName=\"fill\" dur=\"%.3fs\" calcMode=\"discrete\" "
                      "repeatCount=\"indefinite\" keyTimes=\"",
                      end);
        ok = ok && write_changes(i, true, end, f, spill);
        f += "\" values=\"";
        ok = ok && write_changes(i, false, end, f, spill);
        f += "\"/></circle>\n";
    }
    f += "</g>\n<g fill=\"#aaaaaa\" font-family=\"sans-serif\" font-size=\"11\" "
         "text-anchor=\"middle\">\n";
    for (int i = 0; i < leds; ++i)
        append_format(f, "<text x=\"%d\" y=\"62\">LED%d</text>\n", svg_margin + i * svg_pitch,
                      i + 1);
    f += "</g>\n</svg>\n";
    return ok && out(f);
}

} // namespace led_sim
