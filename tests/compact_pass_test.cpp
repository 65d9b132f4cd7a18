// The second pass without repeated keys: headers found through the reader's position list must
// give exactly what walking every token of the reader's output gives, for every shape of text.
// With repeated keys the pass walks the tokens; its containers are checked against the same text
// written without the repeats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blob/compact_pass.h"
#include "blob/json_reader.h"
#include "blob/json_to_msgpack.h"
#include "blob/msgpack_form.h"
#include "support.h"

namespace {

using plinket::json_encoding::byte;

// The reference: every token of [p, end) in turn, each container header shortened where it stands.
byte* shorten_by_walking_tokens(byte* p, const byte* end) {
    using namespace plinket::json_encoding;
    byte* w = p;
    while (p < end) {
        const byte c = *p;
        if (c == raw_array || c == raw_map) {
            const std::uint32_t n = load_be32(p + 1);
            w = c == raw_map ? plinket::put_map_header(w, n) : plinket::put_array_header(w, n);
            p += 5;
        } else {
            const std::size_t n = token_size(p);
            std::memmove(w, p, n);
            w += n;
            p += n;
        }
    }
    return w;
}

struct passes {
    std::string by_list, by_walk;
};

// Reads `json` behind `prefix` bytes already in the buffer (as the blob's envelope opening is),
// then shortens a copy of the reader's output each way.
passes both_passes(const std::string& json, std::size_t prefix) {
    using namespace plinket::json_encoding;
    plinket::byte_buffer out(16);
    out.ensure(prefix);
    std::memset(out.data, 0x5a, prefix);
    out.size = prefix;
    const byte* text = reinterpret_cast<const byte*>(json.data());
    const plinket::json_input input{{text, json.size()}};
    reader r{text, text, text + json.size(), "in.json", input, out};
    r.run();
    EXPECT_TRUE(r.repeats.empty());
    std::vector<byte> a(out.data, out.data + out.size), b = a;
    passes got;
    byte* a_end = shorten_headers(a.data(), a.data() + a.size(), r.headers);
    byte* b_end = shorten_by_walking_tokens(b.data() + prefix, b.data() + b.size());
    got.by_list.assign(reinterpret_cast<const char*>(a.data()), std::size_t(a_end - a.data()));
    got.by_walk.assign(reinterpret_cast<const char*>(b.data()), std::size_t(b_end - b.data()));
    return got;
}

std::string repeated(const std::string& item, std::size_t n, const char* open, const char* close) {
    std::string s = open;
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + close;
}

std::string members(std::size_t n, const std::string& value) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
    return s + "}";
}

std::string nested(std::size_t depth, const std::string& inner) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 3 == 2 ? "[1,\"x\"," : i % 3 ? "[" : "{\"a\":[],\"k\":";
    s += inner;
    for (std::size_t i = depth; i-- > 0;) s += i % 3 == 2 ? "]" : i % 3 ? "]" : "}";
    return s;
}

struct shape {
    const char* name;
    std::string json;
};

class HeaderList : public testing::TestWithParam<shape> {};

TEST_P(HeaderList, ShortensLikeTheTokenWalk) {
    const std::string& json = GetParam().json;
    for (std::size_t prefix : {std::size_t(0), std::size_t(37)}) {
        const passes got = both_passes(json, prefix);
        ASSERT_EQ(got.by_list.size(), got.by_walk.size()) << GetParam().name << ", prefix " << prefix;
        EXPECT_TRUE(got.by_list == got.by_walk) << GetParam().name << ", prefix " << prefix;
        if (prefix == 0) {
            EXPECT_TRUE(got.by_list == plinket::json_to_msgpack(json)) << GetParam().name;
            // What the pass gives is one whole MessagePack value.
            std::size_t off = 0;
            msgpack::object_handle oh = msgpack::unpack(got.by_list.data(), got.by_list.size(), off);
            EXPECT_EQ(off, got.by_list.size()) << GetParam().name;
        }
    }
}

const std::string long_string = "\"" + std::string(300, 's') + "\"";      // a two-byte gap
const std::string longer_string = "\"" + std::string(20000, 's') + "\"";  // a three-byte gap

INSTANTIATE_TEST_SUITE_P(Shapes, HeaderList, testing::Values(
    shape{"scalar", "12"}, shape{"empty array", "[]"}, shape{"empty object", "{}"},
    shape{"empties", "[[],{},[[]],{\"a\":{}},[{}],\"\"]"},
    shape{"15 entries", "[" + repeated("7", 15, "[", "]") + "," + members(15, "[]") + "]"},
    shape{"16 entries", "[" + repeated("7", 16, "[", "]") + "," + members(16, "{}") + "]"},
    shape{"65535 entries", "[" + repeated("0", 65535, "[", "]") + "," + members(65535, "0") + "]"},
    shape{"65536 entries", "[" + repeated("[]", 65536, "[", "]") + "," + members(65536, "[0]") + "]"},
    shape{"deep", nested(3000, "{}")}, shape{"deep objects", std::string(5000, '[') + std::string(5000, ']')},
    shape{"long gaps", "[" + long_string + ",[" + longer_string + ",{}]," + long_string + ",[]," + longer_string + "]"},
    shape{"gaps after the last header", "[[]," + longer_string + "," + long_string + "]"},
    shape{"mixed", R"({"name":"lan","ports":[1,-2,300,70000],"x":{"on":true,"list":[[],[{}],{"a":[1.5,null]}]},"t":"é"})"}),
    [](const testing::TestParamInfo<shape>& i) {
        std::string n = i.param.name;
        for (char& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// Objects whose keys repeat go through the token walk: each container in them, repeated or not,
// comes out as in the same text without the repeats (first place, last value).
struct repeat_case {
    std::string json, without_repeats;
};

class ContainersInRepeats : public testing::TestWithParam<repeat_case> {};

TEST_P(ContainersInRepeats, EncodeAsWithoutTheRepeats) {
    EXPECT_EQ(test::hex(plinket::json_to_msgpack(GetParam().json)), test::hex(plinket::json_to_msgpack(GetParam().without_repeats)))
        << GetParam().json;
}

const std::string big = repeated("1", 16, "[", "]"), huge = repeated("[2]", 65536, "[", "]");

INSTANTIATE_TEST_SUITE_P(Shapes, ContainersInRepeats, testing::Values(
    repeat_case{R"({"a":[],"b":{},"a":{}})", R"({"a":{},"b":{}})"},
    repeat_case{R"([{"a":[[]],"a":[{}]},[],{"b":1}])", R"([{"a":[{}]},[],{"b":1}])"},
    repeat_case{"{\"a\":" + big + ",\"b\":" + huge + ",\"a\":" + huge + ",\"b\":" + big + "}",
                "{\"a\":" + huge + ",\"b\":" + big + "}"},
    repeat_case{"[" + big + ",{\"x\":" + nested(300, "1") + ",\"y\":[],\"x\":" + nested(200, big) + "}," + huge + "]",
                "[" + big + ",{\"x\":" + nested(200, big) + ",\"y\":[]}," + huge + "]"},
    repeat_case{"{\"k\":{\"k\":{\"k\":[],\"k\":{}},\"k\":[" + big + "]},\"z\":" + huge + "}",
                "{\"k\":{\"k\":[" + big + "]},\"z\":" + huge + "}"}));

}  // namespace
