// sim_calls: a program of the kind a previewed script runs, making the C
// library calls a test names, so that the simulator suite can see what the
// simulated adapter does with calls the tool itself never makes. Prints
// what the calls gave back, one line; exit status 0, 1 when a call failed
// that should not have, 2 for words it does not know.
//
//   sim_calls raw CALL          opens /dev/i2c-0 and makes one 5-byte
//                               transfer on it: write, read, writev, readv,
//                               pwrite, pread, pwrite64 or pread64; prints
//                               what the call returned
//   sim_calls offsets FILE      with /dev/i2c-0 open too: reads 2 bytes of
//                               FILE, preads 3 at offset 5, pwrites "ab" at
//                               8, reads 2 more; prints the bytes read and
//                               the offset left
//   sim_calls interrupted CALL SECONDS
//                               a relative sleep (nanosleep or
//                               clock_nanosleep) that SIGALRM cuts short
//                               10 ms in; prints the errno name and the
//                               remainder handed back, in seconds
//   sim_calls kept HOW [FILE]   takes the number of the simulator's own
//                               trace descriptor: dup2 or dup3 FILE onto it
//                               and writes "mine" there, or close it with
//                               the bare system call, behind the
//                               simulator's back; then makes one raw write
//                               on /dev/i2c-0; prints "ok"
//   sim_calls deadline CLOCK SECONDS
//                               clock_nanosleep until SECONDS from now on
//                               CLOCK (monotonic or realtime), as an
//                               absolute time; prints "on time", or "early"
//                               if it returned before then
#include "clock.h"
#include "proc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <climits>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr std::size_t transfer = 5;
using ledclock::ns_per_s;
constexpr long interrupt_after_us = 10000;

int raw(std::string_view call)
{
    const int fd = open("/dev/i2c-0", O_RDWR);
    if (fd < 0)
        return exit_failed;
    char buf[transfer] = {'h', 'e', 'l', 'l', 'o'};
    iovec iov[2] = {{buf, 2}, {buf + 2, transfer - 2}};
    ssize_t n;
    if (call == "write")
        n = write(fd, buf, transfer);
    else if (call == "read")
        n = read(fd, buf, transfer);
    else if (call == "writev")
        n = writev(fd, iov, 2);
    else if (call == "readv")
        n = readv(fd, iov, 2);
    else if (call == "pwrite")
        n = pwrite(fd, buf, transfer, 1);
    else if (call == "pread")
        n = pread(fd, buf, transfer, 1);
    else if (call == "pwrite64")
        n = pwrite64(fd, buf, transfer, 1);
    else if (call == "pread64")
        n = pread64(fd, buf, transfer, 1);
    else
        return exit_usage;
    printf("%zd\n", n);
    return 0;
}

// The descriptor on which this process holds the trace, -1 if none.
int trace_descriptor()
{
    char trace[PATH_MAX];
    const char *path = getenv("LEDSIM_TRACE");
    if (!path || !realpath(path, trace))
        return -1;
    for (const auto &[fd, target] : ledproc::open_fds(getpid()))
        if (target == trace)
            return fd;
    return -1;
}

int kept(std::string_view how, const char *file)
{
    const int own = trace_descriptor();
    if (own < 0)
        return exit_failed;
    if (how == "close") {
        syscall(SYS_close, own);
    } else {
        const int mine = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (mine < 0 || (how == "dup2" ? dup2(mine, own) : dup3(mine, own, 0)) != own ||
            write(own, "mine", 4) != 4)
            return exit_failed;
        close(mine);
    }
    const int node = open("/dev/i2c-0", O_RDWR);
    if (node < 0 || write(node, "hello", transfer) != static_cast<ssize_t>(transfer))
        return exit_failed;
    puts("ok");
    return 0;
}

int offsets(const char *file)
{
    const int node = open("/dev/i2c-0", O_RDWR);
    const int fd = open(file, O_RDWR);
    char first[3] = {};
    char middle[4] = {};
    char last[3] = {};
    if (node < 0 || fd < 0 || read(fd, first, 2) != 2 || pread(fd, middle, 3, 5) != 3 ||
        pwrite(fd, "ab", 2, 8) != 2 || read(fd, last, 2) != 2)
        return exit_failed;
    printf("%s %s %s offset %ld\n", first, middle, last, static_cast<long>(lseek(fd, 0, SEEK_CUR)));
    return 0;
}

timespec seconds(double s)
{
    const auto whole = static_cast<time_t>(s);
    return {whole,
            static_cast<long>((s - static_cast<double>(whole)) * static_cast<double>(ns_per_s))};
}

int interrupted(std::string_view call, double s)
{
    struct sigaction on_alarm = {};
    on_alarm.sa_handler = [](int) {};
    sigaction(SIGALRM, &on_alarm, nullptr);
    const itimerval once = {{0, 0}, {0, interrupt_after_us}};
    setitimer(ITIMER_REAL, &once, nullptr);
    const timespec want = seconds(s);
    timespec rest = {};
    int err;
    if (call == "nanosleep")
        err = nanosleep(&want, &rest) == 0 ? 0 : errno;
    else if (call == "clock_nanosleep")
        err = clock_nanosleep(CLOCK_MONOTONIC, 0, &want, &rest);
    else
        return exit_usage;
    printf("%s %.3f\n",
           err == EINTR ? "EINTR"
           : err == 0   ? "ok"
                        : strerror(err),
           static_cast<double>(rest.tv_sec) +
               static_cast<double>(rest.tv_nsec) / static_cast<double>(ns_per_s));
    return 0;
}

int deadline(std::string_view clock_name, double s)
{
    const clockid_t clock = clock_name == "monotonic"  ? CLOCK_MONOTONIC
                            : clock_name == "realtime" ? CLOCK_REALTIME
                                                       : -1;
    if (clock < 0)
        return exit_usage;
    timespec at;
    clock_gettime(clock, &at);
    const timespec ahead = seconds(s);
    at.tv_sec += ahead.tv_sec;
    at.tv_nsec += ahead.tv_nsec;
    if (at.tv_nsec >= ns_per_s) {
        at.tv_nsec -= ns_per_s;
        ++at.tv_sec;
    }
    if (clock_nanosleep(clock, TIMER_ABSTIME, &at, nullptr) != 0)
        return exit_failed;
    timespec now;
    clock_gettime(clock, &now);
    const bool on_time =
        now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
    puts(on_time ? "on time" : "early");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string_view what = argc > 1 ? argv[1] : "";
    if (what == "raw" && argc == 3)
        return raw(argv[2]);
    if (what == "offsets" && argc == 3)
        return offsets(argv[2]);
    if (what == "interrupted" && argc == 4)
        return interrupted(argv[2], strtod(argv[3], nullptr));
    if (what == "kept" && (argc == 3 || argc == 4))
        return kept(argv[2], argc == 4 ? argv[3] : "");
    if (what == "deadline" && argc == 4)
        return deadline(argv[2], strtod(argv[3], nullptr));
    return exit_usage;
}
