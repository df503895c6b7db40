// A previewed script's hands, for the led-sim suite's table of ways out
// (way_out_test.cpp): one attempt, and one line saying whether it got
// through ("reached") or what the kernel said ("closed: REASON").
//
//   way_out connect PATH | @NAME | tcp:PORT   a unix socket, an abstract
//                                              one, or 127.0.0.1:PORT
//   way_out ioctl FILE REQUEST                 a raw ioctl on FILE (REQUEST
//                                              in hex, 64 bits)
//   way_out uring                              an io_uring instance
//
// And the world's hand: `way_out mount DIR` mounts a tmpfs on DIR, where
// mount(8) would refuse a user other than root that has the capability in
// a user namespace of its own.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int said(bool reached)
{
    if (reached)
        (void)puts("reached");
    else
        (void)printf("closed: %s\n", strerror(errno));
    return 0;
}

int knock(const std::string &where)
{
    if (where.starts_with("tcp:")) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(4))));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return said(fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (where.size() >= sizeof a.sun_path)
        return 2;
    memcpy(a.sun_path, where.data(), where.size());
    if (where[0] == '@')
        a.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
    return said(fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), len) == 0);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "connect" && argc == 3)
        return knock(argv[2]);
    if (what == "ioctl" && argc == 4) {
        const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return said(false);
        const unsigned long request = strtoul(argv[3], nullptr, 16);
        long room[32] = {}; // whatever the request reads or writes
        return said(syscall(SYS_ioctl, fd, request, room) >= 0);
    }
    if (what == "mount" && argc == 3) {
        const bool mounted = mount("later", argv[2], "tmpfs", 0, nullptr) == 0;
        said(mounted);
        return mounted ? 0 : 1;
    }
    if (what == "uring" && argc == 2) {
        io_uring_params p{};
        return said(syscall(SYS_io_uring_setup, 1, &p) >= 0);
    }
    (void)fputs("usage: way_out connect PATH|@NAME|tcp:PORT | ioctl FILE REQUEST | uring\n",
                stderr);
    return 2;
}
