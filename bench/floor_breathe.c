/* The least a program can do to breathe green in the background: the same
 * double fork, descriptor closing and /dev/null as the tool's detachment,
 * the same setup and darkening writes, then the 0..9..0 ramp with a 0.3 s
 * pause after every six-register step. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    chip_address = 0x23,
    level_peak = 9,
    pause_us = 300000,
    exit_failure = 255,      /* the tool's status for a failure */
    fd_limit_unknown = 1024, /* descriptors closed when the limit is infinite */
};

static const unsigned char setup[][2] = {
    {0x00, 0x00}, {0x01, 0x3F},                                             /* setup */
    {0x03, 0},    {0x06, 0},    {0x09, 0}, {0x0C, 0}, {0x12, 0}, {0x0F, 0}, /* blue */
    {0x04, 0},    {0x07, 0},    {0x0A, 0}, {0x0B, 0}, {0x11, 0}, {0x0E, 0}, /* red */
};
static const unsigned char green[] = {0x02, 0x05, 0x08, 0x0D, 0x13, 0x10};

static void write_reg(int fd, unsigned char reg, unsigned char value)
{
    union i2c_smbus_data data;
    struct i2c_smbus_ioctl_data args;
    data.byte = value;
    args.read_write = I2C_SMBUS_WRITE;
    args.command = reg;
    args.size = I2C_SMBUS_BYTE_DATA;
    args.data = &data;
    if (ioctl(fd, I2C_SMBUS, &args) < 0)
        exit(exit_failure);
}

static void step(int fd, int level)
{
    unsigned i;
    for (i = 0; i < sizeof green; ++i)
        write_reg(fd, green[i], (unsigned char)level);
    usleep(pause_us);
}

static void detach(void)
{
    struct rlimit rl;
    struct sigaction sa;
    rlim_t limit;
    rlim_t fd;

    umask(0);
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
        exit(exit_failure);
    if (fork() != 0)
        exit(0);
    setsid();
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, NULL) < 0)
        exit(exit_failure);
    if (fork() != 0)
        exit(0);
    if (chdir("/") < 0)
        exit(exit_failure);
    limit = rl.rlim_max == RLIM_INFINITY ? fd_limit_unknown : rl.rlim_max;
    if (close_range(0, ~0U, 0) < 0)
        for (fd = 0; fd < limit; ++fd)
            close((int)fd);
    if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
        exit(1);
}

int main(void)
{
    unsigned long funcs;
    unsigned i;
    int fd;
    int level;

    detach();
    fd = open("/dev/i2c-0", O_RDWR);
    if (fd < 0 || ioctl(fd, I2C_FUNCS, &funcs) < 0 || !(funcs & I2C_FUNC_SMBUS_WRITE_BYTE_DATA) ||
        ioctl(fd, I2C_SLAVE_FORCE, (long)chip_address) < 0)
        return exit_failure;
    for (i = 0; i < sizeof setup / sizeof setup[0]; ++i)
        write_reg(fd, setup[i][0], setup[i][1]);
    for (;;) {
        for (level = 0; level <= level_peak; ++level)
            step(fd, level);
        for (level = level_peak; level >= 0; --level)
            step(fd, level);
    }
}
