#pragma once
// The SIGBUS guard over the one mapped input: a page read past the file's end (another program
// cut it) reads as zeros instead of ending the run, and the cut is noted for the reader to report.
#include <cstddef>

namespace plinket {

// Guards the `size` bytes mapped at `p`. False when another mapping is guarded already or the
// handler can't be set: the caller then reads the file instead of mapping it.
bool guard_mapping(void* p, std::size_t size);

// Ends the guard over `p` (nothing when `p` is not the guarded mapping) and puts back the SIGBUS
// handling that was there before.
void unguard_mapping(const void* p);

// True when the guarded mapping at `p` read past its file's end.
bool mapping_was_cut(const void* p);

}  // namespace plinket
