/*
 * Holds the two kinds of memory a conversion works on: an anonymous output buffer of fixed
 * capacity, and input bytes that are either mapped from a file or read into the heap. Both have
 * one owner: a move nulls the source's pointer, which is what its destructor tests before freeing.
 * Input comes in through a descriptor, mapped where possible and read to the end otherwise, and a
 * mapped input can drop its resident pages as a reader advances.
 */
#include "blob/mapped_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "blob/failure.h"

namespace plinket {
namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t release_step = 8u << 20;  // give input pages back in 8 MiB steps

// Works only because page is a power of two: 4097 becomes 8192, while 4096 stays as it is.
std::size_t round_up(std::size_t n) { return (n + page - 1) & ~(page - 1); }

}  // namespace

// Zero bytes still gets one page, since mmap refuses an empty length. Pages take memory only when
// first touched, so a generous capacity costs mostly address space.
byte_buffer::byte_buffer(std::size_t bytes) : capacity(round_up(bytes ? bytes : 1)) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw_errno("cannot reserve " + std::to_string(capacity) + " bytes of memory", errno);
    data = static_cast<unsigned char*>(p);
    // Large pages make the first touch of a big blob far cheaper (fewer faults).
    if (capacity >= (4u << 20)) madvise(p, capacity, MADV_HUGEPAGE);
}

byte_buffer::~byte_buffer() {
    if (data) munmap(data, capacity);
}

byte_buffer::byte_buffer(byte_buffer&& o) noexcept
    : data(std::exchange(o.data, nullptr)), size(o.size), capacity(o.capacity) {}

// Never grows the buffer. The subtraction can't wrap as long as size stays within capacity,
// whereas size + n could overflow.
void byte_buffer::ensure(std::size_t n) const {
    if (n > capacity - size) throw failure("internal error: output buffer of " + std::to_string(capacity) + " bytes is too small");
}

file_bytes::~file_bytes() {
    if (!data) return;
    if (mapped)
        munmap(const_cast<unsigned char*>(data), size);
    else
        std::free(const_cast<unsigned char*>(data));
}

file_bytes::file_bytes(file_bytes&& o) noexcept
    : data(std::exchange(o.data, nullptr)), size(o.size), mapped(o.mapped), released(o.released) {}

// Stays at least a page behind the offset and rounds down: with nothing released, offset 8388708
// gives up the bytes before 8384512. The step test also keeps offset - page from wrapping. Heap
// input is left whole.
void file_bytes::release_before(std::size_t offset) {
    if (!mapped || offset < released + release_step) return;
    std::size_t upto = (offset - page) & ~(page - 1);
    if (upto <= released) return;
    madvise(const_cast<unsigned char*>(data) + released, upto - released, MADV_DONTNEED);
    released = upto;
}

file_bytes read_whole_fd(int fd, const std::string& name) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno("cannot read " + name, errno);
    if (S_ISDIR(st.st_mode)) throw failure("cannot read " + name + ": it is a directory");
    file_bytes f;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            madvise(p, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
            f.data = static_cast<const unsigned char*>(p);
            f.size = static_cast<std::size_t>(st.st_size);
            f.mapped = true;
            return f;
        }
    }
    // Not mappable (a pipe, a terminal, an empty or special file): read until the end.
    std::size_t cap = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 65536;
    auto* buf = static_cast<unsigned char*>(std::malloc(cap));
    if (!buf) throw failure("cannot read " + name + ": out of memory");
    std::size_t n = 0;
    for (;;) {
        // A full buffer doubles before the end is known: exactly 65536 bytes from a pipe grow it
        // to 131072, and the next read returns 0.
        if (n == cap) {
            auto* bigger = static_cast<unsigned char*>(std::realloc(buf, cap * 2));
            if (!bigger) {
                std::free(buf);
                throw failure("cannot read " + name + ": out of memory");
            }
            buf = bigger;
            cap *= 2;
        }
        ssize_t got = read(fd, buf + n, cap - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, as free may change errno.
            int err = errno;
            std::free(buf);
            throw_errno("cannot read " + name, err);
        }
        if (got == 0) break;
        n += static_cast<std::size_t>(got);
    }
    f.data = buf;
    f.size = n;
    return f;
}

file_bytes read_whole_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open " + path, errno);
    try {
        file_bytes f = read_whole_fd(fd, path);
        // A mapping outlives its descriptor, so closing here leaves the bytes readable.
        close(fd);
        return f;
    } catch (...) {
        close(fd);
        throw;
    }
}

}  // namespace plinket
