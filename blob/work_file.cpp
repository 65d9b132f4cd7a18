#include "blob/work_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "common/mapped_bytes.h"
#include "common/failure.h"
#include "common/write_all.h"

namespace plinket {
namespace {

using steady = std::chrono::steady_clock;

bool same_file(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Removes `path` if it still names the file `st` describes.
void remove_if_same(const char* path, const struct stat& st) {
    struct stat now;
    if (lstat(path, &now) == 0 && same_file(now, st.st_dev, st.st_ino)) unlink(path);
}

// Files that a signal ending the run removes: the temporary file and the stand-in at the name.
// Threads of one process may write work files at once, so each file takes a slot of its own;
// the handler reads only slots that are ready.
struct pending_name {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 ready
    struct stat st {};
    char path[PATH_MAX] = {};
};
std::array<pending_name, 16> pending_names;

void remove_pending_names_and_reraise(int sig) {
    const int saved = errno;
    for (auto& slot : pending_names)
        if (slot.state.load() == 2) remove_if_same(slot.path, slot.st);
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as soon as the handler returns: the run ends as the signal would end it
    errno = saved;
}

// The signals whose default action ends the process: the standard ones (SIGKILL aside, which
// nothing can catch) and every real-time signal.
sigset_t make_ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                        SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,
                        SIGSYS})
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
}

const sigset_t& ending_signals() {
    static const sigset_t set = make_ending_signals();
    return set;
}

// Holds back every signal that ends the process while a file is created and noted, so that no
// signal falls between the two.
struct interrupts_held {
    sigset_t old{};
    interrupts_held() { pthread_sigmask(SIG_BLOCK, &ending_signals(), &old); }
    ~interrupts_held() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    interrupts_held(const interrupts_held&) = delete;
    interrupts_held& operator=(const interrupts_held&) = delete;
};

// Notes a file for removal by a signal for as long as it lives.
struct removed_on_interrupt {
    pending_name* slot = nullptr;
    removed_on_interrupt(const std::string& path, const struct stat& st) {
        if (path.size() >= PATH_MAX) return;  // not noted: such a path can't be opened anyway
        for (auto& s : pending_names) {
            int expected = 0;
            if (!s.state.compare_exchange_strong(expected, 1)) continue;
            std::memcpy(s.path, path.c_str(), path.size() + 1);
            s.st = st;
            s.state.store(2);
            slot = &s;
            return;
        }
    }
    ~removed_on_interrupt() {
        if (slot) slot->state.store(0);
    }
    removed_on_interrupt(const removed_on_interrupt&) = delete;
    removed_on_interrupt& operator=(const removed_on_interrupt&) = delete;
};

std::string seconds_text(std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
    return buf;
}

// Takes an exclusive flock on `fd`, waiting at most until `deadline`. flock has no timeout, so
// the wait polls, at short intervals that grow to 16 ms.
void lock_before(int fd, steady::time_point deadline, const std::string& path, std::chrono::milliseconds wait) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) throw_errno("cannot lock the work file " + path, errno);
        const auto now = steady::now();
        if (now >= deadline)
            throw failure("cannot write the work file " + path + ": other runs have held it for " + seconds_text(wait) +
                          "; giving up");
        std::this_thread::sleep_for(std::min<steady::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

// "user root (uid 0)", or "the user with uid 1234" when the user has no name here.
std::string user_text(uid_t uid) {
    char buf[4096];
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "the user with uid " + std::to_string(uid);
}

// A file at the name that this run may not open can't be waited for, and replacing it would pull
// it from under its owner's run.
[[noreturn]] void throw_held_by_another_user(const std::string& path, int err) {
    struct stat st;
    std::string owner = "another user";
    if (lstat(path.c_str(), &st) == 0) owner = user_text(st.st_uid);
    throw failure("cannot write the work file " + path + ": it belongs to a run of " + owner +
                  " and this run may not open it to wait for that run (" + std::strerror(err) + "); leaving it in place");
}

// Creates an empty file beside `path` under a fresh name, with the mode an ordinary create gives.
int create_temporary(const std::string& path, std::string& temp) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
            r = static_cast<unsigned long long>(steady::now().time_since_epoch().count()) ^ (static_cast<unsigned long long>(getpid()) * 2654435761u) ^ counter++;
        temp = directory_of(path) + ".plinket-";
        for (int i = 0; i < 10; ++i, r /= 62) temp += letters[r % 62];
        const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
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
    int fd;
    struct stat st;
    std::optional<removed_on_interrupt> noted;
    {
        interrupts_held held;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) return false;
        if (fd < 0) throw_errno("cannot write the work file " + path, errno);
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            unlink(path.c_str());
            throw_errno("cannot write the work file " + path, err);
        }
        noted.emplace(path, st);
    }
    try {
        lock_before(fd, deadline, path, wait);
        struct stat now;
        if (lstat(path.c_str(), &now) != 0 || !same_file(now, st.st_dev, st.st_ino)) {
            close(fd);
            return false;
        }
        if (rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot write the work file " + path, errno);
    } catch (...) {
        remove_if_same(path.c_str(), st);
        close(fd);
        throw;
    }
    close(fd);
    return true;
}

bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Puts the temporary file at `path` where nothing stands. False when another run took the name first.
bool claim_free_name(const std::string& temp, const std::string& path, steady::time_point deadline,
                     std::chrono::milliseconds wait) {
    if (link(temp.c_str(), path.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    if (!no_hard_links(errno)) throw_errno("cannot write the work file " + path, errno);
    return claim_with_stand_in(temp, path, deadline, wait);
}

// Puts the finished temporary file at `path`. A file already there is replaced only once this run
// holds its lock, so a live run's blob is never swapped out under it.
void publish(const std::string& temp, const std::string& path, std::chrono::milliseconds wait) {
    const auto deadline = steady::now() + wait;
    for (;;) {
        if (steady::now() > deadline)
            throw failure("cannot write the work file " + path + ": other runs have held it for " + seconds_text(wait) +
                          "; giving up");
        const int old = open_to_lock(path);
        if (old < 0) {
            const int err = errno;
            if (err == ENOENT) {
                if (claim_free_name(temp, path, deadline, wait)) return;
                continue;  // another run got there first: wait for it
            }
            if (err == EACCES || err == EPERM) throw_held_by_another_user(path, err);
            if (err != ELOOP && err != ENXIO) throw_errno("cannot write the work file " + path, err);
            // A symbolic link or a socket: nothing a run could hold. Replace it, not what it points to.
            if (rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot write the work file " + path, errno);
            return;
        }
        struct stat held;
        if (fstat(old, &held) != 0) {
            const int err = errno;
            close(old);
            throw_errno("cannot write the work file " + path, err);
        }
        if (S_ISDIR(held.st_mode)) {
            close(old);
            throw_errno("cannot write the work file " + path, EISDIR);
        }
        if (S_ISREG(held.st_mode)) {
            try {
                lock_before(old, deadline, path, wait);
            } catch (...) {
                close(old);
                throw;
            }
            struct stat now;
            if (lstat(path.c_str(), &now) != 0 || !same_file(now, held.st_dev, held.st_ino)) {
                close(old);  // it changed while we waited: look again
                continue;
            }
        }
        const int rc = rename(temp.c_str(), path.c_str());
        const int err = errno;
        close(old);
        if (rc != 0) throw_errno("cannot write the work file " + path, err);
        return;
    }
}

// The descriptor this run holds the work file by: opened once the blob is written and the
// descriptor it was written through is closed, for reading and writing. Some FUSE file systems
// (fusefat) read nothing back through a descriptor opened before the file's data was complete, and
// NFS locks only descriptors open for writing. Until it is published no other run knows the file.
int reopen_and_lock(int& written, const std::string& temp, const struct stat& st, const std::string& path) {
    if (close(std::exchange(written, -1)) != 0 && errno != EINTR) throw_errno("cannot write the work file " + path, errno);
    const int fd = open(temp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot write the work file " + path, errno);
    struct stat now;
    if (fstat(fd, &now) != 0 || !same_file(now, st.st_dev, st.st_ino) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        throw_errno("cannot lock the work file " + path, err ? err : EBUSY);
    }
    return fd;
}

// Fails unless the name still holds the file this run wrote.
void check_still_there(const work_file& file, const char* action, const char* consequence) {
    struct stat st;
    if (lstat(file.path.c_str(), &st) != 0) throw_errno(std::string("cannot ") + action + " the work file " + file.path, errno);
    if (!same_file(st, file.dev, file.ino))
        throw failure(std::string("cannot ") + action + " the work file " + file.path + ": another program replaced it; " + consequence);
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

namespace {

// Writes the blob in steps; a buffer that is spent in the writing gives back what each step wrote.
void write_blob(int fd, std::span<const std::byte> bytes, byte_buffer* spent, const std::string& path) {
    constexpr std::size_t step = 8u << 20;
    const std::size_t at = spent ? std::size_t(reinterpret_cast<const unsigned char*>(bytes.data()) - spent->data) : 0;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(step, bytes.size() - done);
        if (!write_all(fd, bytes.data() + done, n)) throw_errno("cannot write the work file " + path, errno);
        if (spent) spent->give_back(at + done, at + done + n);
        done += n;
    }
}

work_file write_and_publish(const std::string& path, std::span<const std::byte> bytes, std::chrono::milliseconds wait,
                            byte_buffer* spent) {
    work_file wf;
    wf.path = path;
    std::string temp;
    struct stat st;
    std::optional<removed_on_interrupt> noted;
    {
        interrupts_held held;
        wf.fd = create_temporary(path, temp);
        if (wf.fd < 0) throw_errno("cannot create the work file " + path, errno);
        if (fstat(wf.fd, &st) != 0) {
            const int err = errno;
            unlink(temp.c_str());
            throw_errno("cannot create the work file " + path, err);
        }
        noted.emplace(temp, st);
    }
    wf.dev = st.st_dev;
    wf.ino = st.st_ino;
    try {
        write_blob(wf.fd, bytes, spent, path);
        wf.fd = reopen_and_lock(wf.fd, temp, st, path);
        publish(temp, path, wait);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    unlink(temp.c_str());  // linked into place; after a rename, already gone
    return wf;
}

}  // namespace

work_file write_work_file(const std::string& path, std::span<const std::byte> bytes, std::chrono::milliseconds wait) {
    return write_and_publish(path, bytes, wait, nullptr);
}

work_file write_work_file(const std::string& path, byte_buffer&& blob, std::size_t start, std::chrono::milliseconds wait) {
    byte_buffer spent = std::move(blob);  // freed once the file is written
    return write_and_publish(path, {reinterpret_cast<const std::byte*>(spent.data + start), spent.size - start}, wait, &spent);
}

std::uint64_t work_file_size(const work_file& file) {
    check_still_there(file, "read", "not sending it");
    struct stat st;
    if (fstat(file.fd, &st) != 0) throw_errno("cannot read " + file.path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::span<const std::byte> read_work_file_piece(const work_file& file, std::uint64_t offset, std::uint64_t size,
                                                std::span<std::byte> into) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - offset));
    std::size_t got = 0;
    while (got < want) {
        // The descriptor that holds the lock is the one a file system with mandatory locks lets read.
        const ssize_t n = pread(file.fd, into.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot read " + file.path, errno);
        if (n == 0) fail_cut(file.path, size, offset + got);
        got += static_cast<std::size_t>(n);
    }
    return into.first(want);
}

void remove_work_file(work_file& file) {
    check_still_there(file, "remove", "leaving it in place");
    if (unlink(file.path.c_str()) != 0) throw_errno("cannot remove the work file " + file.path, errno);
    close(std::exchange(file.fd, -1));
}

void remove_temporary_files_on_interrupt() {
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (!sigismember(&ending_signals(), sig)) continue;
        struct sigaction old {};
        // Ignored (nohup and the like) stays ignored; a handler someone else put there stays too.
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_pending_names_and_reraise;
        sa.sa_mask = ending_signals();
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace plinket
