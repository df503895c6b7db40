// I2C adapter access through i2c-dev, and the LED controller on top of it.
#include "i2c_tools.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The kernel reads this record as laid out on the target; a 64-bit build
// must match the kernel's 16-byte layout, padding included.
// NOLINTBEGIN(readability-magic-numbers): the offsets are the layout itself.
static_assert(offsetof(i2c_smbus_ioctl_data, read_write) == 0);
static_assert(offsetof(i2c_smbus_ioctl_data, command) == 1);
static_assert(offsetof(i2c_smbus_ioctl_data, size) == 4);
static_assert(sizeof(void *) != 8 || offsetof(i2c_smbus_ioctl_data, data) == 8);
static_assert(sizeof(void *) != 8 || sizeof(i2c_smbus_ioctl_data) == 16);
static_assert(sizeof(long) == sizeof(void *), "ioctl arguments travel as long");
// NOLINTEND(readability-magic-numbers)

namespace {

constexpr int open_mode = 0666;
constexpr size_t int_text_max = sizeof "-2147483648" - 1;
// "/dev/i2c-N" becomes "/dev/i2c/N" at this index.
constexpr size_t node_dash_index = sizeof "/dev/i2c" - 1;

constexpr int LED_BUS = 0;
constexpr int LED_CHIP_ADDRESS = 0x23;

constexpr int level_dark = 0;
constexpr int level_lit = 8;
constexpr int level_breathe_peak = 9;

constexpr useconds_t pause_slow = 1000000;
constexpr useconds_t pause_fast = 300000;
constexpr useconds_t pause_breathe = 300000;

constexpr int channels_per_colour = 6;
using channel_table = unsigned char[channels_per_colour];

// Each colour visits the six register triples in the order 1 2 3 4 6 5.
// The tests keep their own copy of these tables on purpose (doc/hacking.md).
constexpr channel_table red_channels = {0x04, 0x07, 0x0A, 0x0B, 0x11, 0x0E};
constexpr channel_table blue_channels = {0x03, 0x06, 0x09, 0x0C, 0x12, 0x0F};
constexpr channel_table green_channels = {0x02, 0x05, 0x08, 0x0D, 0x13, 0x10};

struct setup_write {
    unsigned char reg;
    unsigned char value;
};
constexpr setup_write chip_setup[] = {{0x00, 0x00}, {0x01, 0x3F}};

// Per colour code: the two colours darkened, in the order they are written,
// then the colour that the mode drives. The order is part of what the bus
// sees: green darkens blue before red, unlike red and blue.
struct colour_plan {
    const unsigned char *darken_first;
    const unsigned char *darken_second;
    const unsigned char *active;
};
constexpr colour_plan colour_plans[] = {
    {blue_channels, green_channels, red_channels}, // 1 red
    {red_channels, green_channels, blue_channels}, // 2 blue
    {blue_channels, red_channels, green_channels}, // 3 green
};
static_assert(color_red == 1 && color_blue == 2 && color_green == 3,
              "colour_plans is indexed by colour code - 1");

// Write-capability test: transaction kind, the functionality bit it needs,
// and the name used when the adapter lacks it.
struct write_capability {
    int size;
    unsigned long bit;
    const char *name;
};
constexpr write_capability write_capabilities[] = {
    {I2C_SMBUS_BYTE, I2C_FUNC_SMBUS_WRITE_BYTE, "SMBus send byte"},
    {I2C_SMBUS_BYTE_DATA, I2C_FUNC_SMBUS_WRITE_BYTE_DATA, "SMBus write byte"},
    {I2C_SMBUS_WORD_DATA, I2C_FUNC_SMBUS_WRITE_WORD_DATA, "SMBus write word"},
    {I2C_SMBUS_BLOCK_DATA, I2C_FUNC_SMBUS_WRITE_BLOCK_DATA, "SMBus block write"},
    {I2C_SMBUS_I2C_BLOCK_DATA, I2C_FUNC_SMBUS_WRITE_I2C_BLOCK, "I2C block write"},
};

[[noreturn]] void die() { exit(exit_failure); }

[[noreturn]] void cant_open_and_die(const char *path)
{
    printf("can't open '%s'", path);
    die();
}

// A node opened on 0, 1 or 2 (the caller left that stream closed) moves
// above them: otherwise every message printed on standard output or error
// would be written into the adapter and go out on the bus as raw I2C data.
// Where it cannot move, the low descriptor is closed before the message.
int above_standard_streams(int fd, const char *path)
{
    if (fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    close(fd);
    if (moved < 0)
        cant_open_and_die(path);
    return moved;
}

long itoptr(int value) { return static_cast<long>(value); }

int i2c_smbus_access(int fd, char read_write, unsigned char command, int size,
                     union i2c_smbus_data *data)
{
    i2c_smbus_ioctl_data args;
    args.read_write = static_cast<__u8>(read_write);
    args.command = command;
    args.size = static_cast<__u32>(size);
    args.data = data;
    return ioctl(fd, I2C_SMBUS, &args);
}

int i2c_smbus_write_byte_data(int fd, unsigned char command, unsigned char value)
{
    union i2c_smbus_data area;
    area.byte = value;
    return i2c_smbus_access(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &area);
}

// Opens /dev/i2c-N, or /dev/i2c/N where the first form does not exist.
int i2c_dev_open(int bus)
{
    char name[sizeof "/dev/i2c-" + int_text_max];
    (void)snprintf(name, sizeof name, "/dev/i2c-%d", bus);
    const int fd = open(name, O_RDWR);
    if (fd >= 0)
        return above_standard_streams(fd, name);
    if (errno == ENOENT) {
        name[node_dash_index] = '/';
        return xopen(name, O_RDWR);
    }
    cant_open_and_die(name);
}

void i2c_set_slave_addr(int fd, int addr, int force)
{
    ioctl_or_perror_and_die(fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, itoptr(addr),
                            "can't set address to 0x%02x", addr);
}

void get_funcs_matrix(int fd, unsigned long *funcs)
{
    ioctl_or_perror_and_die(fd, I2C_FUNCS, reinterpret_cast<long>(funcs),
                            "can't get adapter functionality matrix");
}

void check_funcs_test_end(int funcs, int pec, const char *err)
{
    if (pec && !(funcs & (I2C_FUNC_SMBUS_PEC | I2C_FUNC_I2C)))
        printf("warning: adapter does not support PEC");
    if (err) {
        printf("adapter has no %s capability", err);
        die();
    }
}

void check_write_funcs(int fd, int size, int pec)
{
    unsigned long funcs = 0;
    const char *err = nullptr;
    get_funcs_matrix(fd, &funcs);
    for (const write_capability &cap : write_capabilities)
        if (cap.size == size && !(funcs & cap.bit))
            err = cap.name;
    check_funcs_test_end(static_cast<int>(funcs), pec, err);
}

// One register write that ends the process if the chip does not take it.
void xwrite_reg(int fd, unsigned char reg, unsigned char value)
{
    if (i2c_smbus_write_byte_data(fd, reg, value) < 0)
        bb_simple_error_msg_and_die("Write i2c failed");
}

void wirte_led(const unsigned char *table, int fd, int level)
{
    for (int index = 0; index < channels_per_colour; ++index)
        xwrite_reg(fd, table[index], static_cast<unsigned char>(level));
}

[[noreturn]] void blink(const unsigned char *table, int fd, int mode_param)
{
    const useconds_t pause = mode_param == param_slow ? pause_slow : pause_fast;
    int level = level_dark;
    for (;;) {
        level = level == level_dark ? level_lit : level_dark;
        wirte_led(table, fd, level);
        usleep(pause);
    }
}

// Ramps 0..9 and back down; the turning levels are written twice running.
[[noreturn]] void breathe(const unsigned char *table, int fd)
{
    for (;;) {
        for (int level = level_dark; level <= level_breathe_peak; ++level) {
            wirte_led(table, fd, level);
            usleep(pause_breathe);
        }
        for (int level = level_breathe_peak; level >= level_dark; --level) {
            wirte_led(table, fd, level);
            usleep(pause_breathe);
        }
    }
}

} // namespace

void bb_simple_error_msg_and_die(const char *msg)
{
    puts(msg);
    die();
}

int xopen3(const char *path, int flags, int mode)
{
    const int fd = open(path, flags, mode);
    if (fd < 0)
        cant_open_and_die(path);
    return above_standard_streams(fd, path);
}

int xopen(const char *path, int flags) { return xopen3(path, flags, open_mode); }

// The step's own text comes first, then the system's reason:
//   can't set address to 0x23: ioctl err Device or resource busy
int ioctl_or_perror_and_die(int fd, unsigned request, long arg, const char *fmt, ...)
{
    const int ret = ioctl(fd, request, arg);
    if (ret < 0) {
        const char *reason = strerror(errno);
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        printf(": ioctl err %s\n", reason);
        die();
    }
    return ret;
}

int i2cset_main(int led_color, int led_mode, int mode_param)
{
    if (led_color < 1 || led_color > static_cast<int>(std::size(colour_plans)))
        bb_simple_error_msg_and_die("unknown colour code");
    const colour_plan &plan = colour_plans[led_color - 1];

    const int fd = i2c_dev_open(LED_BUS);
    check_write_funcs(fd, I2C_SMBUS_BYTE_DATA, 0);
    i2c_set_slave_addr(fd, LED_CHIP_ADDRESS, 1);

    for (const setup_write &w : chip_setup)
        xwrite_reg(fd, w.reg, w.value);

    wirte_led(plan.darken_first, fd, level_dark);
    wirte_led(plan.darken_second, fd, level_dark);

    // No default: every mode code needs its case. Any other value falls
    // through and returns without writing more.
    switch (static_cast<led_mode_code>(led_mode)) {
    case mode_steady:
        wirte_led(plan.active, fd, mode_param == param_on ? level_lit : level_dark);
        return 0;
    case mode_blink:
        blink(plan.active, fd, mode_param);
    case mode_breathe:
        breathe(plan.active, fd);
    }
    return 0;
}
