#pragma once
// Reading an input: all bytes of a file in memory. A large regular file is mapped and its pages
// given back as they are read; a small one is read into the heap; a pipe or a device is read a
// piece at a time, each piece judged by the caller.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace plinket {

// All bytes of a file. A large file is mapped (see read_whole_file); a small regular file is read
// into the heap, anything else into a buffer that starts on the heap and moves into an anonymous
// mapping as it grows.
struct file_bytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    file_bytes() = default;
    ~file_bytes();
    file_bytes(file_bytes&& other) noexcept;
    file_bytes& operator=(file_bytes&&) = delete;
    file_bytes(const file_bytes&) = delete;

    // Gives the pages before `offset` back to the system: a single pass over a large file then
    // never holds the whole file in memory. Reading them again still works (they fault back in).
    // Cheap enough to call for every value read: most calls only compare.
    void release_before(std::size_t offset) {
        if (offset >= release_due) release_pages(offset);
    }
    void release_pages(std::size_t offset);
    // Throws plinket::failure naming `name` when the file is now shorter than what was mapped:
    // another program cut it while it was read, so the bytes seen past its new end were zeros.
    void check_not_shrunk(const std::string& name) const;

    bool mapped = false;
    bool on_heap = false;      // a small file, read into memory from malloc
    int fd = -1;               // a mapped file stays open, to see its size change
    std::size_t capacity = 0;  // bytes of the anonymous mapping the bytes were read into
    std::size_t released = 0;
    std::size_t release_due = SIZE_MAX;  // release_before does nothing before this offset
};

// Judges each piece read from a file that is not regular: false when the bytes so far can no
// longer be what the caller reads, which ends the reading there.
using piece_check = std::function<bool(std::span<const unsigned char> piece)>;

// Reads the whole file at `path`; throws plinket::failure naming the path and the reason. A
// regular file of 64 KiB or more is mapped: if another program shrinks it meanwhile, the pages past
// its new end read as zeros instead of raising SIGBUS, and check_not_shrunk tells. A regular file
// that holds less than its size says, without having shrunk (a pseudo-file), gives what it holds.
// Anything else (a pipe, a device) is read a piece at a time, and reading stops with the first
// piece `can_go_on` refuses, keeping what was read.
file_bytes read_whole_file(const std::string& path, const piece_check& can_go_on = {});
// Reads all of an open descriptor (not closed here) into memory; `name` is used in messages.
// A regular file that ends before its size fails if that size is now smaller (another program
// cut it).
file_bytes read_whole_fd(int fd, const std::string& name);

// Throws the failure for a file that another program cut from `from` to `to` bytes while it was read.
[[noreturn]] void fail_cut(const std::string& name, std::uint64_t from, std::uint64_t to);

}  // namespace plinket
