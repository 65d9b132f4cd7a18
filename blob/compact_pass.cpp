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

// Copies the value at `pos` of the reader's output to `dst` with every container header in its
// shortest form and the repeated-key notes applied. Returns the end of what it wrote.
// `first_bad` becomes the earliest text offset of the values that can't be encoded and that the
// copy keeps. Every byte of the output is visited once: a dropped member is jumped over.
// As in the reader, only the innermost container being copied is at hand; the entries left in
// each one around it wait in its header, which has been read (the pass never reads a header of a
// value that it has copied), and where each header is is kept as its distance from the one
// inside it.
byte* compact(byte* raw, std::size_t pos, byte* dst, const repeat_notes& repeats, std::size_t& first_bad) {
    std::size_t depth = 0;
    std::size_t top = 0;           // the innermost container's header
    std::uint32_t left = 0;        // the entries of it still to copy
    const repeated_keys* notes = nullptr;  // its notes, or null
    mapped_list<byte> outer;
    // Where each object with notes that is being copied stands among them, innermost last.
    struct note_cursor {
        std::size_t resume_at;   // where to go on after the borrowed value being copied, or no_value
        std::uint32_t next_note;
        std::uint32_t next_end;  // the next borrowed value to jump over
    };
    mapped_list<note_cursor> cursors;
    auto notes_at = [&](std::size_t at) -> const repeated_keys* {
        if (raw[at] != raw_map || repeats.objects.empty()) return nullptr;
        auto it = std::lower_bound(repeats.objects.begin(), repeats.objects.end(), at,
                                   [](const repeated_keys& r, std::size_t h) { return r.header_at < h; });
        return it != repeats.objects.end() && it->header_at == at ? &*it : nullptr;
    };
    auto push = [&](std::size_t at) {
        if (depth++ != 0) {
            store_be32(raw + top + 1, left);
            push_distance(outer, at - top);
        }
        top = at;
        left = load_be32(raw + at + 1);
        notes = notes_at(at);
        if (notes) cursors.push_back({no_value, 0, 0});
    };
    auto pop = [&] {
        if (notes) cursors.pop_back();
        if (--depth == 0) return;
        top -= pop_distance(outer);
        left = load_be32(raw + top + 1);
        notes = notes_at(top);
    };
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
    // A value has been copied: count it in its container, going back first to where a borrowed
    // value was taken for. False when it was the outermost value.
    auto value_done = [&] {
        if (depth == 0) return false;
        if (notes && cursors.back().resume_at != no_value) {
            pos = cursors.back().resume_at;
            cursors.back().resume_at = no_value;
        }
        --left;
        return true;
    };
    for (;;) {
        // A value starts at pos.
        const byte c = raw[pos];
        if (c == raw_array || c == raw_map) {
            push(pos);
            w = c == raw_map ? put_map_header(w, notes ? notes->unique : left) : put_array_header(w, left);
            pos += 5;
        } else {
            copy_scalar();
            if (!value_done()) return w;
        }
        // Find where the next value starts, closing finished containers on the way.
        for (;;) {
            if (left == 0) {
                pop();
                if (!value_done()) return w;
                continue;
            }
            if (raw[top] != raw_map) break;
            if (is_dropped_key(raw[pos])) {
                // A repeat: its key and value go. The value of the last repeat has been copied
                // already, so it is jumped over; any other is never visited but here.
                const bool borrowed = is_borrowed_key(raw[pos]);
                pos += scalar_size(raw + pos);
                pos = borrowed ? repeats.borrowed_ends[notes->first + cursors.back().next_end++] : skip_value(raw, pos);
                --left;
                continue;
            }
            if (notes && cursors.back().next_note < notes->notes && repeats.left[notes->first + cursors.back().next_note] == left) {
                const std::size_t value_at = repeats.value_at[notes->first + cursors.back().next_note++];
                copy_scalar();  // the key
                cursors.back().resume_at = skip_value(raw, pos);  // past the value it no longer has
                pos = value_at;
                break;
            }
            copy_scalar();  // the key
            break;
        }
    }
}

}  // namespace plinket::json_encoding
