#pragma once
// Memory pages: their size, and the advice that makes the first touch of a large buffer cheap.
#include <sys/mman.h>

#include <cstddef>

namespace plinket {

inline constexpr std::size_t page = 4096;

inline std::size_t round_up_to_page(std::size_t n) { return (n + page - 1) & ~(page - 1); }

// Large pages make the first touch of a big buffer far cheaper (fewer faults).
inline void advise_huge_pages(void* p, std::size_t bytes) {
    constexpr std::size_t huge_page_from = 4u << 20;
    if (bytes >= huge_page_from) madvise(p, bytes, MADV_HUGEPAGE);
}

}  // namespace plinket
