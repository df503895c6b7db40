// Adapter access and the LED controller. The front end calls i2cset_main;
// the fatal-error routines are shared by everything that can end the process.
#ifndef LED_I2C_TOOLS_H
#define LED_I2C_TOOLS_H

// The three codes the front end hands the controller. Their values are
// fixed: led_command.cpp maps the words to them, i2c_tools.cpp picks its
// table and effect by them. A mode added here without its case in
// i2cset_main's switch draws a -Wswitch warning, an error in every preset
// (LED_WERROR).
enum led_color_code : int { color_red = 1, color_blue = 2, color_green = 3 };
enum led_mode_code : int { mode_steady = 1, mode_blink = 2, mode_breathe = 3 };
enum mode_param_code : int {
    param_none = 0, // breathe takes no parameter
    param_on = 1,
    param_off = 2,
    param_slow = 1,
    param_fast = 2,
};

// The status of every failure but the descriptor test after detachment.
inline constexpr int exit_failure = 255;

// Runs the colour/mode pair on the LED chip. Returns 0 for steady mode and
// for a mode code it does not know; blink and breathe never return.
int i2cset_main(int led_color, int led_mode, int mode_param);

// Each of these ends the process with status 255 after printing on
// standard output; the x and _and_die routines only when their call fails.
[[noreturn]] void bb_simple_error_msg_and_die(const char *msg);
int xopen3(const char *path, int flags, int mode);
int xopen(const char *path, int flags);
int ioctl_or_perror_and_die(int fd, unsigned request, long arg, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#endif
