#pragma once
// Reading the work file back, through the descriptor that holds its lock (the one a file system
// with mandatory locks, CIFS, lets read), a piece at a time.
#include <cstdint>
#include <span>

#include "files/work_file.h"

namespace plinket {

// The work file's size, for reading it back. Fails when the name no longer holds the file this run
// wrote.
std::uint64_t work_file_size(const work_file& file);

// Reads the work file's bytes from `offset` on into `into`, as many as fit and no more than the
// file's `size` (from work_file_size) allows, and returns them. Fails, naming the file, when it is
// now shorter than `size`: another program cut it.
std::span<const std::byte> read_work_file_piece(const work_file& file, std::uint64_t offset, std::uint64_t size,
                                                std::span<std::byte> into);

}  // namespace plinket
