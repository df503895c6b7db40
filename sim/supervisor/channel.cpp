/*
 * Turns lists of words into printable text and back, and carries that text over a packet socket.
 * send() encodes a message, cuts it into packets on queue_ and lets flush() push them out in
 * order; receive() joins packets in partial_ until one comes without the marker, then decodes the
 * whole. A failed send sets only cannot_send_, so receive() can still drain the socket, while
 * gone_ stops both directions. The free functions at the end of the codec check numeric words and
 * make words fit to display.
 */
#include "channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace led_sim {

namespace {

constexpr size_t packet_max = 65536;
constexpr char more_follows = '\n'; // the first byte of a packet that is not a message's last
constexpr size_t queue_max = 1U << 20U;
constexpr unsigned char printable_first = 0x21;
constexpr unsigned char printable_last = 0x7e;
constexpr unsigned char delete_byte = 0x7f;
constexpr int hex_base = 16;
constexpr int decimal_digits = 10;
// Any 18 decimal digits fit a 64-bit long, so strtol cannot overflow on a word that is_number()
// lets through to it.
constexpr size_t number_digits_max = 18;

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

std::optional<message> decode(const std::string &wire)
{
    message out;
    std::string w;
    for (size_t i = 0; i < wire.size(); ++i) {
        const auto u = static_cast<unsigned char>(wire[i]);
        if (wire[i] == ' ') {
            out.push_back(w);
            w.clear();
        } else if (u < printable_first || u > printable_last) {
            return std::nullopt;
        } else if (wire[i] == '%') {
            // Both digits must lie inside the wire: with "%4" at the very end, i + 2 equals the
            // size, hi is -1 and the text is refused without reading past it.
            const int hi = i + 2 < wire.size() ? hex_digit(wire[i + 1]) : -1;
            const int lo = hi >= 0 ? hex_digit(wire[i + 2]) : -1;
            if (lo < 0)
                return std::nullopt;
            w += static_cast<char>(hi * hex_base + lo);
            i += 2;
        } else {
            w += wire[i];
        }
    }
    // No space follows the last word, so it is added here; "a " gives "a" and an empty word, and
    // an empty wire gives no words.
    if (!wire.empty())
        out.push_back(w);
    return out;
}

long number_of(const std::string &word)
{
    return std::strtol(word.c_str(), nullptr, decimal_digits);
}

bool is_number(const std::string &word, long low, long high)
{
    // Digits without the sign: for "-12" this is 2, and the search below starts at index 1, so a
    // second '-' is refused.
    const size_t digits = word.size() - (word.starts_with('-') ? 1 : 0);
    if (digits == 0 || digits > number_digits_max ||
        word.find_first_not_of("0123456789", word.size() - digits) != std::string::npos)
        return false;
    const long n = number_of(word);
    return n >= low && n <= high;
}

std::string escaped(const std::string &word)
{
    std::string out;
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (u < ' ' || u == delete_byte) {
            char esc[sizeof "\\xff"];
            (void)snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out += c == '\\' ? "\\\\" : std::string(1, c);
        }
    }
    return out;
}

bool channel::send(const message &m, bool wait)
{
    if (gone_ || cannot_send_)
        return false;
    const std::string wire = encode(m);
    // One byte is left for the marker: a wire of 65537 bytes goes as the marker with 65535 bytes,
    // then a last packet of 2.
    const size_t piece = packet_max - 1;
    size_t at = 0;
    for (; wire.size() - at > packet_max; at += piece)
        queue_.push_back(more_follows + wire.substr(at, piece));
    queue_.push_back(wire.substr(at));
    queued_bytes_ += wire.size();
    if (queued_bytes_ > queue_max && !wait) {
        cannot_send_ = true;
        overflowed_ = true;
        gone_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        return false;
    }
    return flush(wait);
}

bool channel::flush(bool wait)
{
    while (!queue_.empty() && !gone_ && !cannot_send_) {
        const std::string &m = queue_.front();
        // A closed peer gives an error here instead of SIGPIPE. A SOCK_SEQPACKET send takes a
        // packet whole or not at all, so n needs no check for a partial write.
        const ssize_t n = ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !wait)
            return true;
        if (n < 0) {
            // The other end has closed: what it sent before is still there.
            cannot_send_ = true;
            queue_.clear();
            queued_bytes_ = 0;
            return false;
        }
        // Packet sizes include markers that queued_bytes_ never counted, so the subtraction is
        // capped to keep it from wrapping: 65537 less 65536 leaves 1, then the 2-byte packet takes
        // only 1. It must precede the erase, which ends m.
        queued_bytes_ -= std::min(queued_bytes_, m.size());
        queue_.erase(queue_.begin());
    }
    return !gone_ && !cannot_send_;
}

std::optional<message> channel::receive()
{
    if (gone_ || fd_ < 0)
        return std::nullopt;
    char buf[packet_max]; // not cleared: a call that finds nothing costs no fill
    for (;;) {
        // MSG_TRUNC makes recv return the packet's real length even when buf is too small, which
        // is how the size check below notices a cut packet.
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::nullopt;
        if (n <= 0) {
            gone_ = true;
            return std::nullopt;
        }
        const auto size = static_cast<size_t>(n);
        const bool more = buf[0] == more_follows;
        if (size > sizeof buf || partial_.size() + size > message_max_ + 1) {
            break_off();
            return std::nullopt;
        }
        if (more) {
            partial_.append(buf + 1, size - 1);
            // If the next packet has not come yet, the call returns nullopt and partial_ keeps the
            // pieces for a later call.
            continue;
        }
        partial_.append(buf, size);
        std::optional<message> m = decode(partial_);
        partial_.clear();
        if (!m || m->empty())
            break_off();
        return m && !m->empty() ? m : std::nullopt;
    }
}

void channel::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // With fd_ reset, a second close(), such as the destructor's, does not close a descriptor
    // number that may have been reused.
    fd_ = -1;
    gone_ = true;
}

} // namespace led_sim
