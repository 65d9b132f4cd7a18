#include "blob/work_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "blob/failure.h"

namespace plinket {
namespace {

bool same_file(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// Waits on flock without giving up when a signal interrupts the wait.
int lock_exclusive(int fd) {
    int rc;
    do rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Puts the finished temporary file at `path`. A file already there is replaced only once this run
// holds its lock, so a live run's blob is never swapped out under it.
void publish(const std::string& temp, const std::string& path) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int old = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (old < 0 && errno == ENOENT) {
            if (link(temp.c_str(), path.c_str()) == 0) {
                unlink(temp.c_str());
                return;
            }
            if (errno == EEXIST) continue;  // another run got there first: wait for it
            if (errno != EPERM && errno != EOPNOTSUPP) throw_errno("cannot write the work file " + path, errno);
            // A file system without hard links: fall back to rename.
        }
        if (old < 0) {
            // Nothing there that a run could hold (a symbolic link, a file we may not read): replace it.
            if (rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot write the work file " + path, errno);
            return;
        }
        struct stat held, now;
        if (lock_exclusive(old) != 0 || fstat(old, &held) != 0) {
            int err = errno;
            close(old);
            throw_errno("cannot lock the work file " + path, err);
        }
        if (lstat(path.c_str(), &now) != 0 || !same_file(now, held.st_dev, held.st_ino)) {
            close(old);  // it changed while we waited: look again
            continue;
        }
        int rc = rename(temp.c_str(), path.c_str());
        int err = errno;
        close(old);
        if (rc != 0) throw_errno("cannot write the work file " + path, err);
        return;
    }
    throw failure("cannot write the work file " + path + ": it keeps being replaced by other runs");
}

}  // namespace

work_file::~work_file() {
    if (fd >= 0) close(fd);
}

work_file::work_file(work_file&& o) noexcept
    : path(std::move(o.path)), fd(std::exchange(o.fd, -1)), dev(o.dev), ino(o.ino) {}

work_file write_work_file(const std::string& path, std::span<const std::byte> bytes) {
    std::string temp = directory_of(path) + ".plinket-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("cannot create the work file " + path, errno);

    work_file wf;
    wf.path = path;
    wf.fd = fd;
    try {
        // mkostemp makes the file private; give it the mode an ordinary create would.
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0 || lock_exclusive(fd) != 0) throw_errno("cannot create the work file " + path, errno);
        const auto* p = reinterpret_cast<const char*>(bytes.data());
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno("cannot write the work file " + path, errno);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        struct stat st;
        if (fstat(fd, &st) != 0) throw_errno("cannot write the work file " + path, errno);
        wf.dev = st.st_dev;
        wf.ino = st.st_ino;
        publish(temp, path);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    return wf;
}

file_bytes read_work_file(const work_file& file) {
    int fd = open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot read the work file " + file.path, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !same_file(st, file.dev, file.ino)) {
        close(fd);
        throw failure("cannot read the work file " + file.path + ": another program replaced it; not sending it");
    }
    try {
        file_bytes f = read_whole_fd(fd, file.path);
        close(fd);
        return f;
    } catch (...) {
        close(fd);
        throw;
    }
}

void remove_work_file(work_file& file) {
    struct stat st;
    if (lstat(file.path.c_str(), &st) != 0) throw_errno("cannot remove the work file " + file.path, errno);
    if (!same_file(st, file.dev, file.ino))
        throw failure("cannot remove the work file " + file.path + ": another program replaced it; leaving it in place");
    if (unlink(file.path.c_str()) != 0) throw_errno("cannot remove the work file " + file.path, errno);
    close(std::exchange(file.fd, -1));
}

}  // namespace plinket
