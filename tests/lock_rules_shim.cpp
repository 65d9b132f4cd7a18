// An LD_PRELOAD shim that gives a local file system the lock rules of NFS and CIFS at once:
// - NFS: flock(LOCK_EX) through a descriptor that is open only for reading fails with EBADF.
// - CIFS (mandatory locks): opening for reading a file on which another open file holds an
//   exclusive lock fails with EACCES, as reading it through that descriptor would.
// Only the calls a program makes itself are caught; the C library's own (fopen) are not.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using flock_fn = int (*)(int, int);

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

flock_fn real_flock() {
    static const flock_fn f = next<flock_fn>("flock");
    return f;
}

// True when another open file holds an exclusive lock on the regular file `fd` refers to: a fresh
// open file of it can't take a shared lock.
bool locked_elsewhere(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    static const openat_fn real_openat = next<openat_fn>("openat");
    const int probe = real_openat(AT_FDCWD, self, O_RDONLY | O_CLOEXEC);
    if (probe < 0) return false;
    const bool locked = real_flock()(probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(probe);  // and with it the probe's own shared lock
    return locked;
}

int refused_if_locked(int fd, int flags) {
    if (fd < 0 || (flags & O_ACCMODE) != O_RDONLY) return fd;
    const int saved = errno;
    if (!locked_elsewhere(fd)) {
        errno = saved;
        return fd;
    }
    close(fd);
    errno = EACCES;
    return -1;
}

mode_t mode_argument(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

}  // namespace

extern "C" {

// The shim's mark, so a test can tell that it is loaded.
int plinket_lock_rules_shim = 1;

int flock(int fd, int op) {
    if ((op & LOCK_EX) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    return real_flock()(fd, op);
}

#define PLINKET_OPEN(name)                                            \
    int name(const char* path, int flags, ...) {                      \
        static const open_fn real = next<open_fn>(#name);             \
        va_list ap;                                                   \
        va_start(ap, flags);                                          \
        const mode_t mode = mode_argument(flags, ap);                 \
        va_end(ap);                                                   \
        return refused_if_locked(real(path, flags, mode), flags);     \
    }
#define PLINKET_OPENAT(name)                                          \
    int name(int dir, const char* path, int flags, ...) {             \
        static const openat_fn real = next<openat_fn>(#name);         \
        va_list ap;                                                   \
        va_start(ap, flags);                                          \
        const mode_t mode = mode_argument(flags, ap);                 \
        va_end(ap);                                                   \
        return refused_if_locked(real(dir, path, flags, mode), flags); \
    }

PLINKET_OPEN(open)
PLINKET_OPEN(open64)
PLINKET_OPENAT(openat)
PLINKET_OPENAT(openat64)

// The checked forms that _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dir, const char* path, int flags) { return openat(dir, path, flags); }
int __openat64_2(int dir, const char* path, int flags) { return openat64(dir, path, flags); }

}  // extern "C"
