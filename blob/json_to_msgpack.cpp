#include "blob/json_to_msgpack.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "blob/compact_pass.h"
#include "common/failure.h"
#include "blob/json_reader.h"
#include "blob/unencodable_values.h"

// How the pieces meet. The reader (json_reader.cpp, with its scanners json_string_scanner.cpp,
// json_number_scanner.cpp and key_table.cpp) writes each value as it reads it. The entry count of
// an array or object is known only at its end, so every container first gets a provisional 5-byte
// header (dd or df and a 32-bit count of what the text held; raw_tokens.h), and a second pass
// over the bytes (compact_pass.cpp) rewrites each header in its shortest form. The reader keeps
// a list of where the headers are (header_positions.h), so that without repeated keys the pass
// moves the bytes between them as blocks. A key that repeats
// inside an object is written again where it stands, under a header code of its own that tells
// the second pass to drop the member; the reader notes, for that object, which earlier member
// takes the value of the last repeat and where that value ends (repeated_keys.h), and the second
// pass applies those notes while it copies. A value that can't be encoded is written as a
// placeholder followed by a mark that holds its place in the text: it fails the run only if it is
// kept, and its message is made from the text then (unencodable_values.cpp). Without repeated
// keys nothing is dropped, so the headers are shortened in place.

namespace plinket {
namespace {

using json_encoding::byte;
using json_encoding::no_value;

void read_and_encode(byte_buffer& out, const json_input& source, const std::string& name) {
    const byte* const data = source.text.data();
    const std::size_t size = source.text.size();
    const std::size_t start = out.size;
    json_encoding::repeat_notes repeats;
    json_encoding::header_positions headers;
    std::size_t first_bad = no_value;
    {
        json_encoding::reader r{data, data, data + size, name, source, out};
        try {
            // Most texts need about a byte of the list per 50 of text; one per 32 is reserved (only
            // what is written takes memory), and it grows if a text needs more.
            r.headers.gaps.reserve(size / 32 + 16);
            r.run();
            out.ensure(1);
            out.data[out.size] = 0;  // past the last token: not a mark
        } catch (const std::bad_alloc&) {
            r.fail_at(r.p, "out of memory while reading the JSON value");
        }
        repeats = std::move(r.repeats);
        first_bad = r.first_bad;
        headers = std::move(r.headers);
    }
    if (source.check_unchanged) source.check_unchanged();
    // Without repeated keys every value read is encoded, so the first bad one fails the run.
    if (repeats.empty() && first_bad != no_value)
        json_encoding::fail_at_offset(data, first_bad, name, json_encoding::unencodable_message(data, size, first_bad));
    if (repeats.empty()) {
        out.size = std::size_t(json_encoding::shorten_headers(out.data, out.end(), headers) - out.data);
        return;
    }
    headers = {};  // this pass walks the tokens instead; its copy needs the memory more
    std::sort(repeats.objects.begin(), repeats.objects.end(), [](auto& a, auto& b) { return a.header_at < b.header_at; });
    std::size_t kept_bad = no_value;
    std::size_t n = 0;
    try {
        byte_buffer copy(out.size - start);
        n = std::size_t(json_encoding::compact(out.data, start, copy.data, repeats, kept_bad) - copy.data);
        if (kept_bad == no_value) std::memcpy(out.data + start, copy.data, n);
    } catch (const std::bad_alloc&) {
        throw failure(name + ": out of memory while encoding the JSON value (all " + std::to_string(size) +
                      " bytes read, " + std::to_string(out.size - start) + " bytes of MessagePack to compact)");
    }
    if (kept_bad != no_value) json_encoding::fail_at_offset(data, kept_bad, name, json_encoding::unencodable_message(data, size, kept_bad));
    out.size = start + n;
}

}  // namespace

void append_json_as_msgpack(byte_buffer& out, const json_input& json, const std::string& name) {
    read_and_encode(out, json, name);
}

void append_json_as_msgpack(byte_buffer& out, std::string_view json, const std::string& name) {
    read_and_encode(out, json_input{{reinterpret_cast<const byte*>(json.data()), json.size()}}, name);
}

std::string json_to_msgpack(std::string_view json, const std::string& name) {
    // Starts small, so that growing the buffer is what the tests go through.
    byte_buffer out(json.size() / 2 + 16);
    append_json_as_msgpack(out, json, name);
    return std::string(reinterpret_cast<const char*>(out.data), out.size);
}

}  // namespace plinket
