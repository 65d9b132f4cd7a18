// Reading an input: mapping a large regular file, or one read loop for everything else.
#include "files/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/byte_buffer.h"
#include "common/failure.h"
#include "common/page_size.h"
#include "files/sigbus_guard.h"

namespace plinket {
namespace {

// Input pages are given back in 256 KiB steps: few calls, and little of the file held at once.
constexpr std::size_t release_step = 256u << 10;
constexpr std::size_t small_file = 64u << 10;  // regular files below this are read, not mapped
constexpr std::size_t piece = 1u << 20;        // what one read of a pipe or a device takes at most

// A small file's bytes: malloc'd, twice as large when full. A mapping of its own, and the system
// calls around it, would cost more than copying a few kilobytes.
struct heap_bytes {
    unsigned char* data;
    std::size_t size = 0;
    std::size_t capacity;

    explicit heap_bytes(std::size_t bytes) : data(static_cast<unsigned char*>(std::malloc(bytes))), capacity(bytes) {
        if (!data) throw std::bad_alloc();
    }
    ~heap_bytes() { std::free(data); }
    heap_bytes(const heap_bytes&) = delete;
    heap_bytes& operator=(const heap_bytes&) = delete;

    void grow(std::size_t n) {
        void* more = n <= SIZE_MAX / 2 ? std::realloc(data, capacity + n) : nullptr;
        if (!more) throw std::bad_alloc();
        data = static_cast<unsigned char*>(more);
        capacity += n;
    }
    unsigned char* end() { return data + size; }
};

[[noreturn]] void fail_out_of_memory(const std::string& name, const std::string& what) {
    throw failure("cannot read " + name + ": out of memory " + what);
}

// Reads `fd` to its end into `buf` (a heap_bytes or a byte_buffer), which doubles when full.
// Each read takes at most `most` bytes; `can_go_on`, where given, judges each piece read, and the
// reading ends with the first it refuses.
template <class Buffer>
void read_to_end(int fd, const std::string& name, Buffer& buf, std::size_t most, const piece_check& can_go_on) {
    for (;;) {
        if (buf.size == buf.capacity) {
            try {
                buf.grow(buf.capacity);
            } catch (const std::bad_alloc&) {
                fail_out_of_memory(name, "after " + std::to_string(buf.size) + " bytes");
            }
        }
        const ssize_t got = read(fd, buf.end(), std::min(buf.capacity - buf.size, most));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno("cannot read " + name, errno);
        if (got == 0) return;
        const std::span<const unsigned char> read_now(buf.end(), static_cast<std::size_t>(got));
        buf.size += read_now.size();
        if (can_go_on && !can_go_on(read_now)) return;
    }
}

// The first read of a small regular file, into room for its `expected` bytes and one more: when
// it stops at exactly `expected`, that is the file's end, and the read that would only say so is
// saved (one system call of the five a small file costs, which shows on many small files). True
// when the reading is done; otherwise (a pseudo-file, a file growing or cut meanwhile) it goes on.
bool read_at_its_size(int fd, const std::string& name, heap_bytes& buf, std::size_t expected) {
    ssize_t got = 0;
    do {
        got = read(fd, buf.data, buf.capacity);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw_errno("cannot read " + name, errno);
    buf.size = static_cast<std::size_t>(got);
    return got == 0 || buf.size == expected;
}

// A regular file whose reading ended at `got`, short of the `expected` bytes its size said: cut by
// another program only when its size is now smaller. A pseudo-file (in /sys, say) states a size
// it doesn't hold; what it holds is all there is.
void check_really_cut(int fd, const std::string& name, std::size_t expected, std::size_t got) {
    if (got >= expected) return;
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno("cannot read " + name, errno);
    if (static_cast<std::uint64_t>(st.st_size) < expected) fail_cut(name, expected, got);
}

// Reads all of `fd`, which `st` describes, into memory of our own, so that nobody can pull the
// bytes from under us. A regular file is read into room for its size and one byte more (to see
// its end), and on if it grows meanwhile. Anything else comes in pieces, each judged as it comes:
// an endless input (a device, a pipe) that can't be what the caller reads costs a piece, not all
// memory. Beyond a small file the memory takes large pages like the blob's, which makes its first
// touch cheap.
file_bytes read_described(int fd, const std::string& name, const struct stat& st, const piece_check& can_go_on) {
    if (S_ISDIR(st.st_mode)) throw failure("cannot read " + name + ": it is a directory");
    const bool regular = S_ISREG(st.st_mode);
    const std::size_t expected = regular ? static_cast<std::size_t>(st.st_size) : 0;
    file_bytes f;
    if (regular && expected < small_file) {
        std::optional<heap_bytes> buf;
        try {
            buf.emplace(expected + 1);
        } catch (const std::bad_alloc&) {
            fail_out_of_memory(name, "after 0 bytes");
        }
        if (!read_at_its_size(fd, name, *buf, expected)) read_to_end(fd, name, *buf, SIZE_MAX, {});
        f.on_heap = true;
        f.size = buf->size;
        f.data = std::exchange(buf->data, nullptr);
    } else {
        std::optional<byte_buffer> buf;
        try {
            buf.emplace(regular ? expected + 1 : 65536);
        } catch (const std::bad_alloc&) {
            fail_out_of_memory(name, "for its " + std::to_string(expected) + " bytes");
        }
        read_to_end(fd, name, *buf, regular ? SIZE_MAX : piece, regular ? piece_check{} : can_go_on);
        f.size = buf->size;
        f.capacity = buf->capacity;
        f.on_heap = buf->on_heap;  // a pipe's few bytes may still be in the buffer's heap block
        f.data = std::exchange(buf->data, nullptr);
    }
    if (regular) check_really_cut(fd, name, expected, f.size);
    return f;
}

}  // namespace

void fail_cut(const std::string& name, std::uint64_t from, std::uint64_t to) {
    throw failure("cannot read " + name + ": another program cut it from " + std::to_string(from) + " to " +
                  std::to_string(to) + " bytes while it was read");
}

file_bytes::~file_bytes() {
    if (!data) return;
    if (mapped) {
        unguard_mapping(data);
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
    const bool cut = mapping_was_cut(data);
    if (fstat(fd, &st) != 0) throw_errno("cannot read " + name, errno);
    if (cut || std::uint64_t(st.st_size) < size) fail_cut(name, size, std::uint64_t(st.st_size));
}

file_bytes read_whole_fd(int fd, const std::string& name) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno("cannot read " + name, errno);
    return read_described(fd, name, st, {});
}

file_bytes read_whole_file(const std::string& path, const piece_check& can_go_on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
        if (p != MAP_FAILED && guard_mapping(p, size)) {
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
