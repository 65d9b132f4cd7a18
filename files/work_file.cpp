// The work file's lock-and-publish protocol, on top of the temporary files a signal removes.
#include "files/work_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "common/failure.h"
#include "common/write_all.h"
#include "files/file_owner.h"
#include "files/temporary_file.h"

namespace plinket {
namespace {

using steady = std::chrono::steady_clock;

// "cannot write the work file NAME": how every message about the work file opens.
std::string cannot(const char* action, const std::string& path) {
    return std::string("cannot ") + action + " the work file " + path;
}

[[noreturn]] void fail(const char* action, const std::string& path, int err) { throw_errno(cannot(action, path), err); }

[[noreturn]] void fail_waited(const std::string& path, std::chrono::milliseconds wait) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", static_cast<double>(wait.count()) / 1000.0);
    throw failure(cannot("write", path) + ": other runs have held it for " + seconds + "; giving up");
}

// A file at the name that this run may not open can't be waited for, and replacing it would pull
// it from under its owner's run.
[[noreturn]] void fail_held_by_another_user(const std::string& path, int err) {
    throw failure(cannot("write", path) + ": it belongs to a run of " + file_owner_text(path) +
                  " and this run may not open it to wait for that run (" + std::strerror(err) + "); leaving it in place");
}

// Takes an exclusive flock on `fd`, waiting at most until `deadline`. flock has no timeout, so
// the wait polls, at short intervals that grow to 16 ms.
void lock_before(int fd, steady::time_point deadline, const std::string& path, std::chrono::milliseconds wait) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) fail("lock", path, errno);
        const auto now = steady::now();
        if (now >= deadline) fail_waited(path, wait);
        std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

// Opens the file at `path` to wait for its lock: for writing where allowed (NFS locks only such
// descriptors), else for reading, which a local file system's lock takes. O_NONBLOCK keeps a FIFO
// at the name from stopping the run.
int open_to_lock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EISDIR && errno != EROFS && errno != ETXTBSY))
        return fd;
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Where the file system has no hard links: an empty file created exclusively at the name claims it,
// and the blob is renamed over it. A run that opens the claim before it is locked may take its lock
// and replace it; this run then finds its claim gone and waits like any other, having lost nothing.
// False when another run holds the name.
bool claim_with_stand_in(const std::string& temp, const std::string& path, steady::time_point deadline,
                         std::chrono::milliseconds wait) {
    temporary_file stand_in;
    if (!stand_in.create(path)) {
        if (errno == EEXIST) return false;
        fail("write", path, errno);
    }
    try {
        lock_before(stand_in.fd, deadline, path, wait);
        if (!names_file(path.c_str(), stand_in.st)) return false;
        if (rename(temp.c_str(), path.c_str()) != 0) fail("write", path, errno);
    } catch (...) {
        stand_in.remove();
        throw;
    }
    return true;
}

bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Puts the temporary file at `path` where nothing stands. False when another run took the name first.
bool claim_free_name(const std::string& temp, const std::string& path, steady::time_point deadline,
                     std::chrono::milliseconds wait) {
    if (link(temp.c_str(), path.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    if (!no_hard_links(errno)) fail("write", path, errno);
    return claim_with_stand_in(temp, path, deadline, wait);
}

// Puts the finished temporary file at `path`. A file already there is replaced only once this run
// holds its lock, so a live run's blob is never swapped out under it.
void publish(const std::string& temp, const std::string& path, std::chrono::milliseconds wait) {
    const auto deadline = steady::now() + wait;
    for (;;) {
        if (steady::now() > deadline) fail_waited(path, wait);
        const int old = open_to_lock(path);
        if (old < 0) {
            const int err = errno;
            if (err == ENOENT) {
                if (claim_free_name(temp, path, deadline, wait)) return;
                continue;  // another run got there first: wait for it
            }
            if (err == EACCES || err == EPERM) fail_held_by_another_user(path, err);
            if (err != ELOOP && err != ENXIO) fail("write", path, err);
            // A symbolic link or a socket: nothing a run could hold. Replace it, not what it points to.
            if (rename(temp.c_str(), path.c_str()) != 0) fail("write", path, errno);
            return;
        }
        struct stat held {};
        if (fstat(old, &held) != 0 || S_ISDIR(held.st_mode)) {
            const int err = S_ISDIR(held.st_mode) ? EISDIR : errno;
            close(old);
            fail("write", path, err);
        }
        if (S_ISREG(held.st_mode)) {
            try {
                lock_before(old, deadline, path, wait);
            } catch (...) {
                close(old);
                throw;
            }
            if (!names_file(path.c_str(), held)) {
                close(old);  // it changed while we waited: look again
                continue;
            }
        }
        const int rc = rename(temp.c_str(), path.c_str());
        const int err = errno;
        close(old);
        if (rc != 0) fail("write", path, err);
        return;
    }
}

// Writes the blob in steps; a buffer that is spent in the writing gives back what each step wrote.
void write_blob(int fd, std::span<const std::byte> bytes, byte_buffer* spent, const std::string& path) {
    constexpr std::size_t step = 8u << 20;
    const std::size_t at = spent ? std::size_t(reinterpret_cast<const unsigned char*>(bytes.data()) - spent->data) : 0;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(step, bytes.size() - done);
        if (!write_all(fd, bytes.data() + done, n)) fail("write", path, errno);
        if (spent) spent->give_back(at + done, at + done + n);
        done += n;
    }
}

// The descriptor this run holds the work file by: opened once the blob is written and the
// descriptor it was written through is closed, for reading and writing. Some FUSE file systems
// (fusefat) read nothing back through a descriptor opened before the file's data was complete, and
// NFS locks only descriptors open for writing. Until it is published no other run knows the file.
int reopen_and_lock(temporary_file& temp, const std::string& path) {
    if (close(std::exchange(temp.fd, -1)) != 0 && errno != EINTR) fail("write", path, errno);
    const int fd = open(temp.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("write", path, errno);
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != temp.st.st_dev || now.st_ino != temp.st.st_ino || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        fail("lock", path, err ? err : EBUSY);
    }
    return fd;
}

work_file write_and_publish(const std::string& path, std::span<const std::byte> bytes, std::chrono::milliseconds wait,
                            byte_buffer* spent) {
    temporary_file temp;
    if (!temp.create_beside(path)) fail("create", path, errno);
    work_file wf;
    wf.path = path;
    wf.dev = temp.st.st_dev;
    wf.ino = temp.st.st_ino;
    try {
        write_blob(temp.fd, bytes, spent, path);
        wf.fd = reopen_and_lock(temp, path);
        publish(temp.path, path, wait);
    } catch (...) {
        temp.remove();
        throw;
    }
    temp.remove();  // linked into place, so the name holds it; after a rename, already gone
    return wf;
}

}  // namespace

work_file::~work_file() {
    if (fd >= 0) close(fd);
}

work_file::work_file(work_file&& o) noexcept
    : path(std::move(o.path)), fd(std::exchange(o.fd, -1)), dev(o.dev), ino(o.ino) {}

std::string work_file_name(const std::string& subdoc_type) {
    if (subdoc_type.find('/') != std::string::npos)
        throw failure("cannot use the subdocument type \"" + subdoc_type +
                      "\" in the work file's name: it holds a '/', which would put the work file outside the current directory");
    return subdoc_type + ".msgpack";
}

work_file write_work_file(const std::string& path, std::span<const std::byte> bytes, std::chrono::milliseconds wait) {
    return write_and_publish(path, bytes, wait, nullptr);
}

work_file write_work_file(const std::string& path, byte_buffer&& blob, std::size_t start, std::chrono::milliseconds wait) {
    byte_buffer spent = std::move(blob);  // freed once the file is written
    return write_and_publish(path, {reinterpret_cast<const std::byte*>(spent.data + start), spent.size - start}, wait, &spent);
}

void check_work_file_in_place(const work_file& file, const char* action, const char* consequence) {
    struct stat st;
    if (lstat(file.path.c_str(), &st) != 0) fail(action, file.path, errno);
    if (st.st_dev != file.dev || st.st_ino != file.ino)
        throw failure(cannot(action, file.path) + ": another program replaced it; " + consequence);
}

void remove_work_file(work_file& file) {
    check_work_file_in_place(file, "remove", "leaving it in place");
    if (unlink(file.path.c_str()) != 0) fail("remove", file.path, errno);
    close(std::exchange(file.fd, -1));
}

}  // namespace plinket
