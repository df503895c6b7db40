/* The least a preloaded stand-in for the adapter can do, for the simulator
 * (sim/sim_adapter.cpp) to be held against: opening /dev/i2c-0 gives a
 * descriptor of /dev/null, so that nothing real is ever reached, and every
 * ioctl on it succeeds, the functionality query with the mask the
 * simulator reports by default. Nothing is checked, traced or kept. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int node = -1;

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (strcmp(path, "/dev/i2c-0") == 0)
        return node = (int)syscall(SYS_openat, AT_FDCWD, "/dev/null", flags, 0);
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    void *arg;
    va_start(ap, request);
    arg = va_arg(ap, void *);
    va_end(ap);
    if (fd != node || node < 0)
        return (int)syscall(SYS_ioctl, fd, request, arg);
    if (request == I2C_FUNCS)
        *(unsigned long *)arg = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
    return 0;
}
