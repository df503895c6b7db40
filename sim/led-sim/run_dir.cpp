#include "run_dir.h"

#include "channel.h"
#include "proc.h"
#include "trace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace led_sim {

namespace {

constexpr mode_t private_mode = 0600;
constexpr int errno_max = 4095;
constexpr size_t report_chunk = 4096;
constexpr int report_reads_max = 16;

// The text of an errno the simulator names ("ENOSPC"), or the name.
std::string error_text(const std::string &name)
{
    // There is no lookup from name to number, so each number's name is tried: "ENOSPC" ends as "No
    // space left on device". Numbers without a name give null and are skipped.
    for (int e = 1; e <= errno_max; ++e)
        if (const char *n = strerrorname_np(e); n && name == n)
            return strerror(e);
    return name;
}

// LD_PRELOAD splits its list at both, and PATH at the colon.
bool preload_can_carry(const std::string &path)
{
    return path.find_first_of(" :") == std::string::npos;
}

// Writes the chip's registers, all 0, and reads them back: the drawing
// starts from what the tool will find in the file, not from an assumption.
bool make_chip(const std::string &path, chip &initial)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, private_mode);
    if (fd < 0)
        return false;
    const std::string zeros(board::register_count, '\0');
    std::string back(zeros.size(), '\x01');
    const auto size = static_cast<ssize_t>(zeros.size());
    // pread names offset 0 because the write has moved the file position to the end.
    bool ok = write(fd, zeros.data(), zeros.size()) == size &&
              pread(fd, back.data(), back.size(), 0) == size;
    // Saved before close can overwrite it; an error of close counts only if the write and the read
    // went well.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        errno = err == 0 ? ENOSPC : err; // a short write sets none
        return false;
    }
    for (size_t i = 0; i < initial.size(); ++i)
        initial[i] = static_cast<unsigned char>(back[i]);
    return true;
}

} // namespace

// An existing path comes back with its links resolved. For a missing one the current directory is
// put in front: out.svg in /work becomes /work/out.svg. If that directory can't be read either,
// the path stays relative.
std::string absolute(const std::string &path)
{
    if (char *real = realpath(path.c_str(), nullptr)) {
        std::string s = real;
        free(real);
        return s;
    }
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string run_dir::make(const std::string &tool, const std::string &library, bool command)
{
    const char *tmp = getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
    const auto failure = [&](const std::string &what) {
        std::string m = "can't " + what + " in TMPDIR (" + base + "): " + strerror(errno);
        remove();
        return m;
    };
    const std::string made = ledproc::make_temp_dir("led-sim");
    if (made.empty())
        return failure("make a directory");
    dir = absolute(made);
    trace = dir + "/trace";
    probe_trace = dir + "/probe";
    chip_file = dir + "/chip";
    report = dir + "/report";
    if (!make_chip(chip_file, initial))
        return failure("write the chip file");
    // There from the start, so that led-sim can watch it grow, and held
    // from the start, so that what it reads is what it made.
    trace_fd = open(trace.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, private_mode);
    if (trace_fd < 0)
        return failure("make the trace");
    probe_fd = open(probe_trace.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_mode);
    if (probe_fd < 0)
        return failure("make the trace");
    if (mkfifo(report.c_str(), private_mode) != 0)
        return failure("make the report FIFO");
    report_fd = open(report.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (report_fd < 0)
        return failure("open the report FIFO");

    preload = library;
    if (!preload_can_carry(library)) {
        preload = dir + "/libledsim.so";
        if (!preload_can_carry(dir) || symlink(library.c_str(), preload.c_str()) != 0) {
            remove();
            return "can't preload " + library + ": LD_PRELOAD cannot hold a path with a space " +
                   "or a colon, and TMPDIR (" + dir + ") has one too";
        }
    }
    if (command) {
        if (dir.find(':') != std::string::npos) {
            remove();
            return "can't put " + dir + " on PATH: it holds a colon";
        }
        bin = dir + "/bin";
        if (mkdir(bin.c_str(), S_IRWXU) != 0 || symlink(tool.c_str(), (bin + "/led").c_str()) != 0)
            return failure("link led into " + bin);
    }
    return {};
}

std::string run_dir::trace_failure() const
{
    char buf[report_chunk];
    std::string reports;
    // As much as a few reads bring: a process of the run that keeps the
    // FIFO full holds led-sim no longer than that.
    int reads = report_reads_max;
    for (ssize_t n; report_fd >= 0 && reads-- > 0 && (n = read(report_fd, buf, sizeof buf)) > 0;)
        reports.append(buf, static_cast<size_t>(n));
    for (size_t at = 0, nl; (nl = reports.find('\n', at)) != std::string::npos; at = nl + 1) {
        const auto e = ledtrace::parse_line(std::string_view(reports).substr(at, nl - at));
        if (e && e->kind == "trace" && e->args.size() == 1)
            return "can't write the trace in TMPDIR (" + base +
                   "): " + escaped(error_text(e->args[0]));
    }
    return {};
}

// What a process of the run may have left in it goes too; a link in it is
// removed, never followed.
void run_dir::remove()
{
    for (int *fd : {&report_fd, &trace_fd, &probe_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (dir.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    dir.clear();
}

} // namespace led_sim
