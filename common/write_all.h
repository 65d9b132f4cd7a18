#pragma once
// Writes all of `size` bytes at `data` to `fd`, again after a signal interrupts a write and on
// after a short one. False with errno set when a write fails, as write(2) itself reports it.
#include <cstddef>

namespace plinket {

bool write_all(int fd, const void* data, std::size_t size);

}  // namespace plinket
