#include "run_dir.h"

#include "proc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace led_sim {

namespace {

// LD_PRELOAD splits its list at both, and PATH at the colon.
bool preload_can_carry(const std::string &path)
{
    return path.find_first_of(" :") == std::string::npos;
}

std::string failure(const std::string &what) { return what + ": " + strerror(errno); }

} // namespace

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

std::string run_dir::make(const std::string &tool, const std::string &library,
                          const std::string &kept_trace, bool command)
{
    const std::string made = ledproc::make_temp_dir("led-sim");
    if (made.empty()) {
        const char *tmp = getenv("TMPDIR");
        return failure(std::string("can't make a directory in ") + (tmp && *tmp ? tmp : "/tmp"));
    }
    dir = absolute(made);
    probe_trace = dir + "/probe";
    chip_file = dir + "/chip";
    own_trace = kept_trace.empty();
    trace = own_trace ? dir + "/trace" : absolute(kept_trace);
    if (!std::ofstream(trace, std::ios::trunc)) {
        std::string m = failure("can't write " + trace);
        remove();
        return m;
    }
    // The drawing starts from what the chip file holds, read back from
    // the file the tool will write, not from an assumption about it.
    std::ofstream(chip_file, std::ios::binary) << std::string(board::register_count, '\0');
    std::ifstream back(chip_file, std::ios::binary);
    for (int &reg : initial) {
        char c = 0;
        if (!back.get(c))
            break;
        reg = static_cast<unsigned char>(c);
    }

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
        if (mkdir(bin.c_str(), S_IRWXU) != 0 ||
            symlink(tool.c_str(), (bin + "/led").c_str()) != 0) {
            std::string m = failure("can't link led into " + bin);
            remove();
            return m;
        }
    }
    return {};
}

void run_dir::remove() const
{
    if (dir.empty())
        return;
    if (own_trace)
        unlink(trace.c_str());
    unlink(probe_trace.c_str());
    unlink(chip_file.c_str());
    unlink((dir + "/libledsim.so").c_str());
    if (!bin.empty()) {
        unlink((bin + "/led").c_str());
        rmdir(bin.c_str());
    }
    rmdir(dir.c_str());
}

} // namespace led_sim
