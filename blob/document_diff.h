#pragma once
// Two blobs compared: whether their bytes are the same, and where their inner documents differ.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plinket {

// How a blob compares with another.
struct blob_comparison {
    bool same = false;                     // byte for byte
    std::vector<std::string> differences;  // the first `most` places where the inner documents differ, as JSON Pointers (RFC 6901)
    std::string unreadable;                // why `theirs` is no blob, when it is none ("" otherwise)
};

// `ours` is a blob known to be good; `theirs` came from elsewhere (a server) and may be anything.
// The inner documents are compared as values: maps by key, arrays by index, integers by value
// whatever their width, floats by their bits, and nothing of one kind equals anything of another.
// A pointer names a key or index that only one side has, a value that differs (below which both
// are maps or both arrays it goes on), the first index past the shorter of two arrays, or a map
// whose keys and values are equal but in another order. A `theirs` that is no blob differs as a
// whole: "" (when `most` is not 0). Blobs that differ only in their envelope have no differences.
// Throws plinket::failure when `ours` is no blob.
blob_comparison compare_blobs(std::string_view ours, std::string_view theirs, std::size_t most);

}  // namespace plinket
