/*
 * Turns a list of words into one line of bytes and back, and moves such lines over a socket, one
 * to a message. send() encodes and queues, and flush() empties the queue from the front, so
 * messages leave in the order they were given. Two flags keep the directions apart: cannot_send_
 * ends sending alone, while gone_, set when a read meets the end or an error, stops both.
 */
#include "channel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace led_sim {

namespace {

constexpr size_t message_max = 65536;
constexpr unsigned char printable_first = 0x21;
constexpr unsigned char printable_last = 0x7e;
constexpr int hex_base = 16;
constexpr int decimal_digits = 10;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + decimal_digits;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + decimal_digits;
    return -1;
}

} // namespace

std::string encode(const message &m)
{
    std::string wire;
    for (const std::string &w : m) {
        if (!wire.empty())
            wire += ' ';
        for (const char c : w) {
            // Unsigned first, as a plain char may be negative and would print as eight hex digits;
            // byte 0xC3 becomes "%C3", which with its NUL just fills esc.
            const auto u = static_cast<unsigned char>(c);
            if (u < printable_first || u > printable_last || c == '%') {
                char esc[4];
                (void)snprintf(esc, sizeof esc, "%%%02X", u);
                wire += esc;
            } else {
                wire += c;
            }
        }
    }
    return wire;
}

message decode(const std::string &wire)
{
    message out;
    std::string w;
    bool any = false;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == ' ') {
            out.push_back(w);
            w.clear();
            continue;
        }
        any = true;
        // A '%' without two hex digits after it stays as it is; the length test keeps both
        // look-aheads inside the string.
        const int hi = wire[i] == '%' && i + 2 < wire.size() ? hex_digit(wire[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(wire[i + 2]) : -1;
        if (lo >= 0) {
            w += static_cast<char>(hi * hex_base + lo);
            i += 2;
        } else {
            w += wire[i];
        }
    }
    // The last word has no space after it. "left 12 " still gives three words, the last one empty,
    // while an empty line gives none.
    if (any || !out.empty())
        out.push_back(w);
    return out;
}

long number_of(const std::string &word)
{
    return std::strtol(word.c_str(), nullptr, decimal_digits);
}

bool channel::send(const message &m, bool wait)
{
    if (gone_ || cannot_send_)
        return false;
    queue_.push_back(encode(m));
    return flush(wait);
}

bool channel::flush(bool wait)
{
    while (!queue_.empty() && !gone_ && !cannot_send_) {
        const std::string &m = queue_.front();
        const ssize_t n = ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR)
            continue;
        // The message stays at the front of the queue for a later flush, so this is no failure.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !wait)
            return true;
        if (n < 0) {
            // The other end has closed: what it sent before is still there.
            cannot_send_ = true;
            queue_.clear();
            return false;
        }
        queue_.erase(queue_.begin());
    }
    return !gone_ && !cannot_send_;
}

std::optional<message> channel::receive()
{
    if (gone_ || fd_ < 0)
        return std::nullopt;
    char buf[message_max]; // not cleared: a call that finds nothing costs no fill
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::nullopt;
        if (n <= 0) {
            gone_ = true;
            return std::nullopt;
        }
        return decode(std::string(buf, static_cast<size_t>(n)));
    }
}

void channel::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    fd_ = -1;
}

} // namespace led_sim
