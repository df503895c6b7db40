// What the VM's init and the vhost-user chip behind its virtio I2C adapter
// (tests/vm/vhost_user_chip.cpp) both know: the control address through which
// the init sets up a case, and the line the vhost-user chip records for each
// message it receives. The init prints the lines it expects in the same
// form, and tests/vm/run compares the two after the VM has powered off.
#ifndef LED_VM_VHOST_USER_CHIP_H
#define LED_VM_VHOST_USER_CHIP_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace vhost_user_chip {

// No device may answer at a reserved address such as 0x7f: a write there is
// a command to the vhost-user chip, two bytes, the command and its argument.
inline constexpr int control_address = 0x7f;
enum command : unsigned char {
    answer_at = 0x01, // the chip answers at the address in the argument from now on
    fail_nth = 0x02,  // the argument-th message after this one fails; 0: none
};

inline constexpr std::size_t register_file_size = 256;

// What became of a message: taken, not acknowledged (no device at that
// address), failed on command, not served because the one before it in the
// same transfer failed, or not understood.
enum class result { ok, nack, failed, skipped, bad };

inline const char *result_word(result r)
{
    switch (r) {
    case result::ok:
        return "ok";
    case result::nack:
        return "nack";
    case result::failed:
        return "failed";
    case result::skipped:
        return "skipped";
    case result::bad:
        return "bad";
    }
    return "?";
}

// One message: "0x23 write 2 [00 3f] ok", "0x23 read 20 [00 3f ...] ok".
// A read shows the bytes it returned, so none unless it is ok.
inline std::string record_line(int addr, bool read, const unsigned char *data, std::size_t len,
                               result r)
{
    char head[32];
    (void)std::snprintf(head, sizeof head, "0x%02x %s %zu [", addr, read ? "read" : "write", len);
    std::string line = head;
    if (!read || r == result::ok)
        for (std::size_t i = 0; i < len; ++i) {
            char byte[4];
            (void)std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
            line += byte;
        }
    return line + "] " + result_word(r);
}

} // namespace vhost_user_chip

#endif
