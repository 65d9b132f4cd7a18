// Bytes as hex, the blob as plinket builds it, and its envelope checked with msgpack-cxx.
#include "support/bytes.h"

#include "blob/envelope.h"
#include "blob/json_to_msgpack.h"
#include "blob/msgpack_form.h"
#include "common/hex_digits.h"

#include <gtest/gtest.h>

namespace test {

void expect_envelope(const std::string& blob, std::string_view tr181, std::string& value) {
    // Reads the union's string member, so the object's type has to be checked as STR first. The
    // view points into the unpacked object and is valid as long as `env`.
    auto text = [](const msgpack::object& o) { return std::string_view(o.via.str.ptr, o.via.str.size); };
    std::size_t off = 0;
    msgpack::object_handle env;
    ASSERT_NO_THROW(env = msgpack::unpack(blob.data(), blob.size(), off));
    EXPECT_EQ(off, blob.size()) << "bytes after the envelope";
    const msgpack::object& top = env.get();
    ASSERT_EQ(top.type, msgpack::type::MAP);
    ASSERT_EQ(top.via.map.size, 1u);
    ASSERT_EQ(top.via.map.ptr[0].key.type, msgpack::type::STR);
    EXPECT_EQ(text(top.via.map.ptr[0].key), "parameters");
    const msgpack::object& params = top.via.map.ptr[0].val;
    ASSERT_EQ(params.type, msgpack::type::ARRAY);
    ASSERT_EQ(params.via.array.size, 1u);
    const msgpack::object& param = params.via.array.ptr[0];
    ASSERT_EQ(param.type, msgpack::type::MAP);
    ASSERT_EQ(param.via.map.size, 3u);
    const msgpack::object_kv* kv = param.via.map.ptr;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kv[i].key.type, msgpack::type::STR);
    EXPECT_EQ(text(kv[0].key), "name");
    ASSERT_EQ(kv[0].val.type, msgpack::type::STR);
    EXPECT_EQ(text(kv[0].val), tr181);
    EXPECT_EQ(text(kv[1].key), "value");
    // msgpack-cxx reports a value with a bin header as BIN, so this fails for one even if its
    // bytes are right.
    ASSERT_EQ(kv[1].val.type, msgpack::type::STR) << "the value must carry a legacy raw header";
    EXPECT_EQ(text(kv[2].key), "dataType");
    ASSERT_EQ(kv[2].val.type, msgpack::type::POSITIVE_INTEGER);
    EXPECT_EQ(kv[2].val.via.u64, 12u);
    // Copied, because the view's memory goes away with `env` on return.
    value = std::string(text(kv[1].val));
}

msgpack::object_handle expect_inner_document(const std::string& blob, std::string_view tr181) {
    std::string value;
    msgpack::object_handle sub;
    expect_envelope(blob, tr181, value);
    if (testing::Test::HasFatalFailure()) return sub;
    std::size_t off = 0;
    // Unpacking copies strings into the handle by default, so the result stays usable after
    // `value` is gone.
    EXPECT_NO_THROW(sub = msgpack::unpack(value.data(), value.size(), off));
    EXPECT_EQ(off, value.size()) << "the value must be exactly one document";
    return sub;
}

// Wraps the content in a map with one entry, keyed by the type. The content must be exactly one
// encoded value, as nothing here checks it.
std::string subdocument(std::string_view type, std::string_view content) {
    unsigned char header[9];
    const unsigned char* end = plinket::put_str_header(header, type.size(), plinket::str_form::bin_aware);
    // 0x81 opens a map of one pair. For the type "lan" the result begins 81 a3 6c 61 6e, with the
    // content right after.
    std::string inner = "\x81";
    // put_str_header returns the position after the last byte written, so the difference is the
    // header's length: one byte for "lan".
    inner.append(reinterpret_cast<const char*>(header), static_cast<std::size_t>(end - header));
    return inner.append(type).append(content);
}

// Works from the inside out, since the envelope carries the subdocument as a string whose length
// must be known for its header.
std::string blob_for(std::string_view json, std::string_view type, std::string_view tr181) {
    return plinket::make_blob(subdocument(type, plinket::json_to_msgpack(json)), tr181);
}

std::string hex(std::string_view bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (!s.empty()) s += ' ';
        s += plinket::lower_hex_digits[c >> 4];
        s += plinket::lower_hex_digits[c & 15];
    }
    return s;
}

std::string unhex(std::string_view text) {
    std::string s;
    // -1 means no first digit is waiting. Spaces don't reset it, so they may even stand inside a
    // pair.
    int hi = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            s += static_cast<char>(hi * 16 + v);
            hi = -1;
        }
    }
    return s;
}

}  // namespace test
