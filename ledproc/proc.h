// Small process helpers shared by led-sim and the tests: exit statuses,
// private directories, and the one set of /proc readers (children, state,
// command line, status fields, namespace pids, links, descriptors).
#ifndef LED_PROC_H
#define LED_PROC_H

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <climits>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ledproc {

// A process ended by a signal reports 128 + the signal, as the shell does.
inline constexpr int signal_status_base = 128;
inline constexpr int signal_status(int sig) { return signal_status_base + sig; }

// Status as the shell reports it: the exit code, or 128 + signal; -1 for a
// status that is neither (stopped, continued).
inline int shell_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return signal_status(WTERMSIG(wstatus));
    return -1;
}

// A new private directory under $TMPDIR (or /tmp), named PREFIX.XXXXXX;
// "" if it cannot be made.
inline std::string make_temp_dir(const char *prefix)
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        return {};
    return templ;
}

inline std::string proc_path(pid_t pid, const char *entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The children of process `pid` (of this process by default).
inline std::vector<pid_t> children(pid_t pid = getpid())
{
    std::vector<pid_t> kids;
    std::ifstream in(proc_path(pid, ("task/" + std::to_string(pid) + "/children").c_str()));
    for (pid_t p; in >> p;)
        kids.push_back(p);
    return kids;
}

// What /proc/PID/stat says of a process: its state letter ('R', 'S', 'T',
// 'Z' for a zombie...), its parent, process group and session, and its
// controlling terminal (0: none); nullopt once it is gone.
struct proc_stat {
    char state;
    pid_t parent;
    pid_t group;
    pid_t session;
    long tty;
    // A zombie, or on its way out: ended, if not yet collected.
    bool ended() const { return state == 'Z' || state == 'X'; }
};
inline std::optional<proc_stat> stat_of(pid_t pid)
{
    std::ifstream in(proc_path(pid, "stat"));
    std::string line;
    // The name in parentheses may hold spaces, parentheses and line ends
    // itself: the line is the whole file.
    if (!std::getline(in, line, '\0'))
        return std::nullopt;
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(paren + 1));
    proc_stat st{};
    if (!(fields >> st.state >> st.parent >> st.group >> st.session >> st.tty))
        return std::nullopt;
    return st;
}

// Whether `pid` is `ancestor`'s child, grandchild and so on.
inline bool descends_from(pid_t pid, pid_t ancestor)
{
    constexpr int depth_max = 64; // deeper than any real process tree
    for (int depth = 0; depth < depth_max && pid > 1; ++depth) {
        const auto st = stat_of(pid);
        if (!st)
            return false;
        if (st->parent == ancestor)
            return true;
        pid = st->parent;
    }
    return false;
}

// The argument words of a running process; empty for one that has ended.
// Read through the stream's own calls: a process that ends while it is read
// fails the read (ESRCH), which an istreambuf_iterator would throw.
inline std::vector<std::string> cmdline(pid_t pid)
{
    std::ifstream in(proc_path(pid, "cmdline"), std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');)
        words.push_back(word);
    return words;
}

// The value of a field of /proc/PID/status ("Umask", "NSpid", "VmRSS"...),
// after its name, the colon and the blanks; "" when there is no such field
// or the process is gone.
inline std::string status_field(pid_t pid, std::string_view name)
{
    std::ifstream in(proc_path(pid, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    return {};
}

// A memory figure of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 once
// the process is gone (or has no memory of its own left).
inline long memory_kb(pid_t pid, std::string_view name)
{
    const std::string value = status_field(pid, name);
    constexpr int decimal = 10;
    return value.empty() ? -1 : std::strtol(value.c_str(), nullptr, decimal);
}

// The pids of a process in each pid namespace it is in, from the reader's
// own to its innermost (NSpid): one pid for a process of the reader's
// namespace, two for one in a sandbox of its own. Empty once it is gone.
inline std::vector<pid_t> ns_pids(pid_t pid)
{
    std::istringstream words(status_field(pid, "NSpid"));
    std::vector<pid_t> pids;
    for (pid_t p; words >> p;)
        pids.push_back(p);
    return pids;
}

// Where a link of /proc/PID points ("exe", "cwd"); "" when that is not
// known (the process has ended or is on its way out).
inline std::string link_of(pid_t pid, const char *entry)
{
    char path[PATH_MAX];
    const ssize_t n = readlink(proc_path(pid, entry).c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The binary a process runs.
inline std::string exe_of(pid_t pid) { return link_of(pid, "exe"); }

// The descriptors process `pid` holds, with what each one points at.
inline std::map<int, std::string> open_fds(pid_t pid)
{
    std::map<int, std::string> fds;
    const std::string dir = proc_path(pid, "fd");
    DIR *d = opendir(dir.c_str());
    if (!d)
        return fds;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[PATH_MAX] = {};
        (void)readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        fds[std::stoi(e->d_name)] = target;
    }
    closedir(d);
    return fds;
}

// The flags descriptor `fd` of process `pid` was opened with (O_RDWR,
// O_CLOEXEC...), from its fdinfo; nullopt if it is not open.
inline std::optional<int> fd_flags(pid_t pid, int fd)
{
    std::ifstream in(proc_path(pid, ("fdinfo/" + std::to_string(fd)).c_str()));
    constexpr std::string_view key = "flags:";
    constexpr int octal = 8;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key))
            return static_cast<int>(std::strtoul(line.c_str() + key.size(), nullptr, octal));
    return std::nullopt;
}

// How often a process has waited for something and been woken (its
// voluntary context switches, /proc/PID/status); 0 once it is gone.
inline long wakeups(pid_t pid)
{
    constexpr int decimal = 10;
    return std::strtol(status_field(pid, "voluntary_ctxt_switches").c_str(), nullptr, decimal);
}

// The tasks (processes and threads) in this process's /proc, as
// RLIMIT_NPROC counts them: all of them, or those of real uid `uid`.
inline long tasks(std::optional<uid_t> uid = std::nullopt)
{
    constexpr int decimal = 10;
    long n = 0;
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    while (const dirent *e = readdir(proc)) {
        const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, decimal));
        if (pid <= 0)
            continue;
        if (uid && std::strtoul(status_field(pid, "Uid").c_str(), nullptr, decimal) != *uid)
            continue;
        n += std::max(1L, std::strtol(status_field(pid, "Threads").c_str(), nullptr, decimal));
    }
    closedir(proc);
    return n;
}

// A descriptor that stays process `pid`'s however its number is reused
// (glibc 2.36's <sys/pidfd.h> lacks C++ linkage: the system calls
// themselves); -1 if there is none (the process is gone, or a kernel
// before 5.3).
inline int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

// Signal `sig` to the process of pidfd `fd`; whether it was sent.
inline bool pidfd_signal(int fd, int sig)
{
    return syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0U) == 0;
}

} // namespace ledproc

#endif
