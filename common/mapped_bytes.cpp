#include "common/mapped_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common/failure.h"
#include "common/page_size.h"

namespace plinket {
namespace {

// Input pages are given back in 256 KiB steps: few calls, and little of the file held at once.
constexpr std::size_t release_step = 256u << 10;
constexpr std::size_t small_file = 64u << 10;  // regular files below this are read, not mapped

// The SIGBUS guard over the one mapped input. Touching a page of a mapped file past its end
// raises SIGBUS; when the address lies in the guarded mapping, the handler maps zero pages over
// the rest of it and lets the read go on. The reader stops at the first zero byte (it is never
// valid JSON there) and check_not_shrunk then names the cause.
std::atomic<unsigned char*> guarded_begin{nullptr};
std::atomic<std::size_t> guarded_size{0};
std::atomic<bool> guarded_cut{false};
struct sigaction bus_before {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
    unsigned char* const begin = guarded_begin.load();
    const std::size_t size = guarded_size.load();
    const auto offset = reinterpret_cast<std::uintptr_t>(info->si_addr) - reinterpret_cast<std::uintptr_t>(begin);
    if (begin && offset < size) {
        unsigned char* const from = begin + (offset & ~(page - 1));
        void* p = mmap(from, size - (offset & ~(page - 1)), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            guarded_cut.store(true);
            return;  // the faulting read is retried and sees zeros
        }
    }
    // Not ours: whatever handled SIGBUS before.
    if ((bus_before.sa_flags & SA_SIGINFO) && bus_before.sa_sigaction) {
        bus_before.sa_sigaction(sig, info, context);
        return;
    }
    if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN) {
        bus_before.sa_handler(sig);
        return;
    }
    signal(SIGBUS, SIG_DFL);  // returning faults again, now fatally
}

bool guard(void* p, std::size_t size) {
    unsigned char* none = nullptr;
    guarded_size.store(0);
    if (!guarded_begin.compare_exchange_strong(none, static_cast<unsigned char*>(p))) return false;
    guarded_size.store(round_up_to_page(size));
    guarded_cut.store(false);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &bus_before) != 0) {
        guarded_begin.store(nullptr);
        return false;
    }
    return true;
}

void unguard(const void* p) {
    if (guarded_begin.load() != p) return;
    sigaction(SIGBUS, &bus_before, nullptr);
    guarded_size.store(0);
    guarded_begin.store(nullptr);
}

}  // namespace

void fail_cut(const std::string& name, std::uint64_t from, std::uint64_t to) {
    throw failure("cannot read " + name + ": another program cut it from " + std::to_string(from) + " to " +
                  std::to_string(to) + " bytes while it was read");
}

file_bytes::~file_bytes() {
    if (!data) return;
    if (mapped) {
        unguard(data);
        munmap(const_cast<unsigned char*>(data), size);
        close(fd);
    } else if (on_heap) {
        std::free(const_cast<unsigned char*>(data));
    } else {
        munmap(const_cast<unsigned char*>(data), capacity);
    }
}

file_bytes::file_bytes(file_bytes&& o) noexcept
    : data(std::exchange(o.data, nullptr)), size(o.size), mapped(o.mapped), on_heap(o.on_heap), fd(std::exchange(o.fd, -1)),
      capacity(o.capacity), released(o.released), release_due(o.release_due) {}

void file_bytes::release_pages(std::size_t offset) {
    if (!mapped) return;
    const std::size_t upto = (offset - page) & ~(page - 1);
    if (upto <= released) return;
    madvise(const_cast<unsigned char*>(data) + released, upto - released, MADV_DONTNEED);
    released = upto;
    release_due = released + release_step;
}

void file_bytes::check_not_shrunk(const std::string& name) const {
    if (!mapped) return;
    struct stat st;
    const bool cut = guarded_begin.load() == data && guarded_cut.load();
    if (fstat(fd, &st) != 0) throw_errno("cannot read " + name, errno);
    if (cut || std::uint64_t(st.st_size) < size)
        fail_cut(name, size, std::uint64_t(st.st_size));
}

namespace {

// A regular file whose reading ended at `got`, short of the `expected` bytes its size said: cut by
// another program only when its size is now smaller. A pseudo-file (in /sys, say) states a size
// it doesn't hold; what it holds is all there is.
void check_really_cut(int fd, const std::string& name, std::size_t expected, std::size_t got) {
    if (got >= expected) return;
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno("cannot read " + name, errno);
    if (static_cast<std::uint64_t>(st.st_size) < expected) fail_cut(name, expected, got);
}

// Reads a regular file of a few kilobytes into the heap: a mapping of its own, and the system
// calls around it, would cost more than copying its bytes. One byte more than its size shows
// where it ends; a file that grows meanwhile is read on to its new end.
file_bytes read_small_file(int fd, const std::string& name, std::size_t expected) {
    std::size_t capacity = expected + 1;
    std::unique_ptr<unsigned char, decltype(&std::free)> buf(static_cast<unsigned char*>(std::malloc(capacity)), std::free);
    std::size_t size = 0;
    for (;;) {
        if (!buf) throw failure("cannot read " + name + ": out of memory after " + std::to_string(size) + " bytes");
        if (size == capacity) {
            void* more = capacity <= SIZE_MAX / 2 ? std::realloc(buf.get(), capacity * 2) : nullptr;
            if (!more) throw failure("cannot read " + name + ": out of memory after " + std::to_string(size) + " bytes");
            (void)buf.release();
            buf.reset(static_cast<unsigned char*>(more));
            capacity *= 2;
        }
        const ssize_t got = read(fd, buf.get() + size, capacity - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno("cannot read " + name, errno);
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    check_really_cut(fd, name, expected, size);
    file_bytes f;
    f.size = size;
    f.on_heap = true;
    f.data = buf.release();
    return f;
}

// Reads all of `fd`, which `st` describes; `can_go_on` judges each piece of a file that is not regular.
file_bytes read_described(int fd, const std::string& name, const struct stat& st, const piece_check& can_go_on) {
    if (S_ISDIR(st.st_mode)) throw failure("cannot read " + name + ": it is a directory");
    const bool regular = S_ISREG(st.st_mode);
    if (regular && static_cast<std::uint64_t>(st.st_size) < small_file) return read_small_file(fd, name, static_cast<std::size_t>(st.st_size));
    // Read into memory of our own, so that nobody can pull the bytes from under us: a regular file
    // in one piece of its size (and one byte more, to see its end), anything else in growing
    // pieces, each judged as it comes: an endless input (a device, a pipe) that can't be what the
    // caller reads costs a piece, not all memory. The buffer takes large pages like the blob's,
    // which makes its first touch cheap.
    constexpr std::size_t piece = 1u << 20;
    const std::size_t expected = regular ? static_cast<std::size_t>(st.st_size) : 0;
    std::optional<byte_buffer> buf;
    try {
        buf.emplace(regular ? expected + 1 : 65536);
    } catch (const std::bad_alloc&) {
        throw failure("cannot read " + name + ": out of memory for its " + std::to_string(expected) + " bytes");
    }
    for (;;) {
        if (buf->size == buf->capacity) {
            try {
                buf->grow(buf->capacity);
            } catch (const std::bad_alloc&) {
                throw failure("cannot read " + name + ": out of memory after " + std::to_string(buf->size) + " bytes");
            }
        }
        const std::size_t room = buf->capacity - buf->size;
        ssize_t got = read(fd, buf->end(), regular ? room : std::min(room, piece));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno("cannot read " + name, errno);
        if (got == 0) break;
        const std::span<const unsigned char> read_now(buf->end(), static_cast<std::size_t>(got));
        buf->size += read_now.size();
        if (!regular && can_go_on && !can_go_on(read_now)) break;
    }
    if (regular) check_really_cut(fd, name, expected, buf->size);
    file_bytes f;
    f.size = buf->size;
    f.capacity = buf->capacity;
    f.data = std::exchange(buf->data, nullptr);
    return f;
}

}  // namespace

file_bytes read_whole_fd(int fd, const std::string& name) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno("cannot read " + name, errno);
    return read_described(fd, name, st, {});
}

file_bytes read_whole_file(const std::string& path, const piece_check& can_go_on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open " + path, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        throw_errno("cannot read " + path, err);
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= small_file) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED && guard(p, size)) {
            madvise(p, size, MADV_SEQUENTIAL);
            file_bytes f;
            f.data = static_cast<const unsigned char*>(p);
            f.size = size;
            f.mapped = true;
            f.fd = fd;
            f.release_due = release_step;
            return f;
        }
        if (p != MAP_FAILED) munmap(p, size);
    }
    // Not mapped (a small file, a pipe, a special file, or no address space left for it): read.
    try {
        file_bytes f = read_described(fd, path, st, can_go_on);
        close(fd);
        return f;
    } catch (...) {
        close(fd);
        throw;
    }
}

}  // namespace plinket
