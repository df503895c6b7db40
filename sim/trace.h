// Reading the simulator's trace: one event a line, "PID EVENT ARGS...",
// where the last word of most events is their result ("ok", a number or an
// errno name). The line formats themselves are listed in sim_adapter.cpp.
//
//   trace_follower f(path);
//   f.poll([](const trace_event &e) { if (e.kind == "write") ...; });
#ifndef LED_TRACE_H
#define LED_TRACE_H

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace ledtrace {

inline constexpr std::size_t pid_digits_max = 9; // a pid fits an int
inline constexpr int decimal_base = 10;
inline constexpr std::size_t read_size = 65536;

struct trace_event {
    pid_t pid = 0;
    std::string kind;              // "write", "pause", "fork", ...
    std::vector<std::string> args; // the words after the kind
    std::string text;              // the line without its pid

    // The n-th argument as a number (decimal, or 0x hexadecimal), if it is one.
    std::optional<unsigned long> number(std::size_t n) const
    {
        if (n >= args.size() || args[n].empty())
            return std::nullopt;
        const std::string &a = args[n];
        const bool hex = a.size() > 2 && a[0] == '0' && a[1] == 'x';
        const char *digits = a.c_str() + (hex ? 2 : 0);
        // Digits of the base only: strtoul alone would take a sign, spaces
        // or a second 0x.
        if (a.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789", hex ? 2 : 0) !=
            std::string::npos)
            return std::nullopt;
        errno = 0;
        const unsigned long v = std::strtoul(digits, nullptr, hex ? 16 : 10);
        if (errno == ERANGE)
            return std::nullopt;
        return v;
    }
    // The n-th argument as a number only if it is written in that base: a
    // plain decimal, or 0x and hexadecimal digits (no second prefix).
    std::optional<unsigned long> decimal_arg(std::size_t n) const
    {
        return hex_prefixed(n) ? std::nullopt : number(n);
    }
    std::optional<unsigned long> hex_arg(std::size_t n) const
    {
        return hex_prefixed(n) ? number(n) : std::nullopt;
    }
    bool hex_prefixed(std::size_t n) const
    {
        return n < args.size() && args[n].size() > 2 && args[n].compare(0, 2, "0x") == 0;
    }
};

// The kind of one line (its second word) without splitting the rest, for
// a reader that scans a long trace for a few kinds; "" if there is none.
inline std::string_view line_kind(std::string_view line)
{
    const std::size_t pid_end = line.find(' ', line.find_first_not_of(' '));
    const std::size_t start = line.find_first_not_of(' ', pid_end);
    if (pid_end == std::string_view::npos || start == std::string_view::npos)
        return {};
    return line.substr(start, line.find(' ', start) - start);
}

// Splits one line (without its line end) into `e`, whose strings keep
// their room from the line before, so that a long trace is read without an
// allocation a line; false, and `e` left unspecified, if it has no pid and
// kind.
inline bool parse_into(std::string_view line, trace_event &e)
{
    std::string_view pid_word;
    std::string_view kind_word;
    std::size_t words = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i == start)
            continue;
        const std::string_view w = line.substr(start, i - start);
        if (words == 0)
            pid_word = w;
        else if (words == 1)
            kind_word = w;
        else if (words - 2 < e.args.size())
            e.args[words - 2].assign(w);
        else
            e.args.emplace_back(w);
        ++words;
    }
    if (words < 2 || pid_word.find_first_not_of("0123456789") != std::string_view::npos ||
        pid_word.size() > pid_digits_max)
        return false;
    e.args.resize(words - 2);
    int pid = 0;
    std::from_chars(pid_word.data(), pid_word.data() + pid_word.size(), pid, decimal_base);
    e.pid = static_cast<pid_t>(pid);
    e.kind.assign(kind_word);
    e.text.assign(line.substr(line.find(' ') + 1));
    return true;
}

// The same, as a new event; nullopt if it has no pid and kind.
inline std::optional<trace_event> parse_line(std::string_view line)
{
    trace_event e;
    if (!parse_into(line, e))
        return std::nullopt;
    return e;
}

// Follows a trace file as it grows: each poll hands over the lines that
// have been completed since the last one. The file may not exist yet.
class trace_follower {
  public:
    // With `drop_read`, the follower owns the file and gives back the disk
    // space of what it has read (drop_read() below).
    explicit trace_follower(std::string path, bool drop_read = false)
        : path_(std::move(path)), drop_(drop_read)
    {
    }
    trace_follower(const trace_follower &) = delete;
    trace_follower &operator=(const trace_follower &) = delete;
    ~trace_follower()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Calls on_event for every new complete line (with the one event it
    // reuses for each: keep a copy, not the reference); returns how many. At most
    // `max_reads` reads of the file per call, so that a caller can take
    // turns with other work while a writer keeps the file growing.
    template <typename F>
    std::size_t poll(F &&on_event, std::size_t max_reads = SIZE_MAX)
    {
        return poll_lines(
            [&](std::string_view line) {
                if (!parse_into(line, event_))
                    return false;
                on_event(std::as_const(event_));
                return true;
            },
            max_reads);
    }

    // The same with each line as it stands, without its line end, for a
    // reader of long traces that needs only a few of its words; on_line
    // returns whether it counts the line.
    template <typename F>
    std::size_t poll_lines(F &&on_line, std::size_t max_reads = SIZE_MAX)
    {
        if (fd_ < 0)
            fd_ = open(path_.c_str(), (drop_ ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd_ < 0)
            return 0;
        std::size_t count = 0;
        char buf[read_size];
        ssize_t n;
        for (; max_reads > 0 && (n = read(fd_, buf, sizeof buf)) > 0; --max_reads) {
            partial_.append(buf, static_cast<std::size_t>(n));
            read_ += static_cast<off_t>(n);
            if (skipping_) {
                const std::size_t nl = partial_.find('\n');
                partial_.erase(0, nl == std::string::npos ? partial_.size() : nl + 1);
                skipping_ = nl == std::string::npos;
            }
            std::size_t start = 0;
            for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
                 start = nl + 1)
                if (on_line(std::string_view(partial_).substr(start, nl - start)))
                    ++count;
            partial_.erase(0, start);
            if (partial_.size() > line_max) {
                // No line is this long: it is dropped, up to its end.
                partial_.clear();
                skipping_ = true;
            }
            if (drop_)
                drop_read(); // as it goes: a writer may keep the reader here a long time
        }
        return count;
    }

    // With drop_read, the bytes from `offset` on stay on disk even once
    // read: another reader of the file has not had them yet.
    void keep_from(off_t offset) { keep_ = offset; }
    // Bytes of the file read so far.
    off_t bytes_read() const { return read_; }

  private:
    // Frees the disk blocks of the lines already read; the file keeps its
    // length (the writers append with O_APPEND), the part before the end
    // now a hole. A file system that cannot punch holes keeps it all.
    void drop_read()
    {
        const off_t done =
            std::min(read_ - static_cast<off_t>(partial_.size()), keep_) / drop_unit * drop_unit;
        if (done - dropped_ < drop_unit)
            return;
        if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, dropped_, done - dropped_) ==
            0)
            dropped_ = done;
        else
            drop_ = false;
    }

    static constexpr off_t drop_unit = 65536;
    static constexpr std::size_t line_max = 1U << 20U;
    trace_event event_; // the line in hand: its room is kept for the next
    std::string path_;
    bool drop_ = false;
    int fd_ = -1;
    off_t read_ = 0;    // bytes read so far
    off_t dropped_ = 0; // bytes given back
    off_t keep_ = std::numeric_limits<off_t>::max();
    std::string partial_;   // a line not yet complete
    bool skipping_ = false; // the rest of a line too long to keep
};

// Every complete line of the trace at `path` as it stands now.
inline std::vector<trace_event> read_all(const std::string &path)
{
    std::vector<trace_event> out;
    trace_follower f(path);
    f.poll([&](const trace_event &e) { out.push_back(e); });
    return out;
}

} // namespace ledtrace

#endif
