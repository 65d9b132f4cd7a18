#include "show/show_blob.h"

#include <bit>
#include <cmath>

#include "blob/failure.h"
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

// The checking pass: finds the parameters' documents and, in the first, the content (the value of
// its one entry), and notes the first reason the content can't be shown as plinket's JSON.
struct content_scan {
    bool check_content = false;
    std::size_t documents = 0;
    std::size_t doc_end = 0;
    std::size_t content_start = 0;
    std::string problem;
    enum class state { outside, inner_top, type_key, content_first, in_content } s = state::outside;

    void refuse(std::size_t at, const std::string& why) {
        if (problem.empty()) problem = "offset " + std::to_string(at) + ": cannot show the content as JSON: " + why;
    }

    void seen(const mp_token& t, const mp_place& p) {
        switch (s) {
            case state::outside: return;
            case state::inner_top:
                if (t.kind != mp_kind::map || t.u != 1) {
                    refuse(t.at, "the subdocument is " + describe(t) + ", not a map of one entry");
                    s = state::outside;
                } else {
                    s = state::type_key;
                }
                return;
            case state::type_key:
                if (t.kind != mp_kind::str || !json_can_hold(t))
                    refuse(t.at, "the subdocument's key is " + describe(t) + ", not a text string");
                s = state::content_first;
                return;
            case state::content_first:
                content_start = t.at;
                s = state::in_content;
                [[fallthrough]];
            case state::in_content:
                if (!check_content) return;
                if (p.role == mp_role::key && t.kind != mp_kind::str)
                    refuse(t.at, "it holds a key that is " + describe(t) + ", and JSON keys are strings");
                else if (!json_can_hold(t))
                    refuse(t.at, "it holds " + describe(t) + ", which JSON cannot hold and plinket never writes");
                return;
        }
    }

    void scalar(const mp_token& t, const mp_place& p) { seen(t, p); }
    void open(const mp_token& t, const mp_place& p) { seen(t, p); }
    void close(bool, std::size_t, bool) {}
    void document(std::size_t, std::size_t end) {
        if (++documents == 1) {
            doc_end = end;
            s = state::inner_top;
        }
    }
    void document_end() { s = state::outside; }
};

}  // namespace

void show_blob(std::span<const unsigned char> blob, const std::string& name, const show_request& request,
               const std::function<void(std::string_view)>& sink) {
    content_scan scan;
    scan.check_content = request.content_only;
    try {
        decode_msgpack(blob.data(), 0, blob.size(), true, scan);
    } catch (const failure& f) {
        throw failure(name + ": " + f.what());
    }

    std::size_t begin = 0, end = blob.size();
    if (request.content_only) {
        if (scan.documents == 0)
            throw failure(name + ": cannot show the content: the blob is not plinket's envelope "
                          "{\"parameters\": [{\"value\": <subdocument>}]}, or its parameter has no value");
        if (scan.documents > 1)
            throw failure(name + ": cannot show the content: the blob holds " + std::to_string(scan.documents) +
                          " parameter values; plinket's holds one");
        if (!scan.problem.empty()) throw failure(name + ": " + scan.problem);
        begin = scan.content_start;
        end = scan.doc_end;
    }
    json_writer w(request.layout, sink);
    decode_msgpack(blob.data(), begin, end, !request.content_only, w);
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
