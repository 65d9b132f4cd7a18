// The blob's buffer: growing its mapping, giving spent pages back.
#include "common/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/page_size.h"

namespace plinket {

namespace {

// Reserved without commitment: only the pages written count.
unsigned char* new_mapping(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(p, bytes);
    return static_cast<unsigned char*>(p);
}

}  // namespace

byte_buffer::byte_buffer(std::size_t bytes) : capacity(round_up_to_page(bytes ? bytes : 1)), on_heap(capacity <= heap_limit) {
    if (on_heap) {
        data = static_cast<unsigned char*>(std::malloc(capacity));
        if (data == nullptr) throw std::bad_alloc();
    } else {
        data = new_mapping(capacity);
    }
}

byte_buffer::~byte_buffer() {
    if (data == nullptr) return;
    if (on_heap) std::free(data);
    else munmap(data, capacity);
}

byte_buffer::byte_buffer(byte_buffer&& o) noexcept
    : data(std::exchange(o.data, nullptr)), size(o.size), capacity(o.capacity), on_heap(o.on_heap) {}

void byte_buffer::grow(std::size_t n) {
    // Half as much again, or what is asked for: a few moves at most, and the kernel moves the
    // pages without copying them.
    if (n > SIZE_MAX / 2 - size) throw std::bad_alloc();
    const std::size_t wanted = round_up_to_page(std::max(size + n, capacity + capacity / 2));
    if (on_heap) {  // a small buffer that outgrows the heap moves into a mapping of its own
        unsigned char* mapped = new_mapping(wanted);
        std::memcpy(mapped, data, size);
        std::free(data);
        data = mapped;
        capacity = wanted;
        on_heap = false;
        return;
    }
    void* p = mremap(data, capacity, wanted, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<unsigned char*>(p);
    capacity = wanted;
    advise_huge_pages(p, capacity);
}

void byte_buffer::give_back(std::size_t from, std::size_t to) {
    if (on_heap) return;
    // Whole 2 MiB pages only, so that no large page is split.
    constexpr std::size_t large_page = 2u << 20;
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (base + from + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t end = (base + std::min(to, capacity)) & ~(large_page - 1);
    if (end > begin) madvise(data + (begin - base), end - begin, MADV_DONTNEED);
}

}  // namespace plinket
