#include "blob/compact_pass.h"

#include <algorithm>
#include <cstring>

#include "blob/msgpack_form.h"

namespace plinket::json_encoding {
namespace {

// Skips one value of the reader's output, nested ones included; returns the position after it.
std::size_t skip_value(const byte* raw, std::size_t pos) {
    std::uint64_t pending = 1;
    while (pending) {
        --pending;
        const byte c = raw[pos];
        if (c == raw_array || c == raw_map) {
            pending += std::uint64_t(load_be32(raw + pos + 1)) * (c == raw_map ? 2 : 1);
            pos += 5;
        } else {
            pos += scalar_size(raw + pos);
        }
    }
    return pos;
}

}  // namespace

// The bytes between two headers are tokens that stay as they are: one memmove each.
byte* shorten_headers(byte* base, const byte* end, const header_positions& headers) {
    byte* w = base;
    const byte* r = base;
    const byte* q = headers.gaps.data();
    const byte* const q_end = q + headers.gaps.size();
    while (q < q_end) {
        const std::size_t gap = next_gap(q);
        if (w != r) std::memmove(w, r, gap);  // nothing has shrunk before the first header
        w += gap;
        r += gap;
        const std::uint32_t n = load_be32(r + 1);
        w = *r == raw_map ? put_map_header(w, n) : put_array_header(w, n);
        r += raw_header_size;
    }
    const std::size_t tail = std::size_t(end - r);
    std::memmove(w, r, tail);
    return w + tail;
}

namespace {

struct walk_frame {
    std::uint64_t left;          // entries still to copy
    std::uint64_t member;        // index in the text of the next member
    const repeated_keys* repeats;  // notes for this object, or null
    std::size_t next_note;
    std::size_t next_end;        // in repeats->borrowed_ends
    std::size_t resume_at;       // for a borrowed value: where to go on afterwards
    bool object;
    bool borrowed;               // a later repeat's value copied in place of a first member's value
};

}  // namespace

// Copies the value at `pos` of the reader's output to `dst` with every container header in its
// shortest form and the repeated-key notes applied. Returns the end of what it wrote.
// `first_bad` becomes the earliest text offset of the values that can't be encoded and that the
// copy keeps. Every byte of the output is visited once: a dropped member is jumped over.
byte* compact(const byte* raw, std::size_t pos, byte* dst, const std::vector<repeated_keys>& repeats,
              std::size_t& first_bad) {
    std::vector<walk_frame> stack;
    byte* w = dst;
    auto copy_scalar = [&] {
        const std::size_t n = token_size(raw + pos);
        std::memmove(w, raw + pos, n);
        w += n;
        pos += n;
        if (raw[pos] == bad_mark) {
            first_bad = std::min<std::size_t>(first_bad, load_be64(raw + pos + 1));
            pos += mark_size;
        }
    };
    // A value has been copied: count it in its container, and go back to where a borrowed value
    // was taken for. False when it was the outermost value.
    auto value_done = [&] {
        while (!stack.empty()) {
            walk_frame& f = stack.back();
            if (!f.borrowed) {
                --f.left;
                ++f.member;
                return true;
            }
            pos = f.resume_at;
            stack.pop_back();
        }
        return false;
    };
    for (;;) {
        // A value starts at pos.
        const byte c = raw[pos];
        if (c == raw_array || c == raw_map) {
            const std::uint64_t n = load_be32(raw + pos + 1);
            const repeated_keys* notes = nullptr;
            if (c == raw_map && !repeats.empty()) {
                auto it = std::lower_bound(repeats.begin(), repeats.end(), pos,
                                           [](const repeated_keys& r, std::size_t at) { return r.header_at < at; });
                if (it != repeats.end() && it->header_at == pos) notes = &*it;
            }
            w = c == raw_map ? put_map_header(w, notes ? notes->unique : n) : put_array_header(w, n);
            pos += 5;
            stack.push_back({n, 0, notes, 0, 0, 0, c == raw_map, false});
        } else {
            copy_scalar();
            if (!value_done()) return w;
        }
        // Find where the next value starts, closing finished containers on the way.
        for (;;) {
            walk_frame& f = stack.back();
            if (f.left == 0) {
                stack.pop_back();
                if (!value_done()) return w;
                continue;
            }
            if (!f.object) break;
            if (is_dropped_key(raw[pos])) {
                // A repeat: its key and value go. The value of the last repeat has been copied
                // already, so it is jumped over; any other is never visited but here.
                const bool borrowed = is_borrowed_key(raw[pos]);
                pos += scalar_size(raw + pos);
                pos = borrowed ? f.repeats->borrowed_ends[f.next_end++] : skip_value(raw, pos);
                --f.left;
                ++f.member;
                continue;
            }
            if (f.repeats && f.next_note < f.repeats->notes.size() && f.repeats->notes[f.next_note].member == f.member) {
                const member_note note = f.repeats->notes[f.next_note++];
                copy_scalar();  // the key
                const std::size_t resume = skip_value(raw, pos);  // the value it no longer has
                stack.push_back({0, 0, nullptr, 0, 0, resume, false, true});
                pos = note.value_at;
                break;
            }
            copy_scalar();  // the key
            break;
        }
    }
}

}  // namespace plinket::json_encoding
