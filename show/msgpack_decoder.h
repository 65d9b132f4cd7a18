#pragma once
// MessagePack decoding in one pass and without recursion: open containers live on a heap stack,
// so nesting is limited only by memory. Every value is handed to a visitor as it is read. Any
// well-formed MessagePack is taken; malformed or truncated input fails with plinket::failure
// naming the byte offset (from 0) and what was expected there.
//
// In envelope mode the byte string under "value" in each parameter of the blob's envelope
// ({"parameters": [{"value": ...}]}) is decoded in place as the MessagePack document it holds.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/big_endian.h"
#include "common/envelope_shape.h"
#include "files/input_file.h"

namespace plinket {

enum class mp_kind : std::uint8_t { nil, boolean, uint, sint, float32, float64, str, bin, ext, array, map };

struct mp_token {
    mp_kind kind = mp_kind::nil;
    std::int8_t ext_type = 0;
    std::size_t at = 0;                  // offset of its first byte
    std::uint64_t u = 0;                 // uint, boolean, entry count, or the bits of a float
    std::int64_t i = 0;                  // sint
    const unsigned char* data = nullptr;  // str, bin, ext payload
    std::size_t size = 0;
};

// Where a value stands: what the text before it needs (a separator, a colon, an indent).
enum class mp_role : std::uint8_t { top, element, key, value };
struct mp_place {
    mp_role role = mp_role::top;
    bool first = true;      // first element of its array, first key of its map
    std::size_t depth = 0;  // arrays and maps around it
};

// A visitor has:
//   void scalar(const mp_token&, const mp_place&);      every value but arrays and maps
//   void open(const mp_token&, const mp_place&);        an array or map of t.u entries
//   void close(bool map, std::size_t depth, bool empty); its end; `depth` as in its place
//   void document(std::size_t at, std::size_t end);     envelope mode: the byte string at `at`
//                                                       holds a document, decoded next, up to `end`
//   void document_end();
struct mp_decoder {
    const unsigned char* base;
    std::size_t end;    // end of the input
    std::size_t limit;  // end of the document being read (the input, or an embedded one)

    struct frame {
        std::uint64_t at;      // the container's header (or the byte string holding a document)
        std::uint32_t left;    // entries still to come
        std::uint8_t what;     // 0 array, 1 map, 2 embedded document
        bool value_next;       // map: a key has been read, its value comes next
    };
    std::vector<frame> stack;

    // The n-byte (1, 2, 4 or 8) big-endian number at `at`.
    std::uint64_t be(std::size_t at, int n) const {
        const unsigned char* p = base + at;
        return n == 1 ? *p : n == 2 ? load_be16(p) : n == 4 ? load_be32(p) : load_be64(p);
    }

    [[noreturn]] void fail_value(std::size_t at) const;
    [[noreturn]] void fail_short(std::size_t header, std::size_t at, std::size_t want, const char* what) const;
    [[noreturn]] void fail_trailing(std::size_t at) const;
    // Room for more open containers; running out of memory fails naming `at`, the offset reached.
    void grow_stack(std::size_t at);

    // `want` bytes of the value whose header is at `header`, starting at `at`.
    void need(std::size_t header, std::size_t at, std::size_t want, const char* what) const {
        if (limit - at < want) fail_short(header, at, want, what);
    }

    // The value at `pos`; `pos` moves past it (past the header only, for arrays and maps).
    // Always inlined: it is the inner loop of the decoder.
    [[gnu::always_inline]] mp_token read(std::size_t& pos) const {
        if (pos >= limit) fail_value(pos);
        mp_token t;
        t.at = pos;
        const unsigned char c = base[pos];
        if (c <= 0x7f) {
            t.kind = mp_kind::uint, t.u = c, pos += 1;
            return t;
        }
        if (c >= 0xe0) {
            t.kind = mp_kind::sint, t.i = std::int64_t(c) - 256, pos += 1;
            return t;
        }
        if (c <= 0x8f) {
            t.kind = mp_kind::map, t.u = c & 0x0f, pos += 1;
            return t;
        }
        if (c <= 0x9f) {
            t.kind = mp_kind::array, t.u = c & 0x0f, pos += 1;
            return t;
        }
        if (c <= 0xbf) return payload(t, pos, mp_kind::str, 0, c & 0x1f);
        switch (c) {
            case 0xc0: t.kind = mp_kind::nil, pos += 1; return t;
            case 0xc1: fail_value(pos);
            case 0xc2: case 0xc3: t.kind = mp_kind::boolean, t.u = c & 1, pos += 1; return t;
            case 0xc4: return sized(t, pos, mp_kind::bin, 1);
            case 0xc5: return sized(t, pos, mp_kind::bin, 2);
            case 0xc6: return sized(t, pos, mp_kind::bin, 4);
            case 0xc7: return sized(t, pos, mp_kind::ext, 1);
            case 0xc8: return sized(t, pos, mp_kind::ext, 2);
            case 0xc9: return sized(t, pos, mp_kind::ext, 4);
            case 0xca: return number(t, pos, mp_kind::float32, 4);
            case 0xcb: return number(t, pos, mp_kind::float64, 8);
            case 0xcc: return number(t, pos, mp_kind::uint, 1);
            case 0xcd: return number(t, pos, mp_kind::uint, 2);
            case 0xce: return number(t, pos, mp_kind::uint, 4);
            case 0xcf: return number(t, pos, mp_kind::uint, 8);
            case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
                const int n = 1 << (c - 0xd0);
                number(t, pos, mp_kind::sint, n);
                const int shift = 64 - 8 * n;  // sign-extend from n bytes
                t.i = static_cast<std::int64_t>(t.u << shift) >> shift;
                return t;
            }
            case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
                return payload(t, pos, mp_kind::ext, 0, std::size_t(1) << (c - 0xd4));
            case 0xd9: return sized(t, pos, mp_kind::str, 1);
            case 0xda: return sized(t, pos, mp_kind::str, 2);
            case 0xdb: return sized(t, pos, mp_kind::str, 4);
            case 0xdc: number(t, pos, mp_kind::array, 2); return t;
            case 0xdd: number(t, pos, mp_kind::array, 4); return t;
            case 0xde: number(t, pos, mp_kind::map, 2); return t;
            default: number(t, pos, mp_kind::map, 4); return t;  // df
        }
    }

    // A header byte and an n-byte big-endian number (a value or a count).
    mp_token& number(mp_token& t, std::size_t& pos, mp_kind k, int n) const {
        need(pos, pos + 1, std::size_t(n), "bytes");
        t.kind = k;
        t.u = be(pos + 1, n);
        pos += 1 + std::size_t(n);
        return t;
    }

    // A header byte, an n-byte length, then (ext) a type byte, then the payload.
    mp_token& sized(mp_token& t, std::size_t& pos, mp_kind k, int n) const {
        need(pos, pos + 1, std::size_t(n), "length bytes");
        return payload(t, pos, k, std::size_t(n), static_cast<std::size_t>(be(pos + 1, n)));
    }

    mp_token& payload(mp_token& t, std::size_t& pos, mp_kind k, std::size_t length_bytes, std::size_t size) const {
        std::size_t at = pos + 1 + length_bytes;
        if (k == mp_kind::ext) {
            need(pos, at, 1, "type byte");
            t.ext_type = static_cast<std::int8_t>(base[at]);
            ++at;
        }
        need(pos, at, size, "payload bytes");
        t.kind = k;
        t.data = base + at;
        t.size = size;
        pos = at + size;
        return t;
    }

    template <class Visitor>
    void run(std::size_t begin, bool envelope, Visitor& v, file_bytes* source);
};

// Decodes the one MessagePack value in base[begin, end) for `v`; bytes after it are an error.
// (A decoder that has run to the end may run again: its stack keeps the room it took.)
// With `source` (the file base points into), pages already read are given back as it goes.
template <class Visitor>
void decode_msgpack(const unsigned char* base, std::size_t begin, std::size_t end, bool envelope, Visitor& v,
                    file_bytes* source = nullptr) {
    mp_decoder d{base, end, end, {}};
    d.run(begin, envelope, v, source);
}

template <class Visitor>
void mp_decoder::run(std::size_t begin, bool envelope, Visitor& v, file_bytes* source) {
    constexpr std::uint8_t array = 0, map = 1, document = 2;
    std::size_t pos = begin, depth = 0;
    std::size_t release_at = begin;
    mp_place place;
    // Envelope mode: the top map is stack[0], its "parameters" array stack[1], a parameter map
    // stack[2]; `key_matched` says that the key just read there was "parameters" or "value".
    bool key_matched = false, in_parameters = false;
    auto is_key = [](const mp_token& t, std::string_view word) {
        return t.kind == mp_kind::str && t.size == word.size() && std::memcmp(t.data, word.data(), word.size()) == 0;
    };

    for (;;) {
        const mp_token t = read(pos);
        const bool matched = key_matched;
        key_matched = false;
        if (t.kind == mp_kind::array || t.kind == mp_kind::map) {
            v.open(t, place);
            if (t.u == 0) {
                v.close(t.kind == mp_kind::map, depth, true);
            } else {
                if (stack.size() == stack.capacity()) grow_stack(t.at);
                const bool is_map = t.kind == mp_kind::map;
                stack.push_back({t.at, static_cast<std::uint32_t>(t.u), is_map ? map : array, false});
                if (envelope && stack.size() == 2 && matched && !is_map) in_parameters = true;
                place = {is_map ? mp_role::key : mp_role::element, true, ++depth};
                continue;
            }
        } else if (envelope && matched && place.role == mp_role::value && stack.size() == 3 &&
                   (t.kind == mp_kind::str || t.kind == mp_kind::bin)) {
            // The parameter's value: the document it holds stands in its place.
            const std::size_t doc_end = std::size_t(t.data - base) + t.size;
            v.document(t.at, doc_end);
            stack.push_back({t.at, 1, document, false});
            pos = std::size_t(t.data - base);
            limit = doc_end;
            place.role = mp_role::value;
            continue;
        } else {
            v.scalar(t, place);
            if (envelope && place.role == mp_role::key &&
                ((stack.size() == 1 && is_key(t, envelope_shape::parameters_key)) ||
                 (stack.size() == 3 && in_parameters && is_key(t, envelope_shape::value_key))))
                key_matched = true;
        }

        if (source && pos >= release_at) {
            source->release_before(pos);
            release_at = pos + (std::size_t(1) << 20);
        }
        // The value is complete: find the place of the next one, closing what is finished.
        for (;;) {
            if (stack.empty()) {
                if (pos != limit) fail_trailing(pos);
                return;
            }
            frame& f = stack.back();
            if (f.what == document) {
                if (pos != limit) fail_trailing(pos);
                limit = end;
                stack.pop_back();
                v.document_end();
                continue;
            }
            if (f.what == map && !f.value_next) {
                f.value_next = true;
                place = {mp_role::value, false, depth};
                break;
            }
            f.value_next = false;
            if (--f.left > 0) {
                place = {f.what == map ? mp_role::key : mp_role::element, false, depth};
                break;
            }
            const bool was_map = f.what == map;
            stack.pop_back();
            if (envelope && stack.size() == 1) in_parameters = false;
            v.close(was_map, --depth, false);
        }
    }
}

}  // namespace plinket
