#pragma once
// How the JSON reader finds the end of a string's plain run (no quote, backslash, control character
// or non-ASCII byte): 16 bytes at a time with SSE2 where the build targets it, or the portable scan
// that steps 8 bytes at a time in a 64-bit word. Both give the same bytes and the same messages;
// the choice exists so that tests and fuzzing can run the portable one on a machine with SSE2.
namespace plinket {

enum class string_scan { simd, portable };

// The scan that texts read from now on use (each text reads the setting once, when it starts).
// Asking for simd in a build without it gives the portable scan.
void use_string_scan(string_scan kind);

// The scan the next text will be read with.
string_scan current_string_scan();

}  // namespace plinket
