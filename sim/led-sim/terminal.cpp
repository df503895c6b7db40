#include "terminal.h"

#include "clock.h"
#include "signals.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

namespace led_sim {

using ledclock::never;
using ledclock::now;

namespace {

constexpr unsigned char utf8_tail_mask = 0xC0; // the bits that mark a UTF-8 continuation byte
constexpr unsigned char utf8_tail = 0x80;
constexpr size_t led_column = 10;             // terminal columns per LED, full layout
constexpr size_t compact_levels = 6;          // columns per LED's levels, compact layout
constexpr double frame_interval_s = 1.0 / 30; // frames a second, at most

volatile sig_atomic_t resized = 0;
volatile sig_atomic_t suspend_asked = 0;
volatile sig_atomic_t continued = 0;
void on_winch(int /*sig*/)
{
    resized = 1;
    wake_from_signal();
}
void on_tstp(int /*sig*/)
{
    suspend_asked = 1;
    wake_from_signal();
}
void on_cont(int /*sig*/)
{
    continued = 1;
    wake_from_signal();
}

void handle(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Output goes to a terminal or a pipe that may be gone (the viewer's reader
// quit): there is nobody left to tell, so a failed write is not an error
// here; SIGPIPE ends the run. Lines wait in the stream's buffer until
// flush(); a frame goes out whole at once.
void put(const std::string &text) { (void)fputs(text.c_str(), stdout); }
void put_now(const std::string &text)
{
    put(text);
    (void)fflush(stdout);
}

bool colour_wanted()
{
    const char *term = getenv("TERM");
    const char *no_color = getenv("NO_COLOR"); // set but empty: as if not set
    return isatty(STDOUT_FILENO) && !(no_color && *no_color) &&
           !(term && strcmp(term, "dumb") == 0);
}

bool utf8_start(char c) { return (static_cast<unsigned char>(c) & utf8_tail_mask) != utf8_tail; }

// Columns a text takes: one per character of UTF-8, escapes excluded.
size_t text_width(const std::string &s)
{
    size_t w = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && !isalpha(static_cast<unsigned char>(s[i])))
                ++i;
            continue;
        }
        if (utf8_start(s[i]))
            ++w;
    }
    return w;
}

// Plain text cut to `width` columns.
std::string cut(const std::string &s, size_t width)
{
    size_t w = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (utf8_start(s[i]) && ++w > width)
            return s.substr(0, i);
    return s;
}

// A name cut to `width` columns ends with the marker, so that it does not
// read as a whole one.
constexpr std::string_view cut_marker = "...";
constexpr size_t marker_room = 4;                       // the marker and one character at least
constexpr char restore_sequence[] = "\x1b[0m\x1b[?25h"; // attributes reset, cursor shown
constexpr std::string_view gap = "   ";                 // between the header's pieces

std::string cut_marked(const std::string &s, size_t width)
{
    if (text_width(s) <= width)
        return s;
    return width >= marker_room ? cut(s, width - cut_marker.size()) + std::string(cut_marker)
                                : cut(s, width);
}

std::string with_gap(const std::string &piece)
{
    return piece.empty() ? piece : std::string(gap) + piece;
}

std::string bold_line(const std::string &bold, const std::string &rest)
{
    return "\x1b[1m" + bold + "\x1b[0m" + rest;
}

// A COMMAND's name in what is left of a line, cut to fit; "" without room.
std::string name_in(const std::string &name, size_t room)
{
    return !name.empty() && room >= gap.size() + marker_room
               ? std::string(gap) + cut_marked(name, room - gap.size())
               : "";
}

// What a fault handler needs to put the terminal back: set while a frame
// is up, the mode as led-sim found it.
volatile sig_atomic_t fault_restores = 0;
volatile sig_atomic_t fault_restores_mode = 0;
termios fault_mode{};

// From a handler of a fault of led-sim's own (signals.h): the cursor shown
// and the terminal's echo back, if led-sim had changed them.
// Async-signal-safe.
void restore_terminal_at_fault()
{
    if (!fault_restores)
        return;
    (void)!write(STDOUT_FILENO, restore_sequence, sizeof restore_sequence - 1);
    if (fault_restores_mode)
        tcsetattr(STDOUT_FILENO, TCSANOW, &fault_mode);
}

std::string background(const rgb &c, const char *blank)
{
    std::string s;
    append_format(s, "\x1b[48;2;%d;%d;%dm%s\x1b[0m", c.r, c.g, c.b, blank);
    return s;
}

// The frame's body, each line without its line end: the full layout or,
// when `compact`, the small one: one row of blocks, the levels.
std::vector<std::string> frame_body(const chip &regs, bool compact, bool levels)
{
    std::string names;
    std::string blocks;
    std::string lv;
    for (int i = 0; i < leds; ++i) {
        const rgb c = led_colour(regs, i);
        const rgb l = led_levels(regs, i);
        const size_t before = lv.size();
        if (compact) {
            blocks += background(c, "    ") + " ";
            append_format(lv, "%d,%d,%d", l.r, l.g, l.b);
        } else {
            append_format(names, " LED%d     ", i + 1);
            blocks += "[" + background(c, "      ") + "]  ";
            append_format(lv, "r%d g%d b%d", l.r, l.g, l.b);
        }
        // At least one space after the levels, even when they fill the column.
        const size_t column = compact ? compact_levels : led_column;
        const size_t used = lv.size() - before;
        lv.append(used < column ? column - used : 1, ' ');
    }
    std::vector<std::string> out;
    if (!compact) {
        out.push_back(names);
        out.push_back(blocks);
    }
    out.push_back(blocks);
    if (levels)
        out.push_back(lv);
    return out;
}

// The status line in `width` columns: the whole step line if it fits, else
// the time and the LEDs' colours as far as they go, and "+N" for the N
// LEDs left out; where not even that fits, the "+N" alone, cut to fit.
std::string status_line(double t, const chip &regs, size_t width)
{
    std::string line = step_line(t, regs);
    if (text_width(line) <= width)
        return line;
    std::vector<std::string> words; // the time, six colours, six levels
    for (size_t at = 0; at < line.size();) {
        const size_t end = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    line = words[0];
    size_t shown = 0;
    constexpr size_t marker_width = 3; // " +N"
    for (size_t i = 1; i <= static_cast<size_t>(leds); ++i) {
        const size_t after = text_width(line) + 1 + words[i].size();
        if (after + (i < static_cast<size_t>(leds) ? marker_width : 0) > width)
            break;
        line += " " + words[i];
        shown = i;
    }
    if (shown == static_cast<size_t>(leds))
        return line;
    const std::string marker = "+" + std::to_string(leds - static_cast<int>(shown));
    if (text_width(line) + 1 + marker.size() <= width)
        return line + " " + marker;
    return cut(marker, width);
}

// How the run ended, in `width` columns: without "led-sim: " where the
// whole does not fit, and cut with the marker where that does not either.
std::string last_line(const std::string &how, size_t width)
{
    if (text_width(how) <= width)
        return how;
    constexpr std::string_view own = "led-sim: ";
    const std::string bare = how.starts_with(own) ? how.substr(own.size()) : how;
    return cut_marked(bare, width);
}

} // namespace

std::string shell_word(const std::string &w)
{
    if (!w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-+./=:,@%") == std::string::npos)
        return w;
    std::string q = "'";
    for (const char c : w)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string title_of(bool command_form, const std::vector<std::string> &words)
{
    if (!command_form) {
        std::string t = "led";
        for (const std::string &w : words)
            t += " " + w;
        return t;
    }
    std::string t;
    for (const std::string &w : words)
        t += (t.empty() ? "" : " ") + shell_word(w);
    return t;
}

view::view(bool command, std::string title) : command_(command), title_(std::move(title))
{
    // A line end or a tab in the title would break the frame.
    for (char &c : title_)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = ' ';
    tty_ = colour_wanted();
}

void view::start()
{
    handle(SIGTSTP, on_tstp);
    if (tty_) {
        read_size();
        handle(SIGWINCH, on_winch);
        handle(SIGCONT, on_cont);
    }
}

void view::read_size()
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        cols_ = ws.ws_col;
        rows_ = ws.ws_row;
    }
}

// The header's lines, each cut to `width`: the time (with COLOUR STATE, after
// its two words), the writer, the hint and the COMMAND, all on one line if
// they fit. Otherwise, with `two_lines`, the names on the first and the
// writer and the hint on the second; else one line with what matters most:
// the time, the writer, the hint, then as much of the COMMAND as there is
// room for.
std::vector<std::string> view::header(double t, bool live, size_t width, bool two_lines) const
{
    std::string time;
    append_format(time, "t %.3f s", t);
    const std::string hint =
        !live ? "" : (command_ && command_ended_ ? "Ctrl-C stops its effects" : "Ctrl-C stops");
    const std::string name = command_ ? (command_ended_ ? "ended: " : "") + title_ : "";
    const std::string bold = bold_part(time, width);
    const std::string whole = with_gap(writer_label(SIZE_MAX)) + with_gap(hint) + with_gap(name);
    if (text_width(bold + whole) <= width)
        return {bold_line(bold, whole)};
    const size_t room = width - text_width(bold);
    if (two_lines && (writer_.pid > 0 || !hint.empty())) {
        const std::string w = writer_label(width);
        const std::string h = text_width(w + with_gap(hint)) <= width ? hint : "";
        return {bold_line(bold, name_in(name, room)), w.empty() ? h : w + with_gap(h)};
    }
    std::string rest;
    size_t left = room;
    for (const std::string &piece :
         {with_gap(writer_label(left > gap.size() ? left - gap.size() : 0)), with_gap(hint)})
        if (!piece.empty() && text_width(piece) <= left) {
            rest += piece;
            left -= text_width(piece);
        }
    return {bold_line(bold, rest + name_in(name, left))};
}

// The bold start of the header: the time, and with COLOUR STATE its two
// words before it, cut (with the marker) to leave the time whole.
std::string view::bold_part(const std::string &time, size_t width) const
{
    if (command_)
        return cut(time, width);
    if (text_width(title_) + gap.size() + text_width(time) <= width)
        return title_ + std::string(gap) + time;
    if (width >= gap.size() + text_width(time) + marker_room)
        return cut_marked(title_, width - gap.size() - text_width(time)) + std::string(gap) + time;
    return cut(time, width);
}

// The writer at most `width` wide: its command line cut to fit, never its
// pid; "" if even that does not fit.
std::string view::writer_label(size_t width) const
{
    if (writer_.pid <= 0)
        return "";
    if (!command_) {
        const std::string label = "effect pid " + std::to_string(writer_.pid);
        return text_width(label) <= width ? label : "";
    }
    const std::string pid = " (pid " + std::to_string(writer_.pid) + ")";
    if (text_width(writer_.what + pid) <= width)
        return writer_.what + pid;
    if (width < text_width(pid) + marker_room)
        return "";
    return cut_marked(writer_.what, width - text_width(pid)) + pid;
}

// The largest layout that fits the window, with its header; below the
// smallest, the plain status line cut to the width.
std::vector<std::string> view::choose_layout(double t, const chip &regs, bool live) const
{
    const size_t width = cols_ > 0 ? cols_ - 1 : SIZE_MAX; // never the last column
    // Largest first: the full frame, compact with levels, compact blocks only.
    constexpr std::array<std::pair<bool, bool>, 3> layouts = {
        {{false, true}, {true, true}, {true, false}}};
    for (const auto &[compact, levels] : layouts) {
        std::vector<std::string> f = frame_body(regs, compact, levels);
        if (cols_ == 0 || rows_ == 0) { // a terminal that does not say: as it always was
            f.insert(f.begin(), header(t, live, width, false).front());
            return f;
        }
        const bool narrow_enough =
            std::ranges::all_of(f, [&](const std::string &l) { return text_width(l) < cols_; });
        if (!narrow_enough || f.size() + 1 >= rows_)
            continue;
        const std::vector<std::string> head = header(t, live, width, f.size() + 2 < rows_);
        f.insert(f.begin(), head.begin(), head.end());
        return f;
    }
    return {status_line(t, regs, cols_ > 1 ? cols_ - 1 : 1)};
}

void view::quiet_terminal()
{
    if (tcgetattr(STDOUT_FILENO, &saved_mode_) == 0) {
        fault_mode = saved_mode_;
        termios quiet = saved_mode_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO); // typed keys would break the frame
        quiet_ = tcsetattr(STDOUT_FILENO, TCSANOW, &quiet) == 0;
        fault_restores_mode = quiet_ ? 1 : 0;
    }
}

void view::restore()
{
    if (!drawn_)
        return;
    if (open_line_)
        put("\n");
    open_line_ = false;
    put_now(restore_sequence);
    if (quiet_)
        tcsetattr(STDOUT_FILENO, TCSANOW, &saved_mode_);
    drawn_ = false;
    quiet_ = false;
    fault_restores = 0;
    fault_restores_mode = 0;
}

void view::draw(double t, const chip &regs, bool live)
{
    have_last_ = true;
    last_time_ = t;
    last_regs_ = regs;
    const std::vector<std::string> frame = choose_layout(t, regs, live);
    std::string f;
    if (clear_) {
        // After a resize the terminal may have rewrapped the old frame
        // anywhere above: only a clear screen is sure to leave one frame.
        f = "\x1b[H\x1b[J";
        lines_ = 0;
    } else if (lines_ > 0) {
        f = "\x1b[" + std::to_string(lines_) + "A";
        if (lines_ != frame.size())
            f += "\r\x1b[J";
    }
    clear_ = false;
    if (!drawn_) {
        f = "\x1b[?25l" + f; // hide the cursor while drawing
        on_own_fault(restore_terminal_at_fault);
        fault_restores = 1;
        quiet_terminal();
    } else if (lines_ == 0) {
        f += "\x1b[?25l";
    }
    // A window of one row keeps the cursor on the status line: a line end
    // there would scroll it away.
    open_line_ = rows_ > 0 && frame.size() >= rows_;
    for (const std::string &line : frame)
        f += "\r\x1b[2K" + line + (open_line_ ? "" : "\n");
    lines_ = open_line_ ? 0 : frame.size();
    drawn_ = true;
    pending_ = false;
    drawn_at_ = now();
    put_now(f);
}

void view::set_writer(writer w)
{
    if (w.pid == writer_.pid && w.what == writer_.what)
        return;
    writer_ = std::move(w);
    if (tty_ && drawn_ && have_last_)
        pending_ = true;
}

void view::show(const std::vector<step> &steps)
{
    if (steps.empty())
        return;
    if (!tty_) {
        for (const step &st : steps)
            put(step_line(st.time, st.regs) + "\n");
        return;
    }
    have_last_ = true;
    last_time_ = steps.back().time;
    last_regs_ = steps.back().regs;
    pending_ = true;
}

double view::frame_due() const { return pending_ ? drawn_at_ + frame_interval_s : never; }

void view::catch_up()
{
    if (pending_ && have_last_ && now() >= frame_due())
        draw(last_time_, last_regs_, true);
    if (!tty_)
        (void)fflush(stdout);
}

// Ctrl-Z: the terminal as led-sim found it, then stop as a job does; on
// fg (or any continue) the frame is drawn whole where the cursor is, and
// after a resize in the new size.
void view::terminal_events()
{
    if (suspend_asked) {
        suspend_asked = 0;
        const bool was_drawn = drawn_;
        restore();
        (void)signal(SIGTSTP, SIG_DFL);
        kill(getpid(), SIGTSTP); // stops here until continued
        handle(SIGTSTP, on_tstp);
        continued = 1;
        lines_ = 0;
        drawn_ = false;
        if (!was_drawn && !pending_)
            have_last_ = false; // nothing was on the screen or due: nothing to redraw
    }
    if (!tty_)
        return;
    bool redraw = false;
    if (continued) {
        continued = 0;
        lines_ = 0; // stopped without a word (SIGSTOP): the old frame stays up
        read_size();
        redraw = true;
    }
    if (resized) {
        resized = 0;
        read_size();
        clear_ = true;
        redraw = true;
    }
    if (redraw && have_last_)
        pending_ = true;
}

void view::finish(const std::vector<step> &last, const std::string &how_it_ended)
{
    if (!last.empty() && tty_)
        draw(last.back().time, last.back().regs, false);
    else if (!last.empty())
        show(last);
    else if (tty_ && have_last_ && (drawn_ || pending_))
        draw(last_time_, last_regs_, false);
    if (tty_ && drawn_) {
        const std::string how =
            cols_ > 0 ? last_line(how_it_ended, cols_ > 1 ? cols_ - 1 : 1) : how_it_ended;
        put(std::string(open_line_ ? "\n" : "") + how + "\n");
        open_line_ = false;
    }
    (void)fflush(stdout);
    restore();
}

} // namespace led_sim
