// Containers of every shape and size: each header comes out in its shortest form, behind any
// bytes already in the buffer (as the blob's envelope opening is), and the containers in objects
// whose keys repeat come out as in the same text written without the repeats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blob/json_to_msgpack.h"
#include "support.h"

namespace {

struct encoding {
    std::string value;  // what follows the prefix
    bool prefix_kept = true;
};

// Encodes `json` behind `prefix` bytes already in the buffer.
encoding behind_prefix(const std::string& json, std::size_t prefix) {
    plinket::byte_buffer out(16);
    out.ensure(prefix);
    std::memset(out.data, 0x5a, prefix);
    out.size = prefix;
    plinket::append_json_as_msgpack(out, json, "in.json");
    encoding got;
    for (std::size_t i = 0; i < prefix; ++i) got.prefix_kept = got.prefix_kept && out.data[i] == 0x5a;
    got.value.assign(reinterpret_cast<const char*>(out.data + prefix), out.size - prefix);
    return got;
}

// The reference: the value decoded and packed again by msgpack-cxx, which writes every header in
// its shortest form. Empty when the bytes are not one whole MessagePack value.
std::string packed_again(const std::string& bytes) {
    std::size_t off = 0;
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size(), off);
    if (off != bytes.size()) return {};
    msgpack::sbuffer buf;
    msgpack::pack(buf, oh.get());
    return {buf.data(), buf.size()};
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

class ContainerHeaders : public testing::TestWithParam<shape> {};

TEST_P(ContainerHeaders, ShortestBehindAnyPrefix) {
    const std::string& json = GetParam().json;
    const std::string alone = plinket::json_to_msgpack(json);
    const std::string reference = packed_again(alone);
    ASSERT_FALSE(reference.empty()) << GetParam().name << ": not one whole MessagePack value";
    EXPECT_EQ(alone.size(), reference.size()) << GetParam().name;
    EXPECT_TRUE(alone == reference) << GetParam().name;
    for (std::size_t prefix : {std::size_t(0), std::size_t(37)}) {
        const encoding got = behind_prefix(json, prefix);
        EXPECT_TRUE(got.prefix_kept) << GetParam().name << ", prefix " << prefix;
        ASSERT_EQ(got.value.size(), reference.size()) << GetParam().name << ", prefix " << prefix;
        EXPECT_TRUE(got.value == reference) << GetParam().name << ", prefix " << prefix;
    }
}

const std::string long_string = "\"" + std::string(300, 's') + "\"";      // a two-byte gap
const std::string longer_string = "\"" + std::string(20000, 's') + "\"";  // a three-byte gap

INSTANTIATE_TEST_SUITE_P(Shapes, ContainerHeaders, testing::Values(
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
