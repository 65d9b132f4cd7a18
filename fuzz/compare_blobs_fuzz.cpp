// Compares a fixed good blob with any bytes, taken two ways: as the blob a server answered, and as
// the inner document of an envelope. Never a crash; `same` only for the same bytes; at most `most`
// pointers, each "" or starting with "/"; a blob that is no blob differs as a whole; and a readable
// document equals itself packed again.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "blob/blob_check.h"
#include "blob/document_diff.h"
#include "blob/envelope.h"
#include "common/failure.h"

#include <msgpack.hpp>

namespace {

using namespace std::string_literals;

[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "compare_blobs_fuzz mismatch: %s\n", what.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

constexpr std::size_t most = 8;

// {"lan": {"a": [1, 2.5, "x"], "b": {"c": null}}}
const std::string ours = plinket::make_blob(
    "\x81\xa3lan\x82\xa1" "a\x93\x01\xcb\x40\x04\x00\x00\x00\x00\x00\x00\xa1x\xa1" "b\x81\xa1" "c\xc0"s, "Device.X");

void check_shape(const plinket::blob_comparison& r, std::string_view theirs, std::string_view ours_blob) {
    if (r.same != (theirs == ours_blob)) mismatch("same is not whether the bytes are");
    if (r.same && (!r.differences.empty() || !r.unreadable.empty())) mismatch("the same bytes differ");
    if (r.differences.size() > most) mismatch("more than most differences");
    if (!r.unreadable.empty() && r.differences != std::vector<std::string>{""}) mismatch("no blob, yet not the whole");
    for (const std::string& p : r.differences)
        if (!p.empty() && p[0] != '/') mismatch("a pointer that starts with no '/': " + p);
}

bool readable(std::string_view doc) {
    try {
        plinket::check_document(doc);
        return true;
    } catch (const plinket::failure&) {
        return false;
    }
}

// Packs as msgpack-cxx does, but keeps each float a float of its width (msgpack-cxx packs an
// integral float as an integer, which is another value).
struct exact_pack_visitor : msgpack::object_pack_visitor<msgpack::sbuffer> {
    explicit exact_pack_visitor(msgpack::packer<msgpack::sbuffer>& p) : object_pack_visitor(p), out(p) {}
    bool visit_float32(float v) {
        char buf[5] = {static_cast<char>(0xca)};
        _msgpack_store32(&buf[1], std::bit_cast<std::uint32_t>(v));
        out.pack_bin_body(buf, sizeof buf);
        return true;
    }
    bool visit_float64(double v) {
        char buf[9] = {static_cast<char>(0xcb)};
        _msgpack_store64(&buf[1], std::bit_cast<std::uint64_t>(v));
        out.pack_bin_body(buf, sizeof buf);
        return true;
    }
    msgpack::packer<msgpack::sbuffer>& out;
};

// The document unpacked and packed again, in msgpack-cxx's shortest forms.
std::string repacked(std::string_view doc) {
    const std::size_t n = doc.size();
    std::size_t off = 0;
    const msgpack::object_handle h = msgpack::unpack(doc.data(), n, off, nullptr, nullptr, msgpack::unpack_limit(n, n, n, n, n, n));
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> packer(buf);
    exact_pack_visitor visitor(packer);
    msgpack::object_parser(h.get()).parse(visitor);
    return {buf.data(), buf.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // As a whole blob.
    check_shape(plinket::compare_blobs(ours, input, most), input, ours);

    // As an inner document.
    const std::string theirs = plinket::make_blob(input, "Device.X");
    const plinket::blob_comparison r = plinket::compare_blobs(ours, theirs, most);
    check_shape(r, theirs, ours);
    if (r.unreadable.empty() != readable(input)) mismatch("readable is not whether check_document takes it");
    if (r.unreadable.empty()) {
        // [document, 0] against [the document packed again by msgpack-cxx, 1]: its shortest
        // forms are equal values, so the walk goes through the whole document to find only "/1".
        const std::string a = plinket::make_blob("\x92"s.append(input) + '\x00', "Device.X");
        const std::string b = plinket::make_blob("\x92" + repacked(input) + '\x01', "Device.X");
        const plinket::blob_comparison again = plinket::compare_blobs(a, b, most);
        if (again.differences != std::vector<std::string>{"/1"})
            mismatch("a document packed again differs at " + (again.differences.empty() ? "?" : again.differences[0]));
    }
    return 0;
}
