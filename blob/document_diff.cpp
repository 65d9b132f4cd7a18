// The comparison: both inner documents unpacked by msgpack-cxx into object trees that point into
// the blobs, then walked side by side with a stack of their open containers, so that depth costs
// heap, not call stack.
#include "blob/document_diff.h"

#include "blob/blob_check.h"
#include "common/failure.h"

#include <msgpack.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <unordered_map>

namespace plinket {
namespace {

using msgpack::object;
namespace type = msgpack::type;

constexpr std::size_t none = static_cast<std::size_t>(-1);

// Maps up to this many keys a side are matched by scanning; larger ones through a hash table.
constexpr std::size_t scanned_keys = 16;

// Strings, binaries and extensions stay in the blob instead of being copied into the zone.
bool keep_in_place(type::object_type, std::size_t, void*) { return true; }

// A checked document as an object tree. Nesting is legitimate, so depth is bounded only by the
// size; so are the counts, which a complete document backs with at least a byte an element (two
// an entry), so that a header alone can't make the unpacker reserve more than the input is worth.
msgpack::object_handle unpack_document(std::string_view doc) {
    const std::size_t n = doc.size();
    msgpack::unpack_limit limit(n, n / 2, n, n, n, n);
    std::size_t off = 0;
    return msgpack::unpack(doc.data(), n, off, keep_in_place, nullptr, limit);
}

std::string_view bytes_of(const char* p, std::size_t n) { return {p, n}; }

// Scalars of one kind: integers by value (msgpack-cxx reads every width into one of the two kinds),
// floats by their bits. msgpack-cxx holds a float32 widened, which keeps it exact, except that a
// signalling NaN then reads as its quiet twin.
bool same_scalar(const object& a, const object& b) {
    switch (a.type) {
        case type::NIL: return true;
        case type::BOOLEAN: return a.via.boolean == b.via.boolean;
        case type::POSITIVE_INTEGER: return a.via.u64 == b.via.u64;
        case type::NEGATIVE_INTEGER: return a.via.i64 == b.via.i64;
        case type::FLOAT32:
        case type::FLOAT64: return std::bit_cast<std::uint64_t>(a.via.f64) == std::bit_cast<std::uint64_t>(b.via.f64);
        case type::STR: return bytes_of(a.via.str.ptr, a.via.str.size) == bytes_of(b.via.str.ptr, b.via.str.size);
        case type::BIN: return bytes_of(a.via.bin.ptr, a.via.bin.size) == bytes_of(b.via.bin.ptr, b.via.bin.size);
        case type::EXT:  // the type byte and the data
            return bytes_of(a.via.ext.ptr, a.via.ext.size + 1) == bytes_of(b.via.ext.ptr, b.via.ext.size + 1);
        case type::ARRAY:
        case type::MAP: break;
    }
    return false;
}

bool is_container(const object& o) { return o.type == type::ARRAY || o.type == type::MAP; }

struct string_sink {
    std::string& out;
    void write(const char* p, std::size_t n) { out.append(p, n); }
};

// Packs as msgpack-cxx does, but keeps each float a float of its width (msgpack-cxx packs an
// integral float as an integer).
template <typename Stream>
struct exact_pack_visitor : msgpack::object_pack_visitor<Stream> {
    explicit exact_pack_visitor(msgpack::packer<Stream>& packer) : msgpack::object_pack_visitor<Stream>(packer), stream(packer) {}
    bool visit_float32(float v) {
        char buf[5] = {static_cast<char>(0xca)};
        _msgpack_store32(&buf[1], std::bit_cast<std::uint32_t>(v));
        stream.pack_bin_body(buf, sizeof buf);  // the raw bytes, no header
        return true;
    }
    bool visit_float64(double v) {
        char buf[9] = {static_cast<char>(0xcb)};
        _msgpack_store64(&buf[1], std::bit_cast<std::uint64_t>(v));
        stream.pack_bin_body(buf, sizeof buf);
        return true;
    }
    msgpack::packer<Stream>& stream;
};

// A map key as bytes that are equal exactly when the keys are equal as values: every integer in
// its shortest form, each kind with its own header.
std::string key_identity(const object& key) {
    std::string out;
    string_sink sink{out};
    msgpack::packer<string_sink> packer(sink);
    exact_pack_visitor<string_sink> visitor(packer);
    msgpack::object_parser(key).parse(visitor);
    return out;
}

// One segment of a pointer, escaped: "~" is "~0" and "/" is "~1".
void append_segment(std::string& out, std::string_view segment) {
    out += '/';
    for (char c : segment) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
}

// A key's text in a pointer: a string's or a binary's bytes as they are, anything else as
// msgpack-cxx writes it as JSON.
std::string key_text(const object& key) {
    if (key.type == type::STR) return std::string(key.via.str.ptr, key.via.str.size);
    if (key.type == type::BIN) return std::string(key.via.bin.ptr, key.via.bin.size);
    std::ostringstream os;
    os << key;
    return os.str();
}

// A pair of open containers of one kind, and the child in view.
struct frame {
    const object* ours = nullptr;
    const object* theirs = nullptr;
    std::size_t next = 0;            // the next child: arrays by index; maps ours' entries, then theirs'
    std::size_t index = 0;           // arrays: the index in view
    const object* key = nullptr;     // maps: the key in view
    std::size_t found_before = 0;    // the differences found when the pair was opened
    std::vector<std::size_t> match;  // maps: for each of ours' entries, theirs' entry of the same key, or none
    std::vector<bool> matched;       // maps: which of theirs' entries have one of ours
    bool reordered = false;          // maps: the same keys, but in another order
};

// Pairs each of ours' keys with the first of theirs' equal keys not yet taken.
void match_keys(frame& f) {
    const auto& a = f.ours->via.map;
    const auto& b = f.theirs->via.map;
    std::vector<std::string> ours_keys, theirs_keys;
    ours_keys.reserve(a.size);
    theirs_keys.reserve(b.size);
    for (std::size_t i = 0; i < a.size; ++i) ours_keys.push_back(key_identity(a.ptr[i].key));
    for (std::size_t j = 0; j < b.size; ++j) theirs_keys.push_back(key_identity(b.ptr[j].key));
    f.match.assign(a.size, none);
    f.matched.assign(b.size, false);

    if (a.size <= scanned_keys && b.size <= scanned_keys) {
        for (std::size_t i = 0; i < a.size; ++i)
            for (std::size_t j = 0; j < b.size; ++j)
                if (!f.matched[j] && theirs_keys[j] == ours_keys[i]) {
                    f.match[i] = j;
                    f.matched[j] = true;
                    break;
                }
    } else {
        // Each key's first entry not yet taken, and after each entry the next one of the same key.
        std::unordered_map<std::string_view, std::size_t> first;
        std::vector<std::size_t> next_same(b.size, none);
        first.reserve(b.size);
        for (std::size_t j = b.size; j-- > 0;) {
            auto [it, fresh] = first.try_emplace(theirs_keys[j], j);
            if (!fresh) {
                next_same[j] = it->second;
                it->second = j;
            }
        }
        for (std::size_t i = 0; i < a.size; ++i) {
            auto it = first.find(ours_keys[i]);
            if (it == first.end() || it->second == none) continue;
            f.match[i] = it->second;
            f.matched[it->second] = true;
            it->second = next_same[it->second];
        }
    }

    if (a.size == b.size && std::find(f.match.begin(), f.match.end(), none) == f.match.end())
        for (std::size_t i = 0; i < a.size && !f.reordered; ++i) f.reordered = f.match[i] != i;
}

class walk {
public:
    walk(std::size_t most, std::vector<std::string>& out) : most_(most), out_(out) {}

    void run(const object& ours, const object& theirs) {
        compare(ours, theirs);
        while (!stack_.empty() && !full()) {
            frame& f = stack_.back();
            if (f.ours->type == type::ARRAY)
                step_array(f);
            else
                step_map(f);
        }
    }

private:
    bool full() const { return out_.size() >= most_; }

    // The pointer of the children in view, down the open containers.
    void report() {
        if (full()) return;
        std::string pointer;
        for (const frame& f : stack_) {
            if (f.key)
                append_segment(pointer, key_text(*f.key));
            else
                append_segment(pointer, std::to_string(f.index));
        }
        out_.push_back(std::move(pointer));
    }

    // A pair in view: containers of one kind are opened, anything else is compared here.
    void compare(const object& ours, const object& theirs) {
        if (ours.type != theirs.type) return report();
        if (!is_container(ours)) {
            if (!same_scalar(ours, theirs)) report();
            return;
        }
        frame f;
        f.ours = &ours;
        f.theirs = &theirs;
        f.found_before = out_.size();
        if (ours.type == type::MAP) match_keys(f);
        stack_.push_back(std::move(f));
    }

    // `f` may be moved by what compare() pushes, so each step ends right after it.
    void step_array(frame& f) {
        const std::size_t a = f.ours->via.array.size, b = f.theirs->via.array.size;
        if (f.next < std::min(a, b)) {
            f.index = f.next++;
            return compare(f.ours->via.array.ptr[f.index], f.theirs->via.array.ptr[f.index]);
        }
        if (a != b) {
            f.index = std::min(a, b);
            report();
        }
        stack_.pop_back();
    }

    void step_map(frame& f) {
        const auto& a = f.ours->via.map;
        const auto& b = f.theirs->via.map;
        if (f.next < a.size) {
            const std::size_t i = f.next++;
            f.key = &a.ptr[i].key;
            if (f.match[i] == none) return report();
            return compare(a.ptr[i].val, b.ptr[f.match[i]].val);
        }
        if (f.next < a.size + b.size) {
            const std::size_t j = f.next++ - a.size;
            if (f.matched[j]) return;
            f.key = &b.ptr[j].key;
            return report();
        }
        // Equal keys and values in another order: the map itself, named by the frames below it.
        const bool reordered = f.reordered && out_.size() == f.found_before;
        stack_.pop_back();
        if (reordered) report();
    }

    std::size_t most_;
    std::vector<std::string>& out_;
    std::vector<frame> stack_;
};

}  // namespace

blob_comparison compare_blobs(std::string_view ours, std::string_view theirs, std::size_t most) {
    blob_comparison result;
    if (ours == theirs) {
        result.same = true;
        return result;
    }
    const std::string_view our_doc = check_blob(ours);
    std::string_view their_doc;
    try {
        their_doc = check_blob(theirs);
    } catch (const failure& e) {
        result.unreadable = e.what();
        if (most != 0) result.differences.emplace_back();
        return result;
    }
    if (our_doc == their_doc || most == 0) return result;
    const msgpack::object_handle a = unpack_document(our_doc);
    const msgpack::object_handle b = unpack_document(their_doc);
    walk(most, result.differences).run(a.get(), b.get());
    return result;
}

}  // namespace plinket
