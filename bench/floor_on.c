/* The least a program can do to light green: open the adapter, read its
 * functionality, force the chip's address and make the 20 writes of
 * "led g on" in the same order. The benchmark holds the tool against it. */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum { chip_address = 0x23 };

static const unsigned char writes[][2] = {
    {0x00, 0x00}, {0x01, 0x3F},                                             /* setup */
    {0x03, 0},    {0x06, 0},    {0x09, 0}, {0x0C, 0}, {0x12, 0}, {0x0F, 0}, /* blue */
    {0x04, 0},    {0x07, 0},    {0x0A, 0}, {0x0B, 0}, {0x11, 0}, {0x0E, 0}, /* red */
    {0x02, 8},    {0x05, 8},    {0x08, 8}, {0x0D, 8}, {0x13, 8}, {0x10, 8}, /* green */
};

int main(void)
{
    unsigned long funcs;
    unsigned i;
    const int fd = open("/dev/i2c-0", O_RDWR);
    if (fd < 0 || ioctl(fd, I2C_FUNCS, &funcs) < 0 || !(funcs & I2C_FUNC_SMBUS_WRITE_BYTE_DATA) ||
        ioctl(fd, I2C_SLAVE_FORCE, (long)chip_address) < 0)
        return 1;
    for (i = 0; i < sizeof writes / sizeof writes[0]; ++i) {
        union i2c_smbus_data data;
        struct i2c_smbus_ioctl_data args;
        data.byte = writes[i][1];
        args.read_write = I2C_SMBUS_WRITE;
        args.command = writes[i][0];
        args.size = I2C_SMBUS_BYTE_DATA;
        args.data = &data;
        if (ioctl(fd, I2C_SMBUS, &args) < 0)
            return 1;
    }
    return 0;
}
