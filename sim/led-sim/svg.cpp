#include "svg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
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
constexpr size_t chunk = record_size * records_at_once;
// A repeat is looked for over this many changes a period at most, and
// taken once two periods are alike: an effect's period is 20 at most.
constexpr size_t longest_period = 64;
constexpr double shortest_length = 0.001; // seconds an animation lasts at the least

// Two times a repeat takes for the same: a step's time on the tool's clock
// is a sum of pauses, off by the rounding of each.
bool same_time(double a, double b)
{
    constexpr double absolute = 1e-6;
    constexpr double relative = 1e-9;
    return std::abs(a - b) <= absolute + relative * std::max(std::abs(a), std::abs(b));
}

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
    last_time_ = time;
    bool changed = false;
    for (size_t i = 0; i < c.size(); ++i)
        if (changes_[i] == 0 || c[i] != last_[i]) {
            if (changes_[i]++ == 0)
                first_[i] = c[i];
            last_[i] = c[i];
            changed = true;
        }
    if (!changed)
        return;
    take({time, time - last_change_, c});
    last_change_ = time;
}

// A change either goes on the repeat being followed, or waits among the
// recent ones until it is too old to begin one.
void svg_picture::take(const change &ch)
{
    if (repeat_) {
        if (continues(ch)) {
            ++repeat_->count;
            repeat_->last = ch;
            return;
        }
        look_for_repeat(end_repeat());
    }
    look_for_repeat(ch);
}

// Among the recent changes, a repeat begins once the latest 2p are two
// periods of p alike.
void svg_picture::look_for_repeat(const change &ch)
{
    recent_.push_back(ch);
    if (alike_.empty())
        alike_.resize(longest_period);
    const size_t n = recent_.size();
    size_t period = 0;
    for (size_t p = 1; p <= longest_period; ++p) {
        size_t &a = alike_[p - 1];
        const bool alike =
            p < n && recent_[n - 1 - p].c == ch.c && same_time(recent_[n - 1 - p].gap, ch.gap);
        a = alike ? a + 1 : 0;
        if (period == 0 && a >= p)
            period = p;
    }
    if (period != 0)
        begin_repeat(period);
    else if (n > 2 * longest_period) {
        put(recent_.front());
        recent_.pop_front();
    }
}

bool svg_picture::continues(const change &ch) const
{
    const repeat &r = *repeat_;
    const size_t p = r.pattern.size();
    const change &want = r.pattern[r.count % p];
    const size_t periods = r.count / p;
    const double at = r.pattern[0].time + static_cast<double>(periods) * r.period +
                      (want.time - r.pattern[0].time);
    return want.c == ch.c && same_time(at, ch.time);
}

// The latest 2 × `period` changes are two periods alike: the first is the
// pattern, and what came before it goes out as plain changes.
void svg_picture::begin_repeat(size_t period)
{
    const size_t from = recent_.size() - 2 * period;
    for (size_t i = 0; i < from; ++i)
        put(recent_[i]);
    repeat r;
    r.pattern.assign(recent_.begin() + static_cast<std::ptrdiff_t>(from),
                     recent_.begin() + static_cast<std::ptrdiff_t>(from + period));
    r.period = recent_[from + period].time - recent_[from].time;
    r.count = 2 * period;
    r.last = recent_.back();
    repeat_ = std::move(r);
    recent_.clear();
    std::ranges::fill(alike_, 0);
}

// The repeat ends before its last change, which begins the plain changes
// after it (returned): the colours after the repeat are that change's
// until the next.
svg_picture::change svg_picture::end_repeat()
{
    repeat r = std::move(*repeat_);
    repeat_.reset();
    stretches_.push_back({spooled_ + static_cast<off_t>(buffer_.size()), r.pattern.size(),
                          r.pattern[0].time, r.period});
    for (const change &ch : r.pattern) {
        char record[record_size];
        memcpy(record, &ch.time, sizeof ch.time);
        memcpy(record + sizeof ch.time, ch.c.data(), sizeof ch.c);
        buffer_.append(record, sizeof record);
    }
    recent_.clear();
    std::ranges::fill(alike_, 0);
    return r.last;
}

// A plain change to the spool, on the stretch of plain changes before it.
void svg_picture::put(const change &ch)
{
    const off_t at = spooled_ + static_cast<off_t>(buffer_.size());
    if (stretches_.empty() || stretches_.back().period != 0 ||
        stretches_.back().at + static_cast<off_t>(stretches_.back().records * record_size) != at)
        stretches_.push_back({at, 0, ch.time, 0});
    ++stretches_.back().records;
    char record[record_size];
    memcpy(record, &ch.time, sizeof ch.time);
    memcpy(record + sizeof ch.time, ch.c.data(), sizeof ch.c);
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
    if (!started_)
        add({{0, start_, 0}});
    if (repeat_)
        recent_.push_back(end_repeat());
    for (const change &ch : recent_)
        put(ch);
    recent_.clear();
    return flush() ? "" : std::string("can't spool the picture: ") + strerror(error_);
}

// Calls `on` for every record of stretch `s`, in order.
bool svg_picture::each_record(const stretch &s,
                              const std::function<void(double, const colours &)> &on) const
{
    std::string buf(chunk, '\0');
    const off_t end = s.at + static_cast<off_t>(s.records * record_size);
    for (off_t at = s.at; at < end;) {
        const ssize_t n =
            pread(fd_, buf.data(), std::min(buf.size(), static_cast<size_t>(end - at)), at);
        if (n < 0 && errno == EINTR)
            continue;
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

// One LED's changes in stretch `s`, as keyTimes (`times`: fractions of
// `length`, from the stretch's start) or values: the first record, and
// those where its colour differs from the one before.
bool svg_picture::write_changes(size_t led, const stretch &s, double length, bool times,
                                std::string &f, const std::function<void()> &spill) const
{
    bool any = false;
    std::array<uint8_t, 3> before{};
    return each_record(s, [&](double t, const colours &c) {
        if (any && c[led] == before)
            return;
        if (any)
            f += ';';
        if (times)
            append_key_time(f, std::clamp((t - s.start) / length, 0.0, 1.0));
        else
            append_hex(f, c[led]);
        any = true;
        before = c[led];
        spill();
    });
}

// One LED's animations. Each stretch's begins where the one before ends,
// the first at the start and again once the last has ended; a run of one
// stretch has one animation over the whole run.
bool svg_picture::write_animations(size_t led, double end, std::string &f,
                                   const std::function<void()> &spill) const
{
    const size_t n = stretches_.size();
    bool ok = true;
    for (size_t k = 0; k < n && ok; ++k) {
        const stretch &s = stretches_[k];
        const double to = k + 1 < n ? stretches_[k + 1].start : end;
        const double length = std::max(to - s.start, shortest_length);
        if (n == 1) {
            append_format(f,
                          "<animate attributeName=\"fill\" dur=\"%.3fs\" calcMode=\"discrete\" "
                          "repeatCount=\"indefinite\" keyTimes=\"",
                          end);
        } else {
            append_format(f, "<animate id=\"l%zus%zu\" attributeName=\"fill\" begin=\"", led, k);
            if (k == 0)
                append_format(f, "0s;l%zus%zu.end", led, n - 1);
            else
                append_format(f, "l%zus%zu.end", led, k - 1);
            if (s.period > 0)
                append_format(f, "\" dur=\"%.6fs\" repeatDur=\"%.6fs\"", s.period, length);
            else
                append_format(f, "\" dur=\"%.6fs\"", length);
            f += " calcMode=\"discrete\" fill=\"freeze\" keyTimes=\"";
        }
        const double span = s.period > 0 ? s.period : (n == 1 ? end : length);
        ok = write_changes(led, s, span, true, f, spill);
        f += "\" values=\"";
        ok = ok && write_changes(led, s, span, false, f, spill);
        f += "\"/>";
    }
    return ok;
}

bool svg_picture::write(double end, const std::string &title, const piece_sink &out) const
{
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
        const bool animated = changes_[i] > 1 && end > 0;
        append_format(f, "<circle cx=\"%d\" cy=\"28\" r=\"16\" fill=\"%s\"",
                      svg_margin + static_cast<int>(i) * svg_pitch,
                      hex_of(animated ? first_[i] : last_[i]).c_str());
        if (!animated) {
            f += "/>\n";
            continue;
        }
        f += ">";
        ok = write_animations(i, end, f, spill) && ok; // a piece that went out may have failed
        f += "</circle>\n";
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
