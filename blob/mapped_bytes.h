#pragma once
// Whole-file and whole-blob memory without copies: the input is mapped, the output is one
// anonymous mapping reserved at its largest possible size and touched only as it is written.
#include <cstddef>
#include <span>
#include <string>

namespace plinket {

struct byte_buffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;      // bytes written so far
    std::size_t capacity = 0;  // bytes reserved

    explicit byte_buffer(std::size_t bytes);  // reserves at least `bytes`
    ~byte_buffer();
    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&&) = delete;
    byte_buffer(const byte_buffer&) = delete;

    // Throws when `n` more bytes would not fit (the callers reserve enough; this is a guard).
    void ensure(std::size_t n) const;
    unsigned char* end() { return data + size; }
};

// All bytes of a file: mapped when it is a regular file, read into memory otherwise (a pipe).
struct file_bytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    file_bytes() = default;
    ~file_bytes();
    file_bytes(file_bytes&& other) noexcept;
    file_bytes& operator=(file_bytes&&) = delete;
    file_bytes(const file_bytes&) = delete;

    std::span<const std::byte> bytes() const { return {reinterpret_cast<const std::byte*>(data), size}; }
    // Gives the pages before `offset` back to the system: a single pass over a large file then
    // never holds the whole file in memory. Reading them again still works (they fault back in).
    void release_before(std::size_t offset);

    bool mapped = false;
    std::size_t released = 0;
};

// Reads the whole file at `path`; throws plinket::failure naming the path and the reason.
file_bytes read_whole_file(const std::string& path);
// Same for an open descriptor (not closed here); `name` is used in messages.
file_bytes read_whole_fd(int fd, const std::string& name);

}  // namespace plinket
