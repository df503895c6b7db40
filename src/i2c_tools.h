// Adapter access and the LED controller. The front end calls i2cset_main;
// the fatal-error routines are shared by everything that can end the process.
#ifndef LED_I2C_TOOLS_H
#define LED_I2C_TOOLS_H

// Runs the colour/mode pair on the LED chip. Returns 0 for steady mode;
// blink and breathe never return.
int i2cset_main(int led_color, int led_mode, int mode_param);

// Each of these ends the process with status 255 after printing on
// standard output; the x and _and_die routines only when their call fails.
[[noreturn]] void bb_simple_error_msg_and_die(const char *msg);
int xopen3(const char *path, int flags, int mode);
int xopen(const char *path, int flags);
int ioctl_or_perror_and_die(int fd, unsigned request, long arg, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#endif
