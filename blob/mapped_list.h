#pragma once
// A list of plain values in an anonymous mapping of its own (a byte_buffer): it grows without
// copying, only the pages written count, and what it shrinks by is given back in large steps.
// The encoder keeps what a text's levels and repeats need in these, so that a deep text costs
// what its open levels hold, with no copies left behind by growing and no memory kept from
// levels that have closed. Internal to the JSON encoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#include "common/byte_buffer.h"

namespace plinket::json_encoding {

template <class T>
class mapped_list {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    mapped_list() = default;
    mapped_list(mapped_list&&) noexcept = default;
    mapped_list& operator=(mapped_list&& o) noexcept {
        std::swap(buf.data, o.buf.data);
        std::swap(buf.size, o.buf.size);
        std::swap(buf.capacity, o.buf.capacity);
        std::swap(kept, o.kept);
        return *this;
    }
    mapped_list(const mapped_list&) = delete;
    mapped_list& operator=(const mapped_list&) = delete;
    ~mapped_list() = default;

    std::size_t size() const { return buf.size / sizeof(T); }
    bool empty() const { return buf.size == 0; }
    T* begin() { return reinterpret_cast<T*>(buf.data); }
    T* end() { return begin() + size(); }
    const T* begin() const { return reinterpret_cast<const T*>(buf.data); }
    const T* end() const { return begin() + size(); }
    T& operator[](std::size_t i) { return begin()[i]; }
    const T& operator[](std::size_t i) const { return begin()[i]; }
    T& back() { return end()[-1]; }

    void push_back(const T& v) {
        buf.ensure(sizeof(T));
        std::memcpy(buf.data + buf.size, &v, sizeof(T));
        buf.size += sizeof(T);
        if (buf.size > kept) kept = buf.size;
    }
    void pop_back() { shrink_to(size() - 1); }
    // Drops the entries from `n` on.
    void shrink_to(std::size_t n) {
        buf.size = n * sizeof(T);
        if (kept - buf.size < give_back_step) return;
        // Whole pages past what is kept go; whole large ones where the mapping has them, so that
        // none is split.
        const std::size_t unit = buf.capacity < huge_pages_from ? page : large_page;
        const auto base = reinterpret_cast<std::uintptr_t>(buf.data);
        const std::size_t from = ((base + buf.size + unit - 1) & ~(unit - 1)) - base;
        const std::size_t to = std::min(((base + kept + unit - 1) & ~(unit - 1)) - base, buf.capacity);
        if (to <= from) return;
        madvise(buf.data + from, to - from, MADV_DONTNEED);
        kept = from;
    }

private:
    static constexpr std::size_t give_back_step = 1u << 20;  // bytes: a few calls for any text
    static constexpr std::size_t page = 4096, large_page = 2u << 20;
    static constexpr std::size_t huge_pages_from = 4u << 20;  // byte_buffer asks for large pages from this size
    byte_buffer buf{4096};
    std::size_t kept = 0;  // bytes written at most since memory was last given back
};

}  // namespace plinket::json_encoding
