// Command front end: two words in, three codes out to the LED controller.
// Blink and breathe never end, so they detach into the background first.
#include "i2c_tools.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

[[noreturn]] void Usage(const char *prog);

namespace {

constexpr rlim_t fallback_fd_limit = 1024;
constexpr size_t message_max = 1024;

// cppcheck does not follow the word members into find_word's template.
struct colour_word {
    const char *word; // cppcheck-suppress unusedStructMember
    int led_color;
};
constexpr colour_word colour_words[] = {{"r", color_red}, {"b", color_blue}, {"g", color_green}};

// Endless effects detach into the background before the bus is touched.
struct state_word {
    const char *word; // cppcheck-suppress unusedStructMember
    led_mode_code led_mode;
    mode_param_code mode_param;
    bool detaches;
};
constexpr state_word state_words[] = {
    {"on", mode_steady, param_on, false},         {"off", mode_steady, param_off, false},
    {"blink_slow", mode_blink, param_slow, true}, {"blink_fast", mode_blink, param_fast, true},
    {"breathe", mode_breathe, param_none, true},
};

// The entry of a word table whose word is exactly `word`, or null.
template <typename Entry, size_t N>
const Entry *find_word(const Entry (&table)[N], const char *word)
{
    for (const Entry &entry : table)
        if (strcmp(word, entry.word) == 0)
            return &entry;
    return nullptr;
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void err_quit(const char *fmt, ...)
{
    char buf[message_max];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    (void)fputs(buf, stderr); // nowhere left to report a failed write
    exit(exit_failure);
}

// Closes every descriptor the process holds. One close_range call does it
// whatever the limit, so one held above a lowered limit goes too; kernels
// before 5.9 (ENOSYS) and some seccomp profiles (EPERM) refuse it, and
// there every descriptor below the hard limit is closed one at a time.
void close_all(rlim_t limit)
{
    if (close_range(0, ~0U, 0) == 0)
        return;
    for (rlim_t fd = 0; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

// The classic double fork: the caller gets its shell back at once, the
// session leader exits so the effect can never acquire a terminal, and the
// effect runs from / with nothing inherited open but /dev/null on 0, 1, 2.
void daemonize(const char *cmd)
{
    umask(0);

    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
        err_quit("%s: can't get file limit\n", cmd);

    pid_t pid = fork();
    if (pid < 0)
        err_quit("%s: can't fork\n", cmd);
    if (pid != 0)
        exit(0);
    setsid();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGHUP, &sa, nullptr) < 0)
        err_quit("%s: can't ignore SIGHUP\n", cmd);

    pid = fork();
    if (pid < 0)
        err_quit("%s: can't fork\n", cmd);
    if (pid != 0)
        exit(0);

    if (chdir("/") < 0)
        err_quit("%s: can't change directory to /\n", cmd);

    close_all(rl.rlim_max == RLIM_INFINITY ? fallback_fd_limit : rl.rlim_max);

    const int fd0 = open("/dev/null", O_RDWR);
    const int fd1 = dup(0);
    const int fd2 = dup(0);
    if (fd0 != 0 || fd1 != 1 || fd2 != 2)
        exit(1);
}

} // namespace

void Usage(const char *prog)
{
    printf("Usage: %s [r|g|b] [on/off]\n", prog);
    printf("       %s [r|g|b] [blink_slow|blink_fast]\n", prog);
    printf("       %s [r|g|b] breathe\n\n", prog);
    exit(0);
}

int main(int argc, char *argv[])
{
    // A caller may exec the tool with an empty argument vector.
    const char *prog = argc > 0 && argv[0] ? argv[0] : "led";
    if (argc != 3)
        Usage(prog);

    const colour_word *colour = find_word(colour_words, argv[1]);
    if (!colour)
        Usage(prog);
    const state_word *state = find_word(state_words, argv[2]);
    if (!state)
        Usage(prog);

    if (state->detaches)
        daemonize(prog);

    i2cset_main(colour->led_color, state->led_mode, state->mode_param);
    return 0;
}
