/*
 * Opens an output file under rules that depend on what the path already is, then fills it either
 * bit by bit as a trace or in one go as a picture. open() settles kind_, and the later steps
 * follow it: whether to truncate, to wait for a reader or to finish with a rename. A trace goes
 * through begin() and then repeated copy() calls, with copied_ as the position between them; a
 * picture goes through a single commit(). discard() undoes whatever is unfinished and also runs
 * from the destructor, so fd_, temp_ and made_ must always tell what is still there to close or
 * remove.
 */
#include "targets.h"

#include "clock.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace led_sim {

using ledclock::now;
using ledclock::poll_ms_until;

namespace {

constexpr int links_max = 40; // as the kernel follows them
constexpr mode_t new_file_mode = 0666;
constexpr mode_t permission_bits = 07777;
constexpr unsigned null_major = 1;
constexpr unsigned null_minor = 3;
constexpr unsigned tty_major = 4;
constexpr unsigned tty_aux_major = 5; // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned pty_slave_first_major = 136;
constexpr unsigned pty_slave_last_major = 143;
constexpr double stream_patience_s = 3;
constexpr size_t copy_chunk = 65536;

// Purely textual: "x" gives ".", "/x" gives "/" and "a/b" gives "a".
std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// `path` with every symbolic link followed, as an open would follow it;
// for a name that does not exist yet, its directory's real path and the
// name. "" with errno set if it cannot be followed.
std::string follow_links(std::string path)
{
    // One link is resolved per turn. realpath() alone won't do, because it fails when the last
    // name doesn't exist, which is the case this is called for.
    for (int i = 0; i < links_max; ++i) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return {};
            char *dir = realpath(directory_of(path).c_str(), nullptr);
            if (!dir)
                return {};
            std::string out = dir;
            free(dir);
            out += '/';
            // With no slash, rfind() gives npos, and npos + 1 wraps to 0, so the whole name is
            // taken.
            out += path.substr(path.rfind('/') + 1);
            return out;
        }
        if (!S_ISLNK(st.st_mode)) {
            char *real = realpath(path.c_str(), nullptr);
            if (!real)
                return {};
            std::string out = real;
            free(real);
            return out;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0)
            return {};
        const std::string to(target, static_cast<size_t>(n));
        // A relative link counts from the directory that holds it, not from the working directory:
        // "a/link" pointing at "../b/new" becomes "a/../b/new", which the next turn looks at.
        path = to[0] == '/' ? to : directory_of(path).append("/").append(to);
    }
    errno = ELOOP;
    return {};
}

// An inode number is unique only within its device, so both have to match.
bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_null_device(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == null_major &&
           minor(st.st_rdev) == null_minor;
}

// Terminals by their device numbers: a device is never opened to ask it.
bool is_terminal(const struct stat &st)
{
    const unsigned m = major(st.st_rdev);
    return S_ISCHR(st.st_mode) && (m == tty_major || m == tty_aux_major ||
                                   (m >= pty_slave_first_major && m <= pty_slave_last_major));
}

// The terminal test comes before the general device test, so that a terminal is named as one.
// Regular files, FIFOs and the null device fall through to nullptr, which means accepted.
const char *refused_kind(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (is_terminal(st))
        return "a terminal";
    if (S_ISCHR(st.st_mode) && !is_null_device(st))
        return "a device";
    return nullptr;
}

} // namespace

// Blocks SIGPIPE around the write and takes away the signal that the write itself raised, so the
// process's handling of SIGPIPE never has to change. errno is saved, as the calls that follow may
// overwrite it.
ssize_t write_quietly(int fd, const char *data, size_t size)
{
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t before;
    sigpending(&before);
    const ssize_t n = write(fd, data, size);
    const int err = errno;
    // If a SIGPIPE was already pending, it merged with this one and belongs to someone else, so it
    // is left to be delivered. Otherwise it has to be consumed before the old mask returns, or it
    // would arrive at that moment.
    if (n < 0 && err == EPIPE && !sigismember(&before, SIGPIPE)) {
        const timespec zero{};
        (void)sigtimedwait(&pipe_only, nullptr, &zero);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

std::string target_file::fail(const std::string &what) const
{
    return "can't write " + given_ + ": " + what;
}

std::string target_file::open(const std::string &given, bool picture,
                              const std::vector<std::string> &run_files)
{
    given_ = given;
    // The kernel follows every link, /dev/fd's to a pipe included; only a
    // name that does not exist yet needs the links followed here.
    path_ = given;
    if (stat(given.c_str(), &st_) != 0) {
        if (errno != ENOENT || (path_ = follow_links(given)).empty())
            return fail(strerror(errno));
        return open_new(picture);
    }
    // With the real path, the temporary file is made in the directory of the file itself, and the
    // rename replaces that file rather than a link to it. Streams keep the name as given, since a
    // pipe behind /dev/fd has no path to resolve.
    if (S_ISREG(st_.st_mode))
        if (char *real = realpath(given.c_str(), nullptr)) {
            path_ = real;
            free(real);
        }
    if (const std::string why = refusal(run_files); !why.empty())
        return fail(why);
    const bool stream = !S_ISREG(st_.st_mode);
    // There is no O_TRUNC: the old content has to survive until begin() or commit(). O_NONBLOCK
    // makes opening a FIFO without a reader fail with ENXIO instead of hanging, and later lets a
    // write to a full pipe return at once.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (stream ? O_NONBLOCK : 0));
    if (fd_ < 0)
        return fail(errno == ENXIO ? "it is a FIFO that no process reads" : strerror(errno));
    kind_ = stream ? kind::stream : kind::in_place;
    // A rename gives the new content to one name only; with a second hard link, the other name
    // would keep the old file.
    if (picture && !stream && st_.st_nlink == 1)
        replace_by_rename();
    return {};
}

// A new name: made now, in its directory, which proves it writable.
std::string target_file::open_new(bool picture)
{
    if (!picture) {
        // O_EXCL makes sure that the file is really new, so made_ may allow discard() to remove
        // it.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                     new_file_mode);
        if (fd_ < 0)
            return fail(strerror(errno));
        made_ = true;
        kind_ = kind::in_place;
        return {};
    }
    temp_ = path_ + ".XXXXXX";
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0)
        return fail(strerror(errno));
    // The mask can only be read by setting it, hence the second call to put it back. A mask of 022
    // gives the new file mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd_, new_file_mode & ~mask); // as a new file of the caller's, not 0600
    kind_ = kind::new_name;
    return {};
}

// Why the existing target is refused, or "".
std::string target_file::refusal(const std::vector<std::string> &run_files) const
{
    static const char *const stream_names[] = {"standard input", "standard output",
                                               "standard error"};
    // Inodes are compared, so a file is recognised under whatever name it was given. The null
    // device is exempt because standard streams are often redirected to it.
    for (int std_fd = 0; std_fd <= 2; ++std_fd) {
        struct stat s {};
        if (!is_null_device(st_) && fstat(std_fd, &s) == 0 && same_inode(s, st_))
            return std::string("it is led-sim's ") + stream_names[std_fd];
    }
    if (const char *what = refused_kind(st_))
        return std::string("it is ") + what;
    for (const std::string &f : run_files) {
        struct stat s {};
        if (stat(f.c_str(), &s) == 0 && same_inode(s, st_))
            return "it is " + f + ", which the run needs";
    }
    return {};
}

// The new picture goes in by a rename where that keeps what the file is:
// one name, its mode, its owner and group. Otherwise it is written in place.
void target_file::replace_by_rename()
{
    // Each failure in here returns with kind_ still in_place and fd_ still on the old file, which
    // is then written in place instead.
    temp_ = path_ + ".XXXXXX";
    const int t = mkstemp(temp_.data());
    if (t < 0) {
        temp_.clear();
        return;
    }
    // The owner is set before the mode, because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    const bool owner_kept = (st_.st_uid == geteuid() && st_.st_gid == getegid()) ||
                            fchown(t, st_.st_uid, st_.st_gid) == 0;
    if (!owner_kept || fchmod(t, st_.st_mode & permission_bits) != 0) {
        close(t);
        unlink(temp_.c_str());
        temp_.clear();
        return;
    }
    close(fd_);
    fd_ = t;
    kind_ = kind::replaced;
}

bool target_file::same_file(const target_file &other) const
{
    if (!is_open() || !other.is_open())
        return false;
    // A picture's descriptor may be on its temporary file, whose inode matches nothing else, so
    // the final paths are compared first. The inodes then catch two hard links to one file, whose
    // paths differ.
    if (path_ == other.path_)
        return true;
    struct stat a {};
    struct stat b {};
    return !is_null_device(st_) && fstat(fd_, &a) == 0 && fstat(other.fd_, &b) == 0 &&
           same_inode(a, b);
}

std::string target_file::begin()
{
    if (kind_ == kind::in_place && !made_ && ftruncate(fd_, 0) != 0)
        return fail(strerror(errno));
    // From here on discard() closes the file but no longer removes it.
    made_ = false; // the run has started: the file is its trace now
    return {};
}

// Gives the bytes taken, 0 when the target takes nothing right now, or a negative number with
// `failure` filled in. Callers rely on that difference to choose between waiting and giving up.
ssize_t target_file::write_some(const char *data, size_t size, std::string &failure)
{
    for (;;) {
        const ssize_t n = write_quietly(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n < 0)
            failure = fail(strerror(errno));
        return n;
    }
}

std::string target_file::spool_dir() const
{
    return kind_ == kind::new_name || kind_ == kind::replaced ? directory_of(temp_) : "";
}

// Waits until a stream takes more, a signal comes or its patience is over
// (`last_progress` and 3 s): false for the last two.
bool target_file::wait_for_reader(double &last_progress, int signals_before) const
{
    const double give_up = last_progress + stream_patience_s;
    for (;;) {
        // cppcheck-suppress knownConditionTrueFalse ; a signal handler counts them
        if (signals_seen() != signals_before || now() >= give_up)
            return false;
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd(), POLLIN, 0}};
        (void)poll(p, 2, poll_ms_until(give_up));
        // Without this, a wake left unread would make the next poll() return at once and the loop
        // would spin until the deadline.
        drain_wakes(); // whatever woke the run is in its flags
        if (p[0].revents != 0)
            return true; // it takes more, or the write says why not
    }
}

std::string target_file::copy(const std::string &source, off_t upto, bool to_the_end)
{
    // Opened at the first need and kept for later calls. Reading with pread() at copied_ makes
    // that one number both the position in the source and the count of bytes delivered.
    if (source_fd_ < 0 && copied_ < upto)
        source_fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    double last_progress = now();
    const int signals_before = signals_seen();
    std::string buf;
    while (source_fd_ >= 0 && copied_ < upto) {
        buf.resize(copy_chunk);
        const auto want =
            static_cast<size_t>(std::min<off_t>(upto - copied_, static_cast<off_t>(buf.size())));
        const ssize_t n = pread(source_fd_, buf.data(), want, copied_);
        if (n <= 0)
            break;
        std::string failure;
        for (size_t done = 0; done < static_cast<size_t>(n);) {
            const ssize_t w = write_some(buf.data() + done, static_cast<size_t>(n) - done, failure);
            if (w < 0) {
                discard();
                return failure;
            }
            if (w > 0) {
                done += static_cast<size_t>(w);
                copied_ += w;
                last_progress = now();
                continue;
            }
            // What is left of the buffer can be dropped: if 65536 bytes were read and the stream
            // took 20000, copied_ has grown by 20000 and the next call reads on from there.
            if (!to_the_end)
                return {};
            if (!wait_for_reader(last_progress, signals_before)) {
                failure = "the trace in " + given_ + " is cut short: its reader took no more";
                discard();
                return failure;
            }
        }
    }
    return {};
}

// No rename: the space first, so that a full disk or a size limit fails
// before the old content is touched.
std::string target_file::write_in_place(const std::function<bool(const piece_sink &)> &text)
{
    // The text is made twice, first only to measure it and then to write it, so `text` has to give
    // the same bytes each time; the comparison of `at` with `size` below checks that.
    off_t size = 0;
    if (!text([&](std::string_view piece) {
            size += static_cast<off_t>(piece.size());
            return true;
        }))
        return fail("its steps could not be read back");
    // Reserving space leaves the existing bytes alone. A file system that can't do it is no reason
    // to fail, the writes then find out themselves.
    if (fallocate(fd_, 0, 0, size) != 0 && errno != EOPNOTSUPP)
        return fail(strerror(errno));
    off_t at = 0;
    std::string failure;
    const bool whole = text([&](std::string_view piece) {
        for (size_t done = 0; done < piece.size();) {
            const ssize_t n = pwrite(fd_, piece.data() + done, piece.size() - done, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure = fail(std::string(strerror(n < 0 ? errno : ENOSPC)) +
                               " (it may be partly written)");
                return false;
            }
            done += static_cast<size_t>(n);
            at += n;
        }
        return true;
    });
    // A failed write also makes `text` return false, so its own message is looked at before the
    // general one about the steps.
    if (!failure.empty())
        return failure;
    if (!whole || at != size)
        return fail("its steps could not be read back (it may be partly written)");
    // Cuts off what remains of a longer old file: 700 new bytes over 900 old ones would otherwise
    // leave 200 at the end.
    return ftruncate(fd_, size) == 0 ? "" : fail(strerror(errno));
}

// A new file, or a stream: a stream that takes no more is waited for, for
// a while.
std::string target_file::write_all(const std::function<bool(const piece_sink &)> &text)
{
    const int signals_before = signals_seen();
    double last_progress = now();
    size_t written = 0;
    std::string failure;
    const bool whole = text([&](std::string_view piece) {
        for (size_t done = 0; done < piece.size();) {
            const ssize_t n = write_some(piece.data() + done, piece.size() - done, failure);
            if (n < 0)
                return false;
            if (n > 0) {
                done += static_cast<size_t>(n);
                written += static_cast<size_t>(n);
                // Each accepted byte restarts the patience, so a slow reader is waited for as long
                // as it keeps reading.
                last_progress = now();
                continue;
            }
            // Only a stream can be expected to take more later. For a file, a write that takes
            // nothing counts as a full disk.
            if (kind_ != kind::stream) {
                failure = fail(strerror(ENOSPC));
                return false;
            }
            if (!wait_for_reader(last_progress, signals_before)) {
                // The full length isn't known while streaming, so the text is made once more just
                // to count it for the message.
                size_t size = 0;
                (void)text([&](std::string_view p) {
                    size += p.size();
                    return true;
                });
                failure = fail("its reader took only " + std::to_string(written) + " of " +
                               std::to_string(size) + " bytes");
                return false;
            }
        }
        return true;
    });
    if (failure.empty() && !whole)
        failure = fail("its steps could not be read back");
    return failure;
}

std::string target_file::commit(const std::function<bool(const piece_sink &)> &text)
{
    std::string failure = kind_ == kind::in_place ? write_in_place(text) : write_all(text);
    // Some file systems report a failed write only at close(), so its result is checked before the
    // rename puts the new file in place.
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (failure.empty() && !closed)
        failure = fail(strerror(errno));
    if (!temp_.empty()) {
        if (failure.empty() && rename(temp_.c_str(), path_.c_str()) != 0)
            failure = fail(strerror(errno));
        if (!failure.empty())
            unlink(temp_.c_str());
        // With temp_ empty and fd_ at -1, the discard() in the destructor finds nothing left to
        // undo.
        temp_.clear();
    }
    return failure;
}

void target_file::discard()
{
    // Comes before the early return, so that the source is closed even when the target already is.
    // Calling this twice does no harm, since each descriptor is reset once closed.
    if (source_fd_ >= 0)
        close(source_fd_);
    source_fd_ = -1;
    if (fd_ < 0)
        return;
    close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
    // Set only between open_new() and begin(), so a file that existed before is not removed here.
    if (made_)
        unlink(path_.c_str());
    made_ = false;
}

} // namespace led_sim
