// Reading a child's standard output and error apart, to their end.
#ifndef LED_TESTS_STREAMS_H
#define LED_TESTS_STREAMS_H

#include <string>

#include <poll.h>
#include <unistd.h>

namespace led_test {

// Reads both descriptors until every writer has closed them (or nothing
// arrives for `timeout_ms`), then closes them. True if both reached their
// end, false on the time-out.
inline bool read_streams(int out_fd, int err_fd, std::string &out, std::string &err,
                         int timeout_ms = 30000)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0 && poll(fds, 2, timeout_ms) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    return open_count == 0;
}

} // namespace led_test

#endif
