#pragma once
// The blob in memory: one anonymous mapping that grows as it is written and hands its pages back
// as they are spent. A small buffer lives on the heap instead: mapping and unmapping cost more
// than its bytes do, which counts when many small blobs are made one after another.
#include <cstddef>

namespace plinket {

struct byte_buffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;      // bytes written so far
    std::size_t capacity = 0;  // bytes reserved
    bool on_heap = false;      // below heap_limit: malloc'd, not mapped

    static constexpr std::size_t heap_limit = std::size_t{64} * 1024;

    explicit byte_buffer(std::size_t bytes);  // reserves at least `bytes`; throws std::bad_alloc
    ~byte_buffer();
    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&&) = delete;
    byte_buffer(const byte_buffer&) = delete;

    // Makes room for `n` more bytes, moving the buffer when it has to grow (pointers into it
    // taken before may then be stale). Throws std::bad_alloc when memory runs out.
    void ensure(std::size_t n) {
        if (n > capacity - size) grow(n);
    }
    void grow(std::size_t n);
    unsigned char* end() { return data + size; }

    // Hands the whole large pages within [from, to) back to the kernel: the caller has no more use
    // for those bytes (they read as zeros afterwards). Memory freed this way is what the kernel
    // takes next, so pages the blob is copied into next need no fresh memory.
    void give_back(std::size_t from, std::size_t to);
};

}  // namespace plinket
