// A blob shown as JSON: the checking pass, then the writing pass, of the whole blob or its content.
#include "show/show_blob.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/failure.h"
#include "show/msgpack_decoder.h"

namespace plinket {
namespace {

std::string describe(const mp_token& t) {
    switch (t.kind) {
        case mp_kind::nil: return "null";
        case mp_kind::boolean: return t.u ? "true" : "false";
        case mp_kind::uint: return "the integer " + std::to_string(t.u);
        case mp_kind::sint: return "the integer " + std::to_string(t.i);
        case mp_kind::float32: return "a float 32";
        case mp_kind::float64: return std::isnan(std::bit_cast<double>(t.u)) ? "a NaN other than the one plinket writes" : "a float";
        case mp_kind::str: return json_can_hold(t) ? "a string" : "a string that is not valid UTF-8";
        case mp_kind::bin: return "a bin of " + std::to_string(t.size) + (t.size == 1 ? " byte" : " bytes");
        case mp_kind::ext: return t.ext_type == -1 ? "a timestamp (ext -1)" : "an ext of type " + std::to_string(t.ext_type);
        case mp_kind::array: return "an array of " + std::to_string(t.u);
        case mp_kind::map: return "a map of " + std::to_string(t.u) + (t.u == 1 ? " entry" : " entries");
    }
    return "a value";
}

// What the checking pass gives the views in place of a writer: no text, only whether a string
// is UTF-8, which is all they ask of it.
struct no_text {
    void scalar(const mp_token&, const mp_place&) {}
    void open(const mp_token&, const mp_place&) {}
    void close(bool, std::size_t, bool) {}
    void document(std::size_t, std::size_t) {}
    void document_end() {}
    void before(const mp_place&) {}
    // Most strings are short and ASCII: those are checked here, without a call.
    bool put_utf8_string(const unsigned char* s, std::size_t n) {
        const std::size_t i = ascii_prefix_length(s, n);
        return i == n || is_utf8(s + i, n - i);
    }
};

// The content alone: follows the decoder to the first parameter's document and, in it, to the
// value of its one entry, and passes only that value on to the writer, as a text of its own. Any
// value in it that plinket could not have written ends the run.
template <class Writer>
struct content_view {
    Writer& w;
    std::size_t documents = 0;
    std::size_t content_depth = 0;  // arrays and maps around the content in the blob
    enum class state { outside, inner_top, type_key, content_first, in_content } s = state::outside;

    [[noreturn]] static void refuse(std::size_t at, const std::string& why) {
        throw failure("offset " + std::to_string(at) + ": cannot show the content as JSON: " + why);
    }

    mp_place inside(const mp_place& p) const {
        return {p.depth == content_depth ? mp_role::top : p.role, p.first, p.depth - content_depth};
    }

    void scalar(const mp_token& t, const mp_place& p) {
        if (s != state::in_content) return step(t, p);
        if (t.kind == mp_kind::str) {
            w.before(inside(p));
            if (!w.put_utf8_string(t.data, t.size)) refuse_value(t, p);
            return;
        }
        if (p.role == mp_role::key || !json_can_hold(t)) refuse_value(t, p);
        w.scalar(t, inside(p));
    }
    void open(const mp_token& t, const mp_place& p) {
        if (s != state::in_content) return step(t, p);
        if (p.role == mp_role::key) refuse_value(t, p);
        w.open(t, inside(p));
    }
    void close(bool map, std::size_t depth, bool empty) {
        if (s == state::in_content && depth >= content_depth) w.close(map, depth - content_depth, empty);
    }
    void document(std::size_t, std::size_t) {
        if (++documents == 1) s = state::inner_top;
    }
    void document_end() { s = state::outside; }

    [[noreturn, gnu::noinline]] static void refuse_value(const mp_token& t, const mp_place& p) {
        if (p.role == mp_role::key && t.kind != mp_kind::str)
            refuse(t.at, "it holds a key that is " + describe(t) + ", and JSON keys are strings");
        refuse(t.at, "it holds " + describe(t) + ", which JSON cannot hold and plinket never writes");
    }

    // Finding the content inside the document.
    [[gnu::noinline]] void step(const mp_token& t, const mp_place& p) {
        switch (s) {
            case state::outside:
            case state::in_content: return;
            case state::inner_top:
                if (t.kind != mp_kind::map || t.u != 1)
                    refuse(t.at, "the subdocument is " + describe(t) + ", not a map of one entry");
                s = state::type_key;
                return;
            case state::type_key:
                if (t.kind != mp_kind::str || !json_can_hold(t))
                    refuse(t.at, "the subdocument's key is " + describe(t) + ", not a text string");
                s = state::content_first;
                return;
            case state::content_first:
                s = state::in_content;
                content_depth = p.depth;
                if (t.kind == mp_kind::array || t.kind == mp_kind::map)
                    return open(t, p);
                return scalar(t, p);
        }
    }
};

[[noreturn]] void fail_not_envelope() {
    throw failure("cannot show the content: the blob is not plinket's envelope "
                  "{\"parameters\": [{\"value\": <subdocument>}]}, or its parameter has no value");
}

// Whether a blob that starts with byte `c` can be plinket's envelope: a map with entries. Any
// other value that starts there can't, and is refused before anything else is read.
bool may_be_envelope(unsigned char c) { return (c >= 0x81 && c <= 0x8f) || c == 0xde || c == 0xdf; }

// One pass of the decoder over the blob for the view asked for: `Writer` is no_text (checking
// only) or json_writer. Fails as show_blob says, without the name.
template <class Writer>
void view_pass(mp_decoder& d, const show_request& request, Writer& w, file_bytes* source) {
    if (!request.content_only) return d.run(0, true, w, source);
    content_view<Writer> v{w};
    d.run(0, true, v, source);
    if (v.documents == 0) fail_not_envelope();
    if (v.documents > 1)
        throw failure("cannot show the content: the blob holds " + std::to_string(v.documents) +
                      " parameter values; plinket's holds one");
}

}  // namespace

void show_blob(std::span<const unsigned char> blob, const std::string& name, const show_request& request,
               const std::function<void(std::string_view)>& sink, file_bytes* source) {
    // The text is written as it is made; the writer's failures are the sink's and pass through.
    bool writing = false;
    json_writer w(request.layout, [&](std::string_view piece) {
        writing = true;
        sink(piece);
        writing = false;
    });
    mp_decoder d{blob.data(), blob.size(), blob.size(), {}};
    try {
        if (request.content_only && !blob.empty() && blob[0] != 0xc1 && !may_be_envelope(blob[0])) fail_not_envelope();
        // First the whole blob is checked, writing nothing, so that a failure leaves no text; the
        // file's pages stay for the second pass, which writes and gives them back behind it.
        no_text check;
        view_pass(d, request, check, nullptr);
        view_pass(d, request, w, source);
    } catch (const failure& f) {
        // The second pass fails only in the sink, or when another program changed the mapped file.
        if (writing) throw;
        throw failure(name + ": " + f.what());
    }
    w.finish();
}

std::string msgpack_to_json_line(std::string_view doc) {
    std::string out;
    json_writer w(json_layout::one_line, [&](std::string_view piece) { out += piece; });
    decode_msgpack(reinterpret_cast<const unsigned char*>(doc.data()), 0, doc.size(), false, w);
    w.flush();
    return out;
}

}  // namespace plinket
