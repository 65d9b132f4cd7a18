// The JSON reader and the bin-aware encoding of what it reads: accepted texts and their exact bytes,
// refused texts and the position they are refused at, values that can't be encoded.
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "blob/json_prefix.h"
#include "blob/json_to_msgpack.h"
#include "blob/key_index.h"
#include "blob/string_scan.h"
#include "support.h"

namespace {

// ctest runs this suite twice, the second time with PLINKET_TEST_STRING_SCAN=portable: every case
// here then reads its strings with the portable scan instead of the SIMD one.
const bool portable_string_scan = [] {
    const char* v = std::getenv("PLINKET_TEST_STRING_SCAN");
    const bool portable = v && std::string_view(v) == "portable";
    if (portable) plinket::use_string_scan(plinket::string_scan::portable);
    return portable;
}();

TEST(Reader, ReadsStringsWithTheScanAskedFor) {
    EXPECT_EQ(plinket::current_string_scan() == plinket::string_scan::portable, portable_string_scan);
}

using test::hex;

std::string encode(const std::string& json) { return hex(plinket::json_to_msgpack(json, "in.json")); }

// The message of the failure, or "" when the text was accepted.
std::string refusal(const std::string& json) {
    try {
        plinket::json_to_msgpack(json, "in.json");
    } catch (const plinket::failure& f) {
        return f.what();
    }
    return "";
}

struct accepted {
    const char* json;
    const char* bytes;
};

class Accepted : public testing::TestWithParam<accepted> {};

TEST_P(Accepted, EncodesToExactBytes) { EXPECT_EQ(encode(GetParam().json), GetParam().bytes) << GetParam().json; }

// Where the judge of text from a pipe first refuses `json` fed to it one byte at a time; npos when
// it takes it all.
std::size_t judge_refuses_at(std::string_view json) {
    plinket::json_prefix judge;
    for (std::size_t i = 0; i < json.size(); ++i)
        if (!judge.take({reinterpret_cast<const unsigned char*>(json.data()) + i, 1})) return i;
    return std::string_view::npos;
}

// A valid text from a pipe is never cut short, whatever pieces it comes in.
TEST_P(Accepted, IsTakenWholeFromAPipe) {
    const std::string_view json = GetParam().json;
    EXPECT_EQ(judge_refuses_at(json), std::string_view::npos) << json;
    plinket::json_prefix whole;
    EXPECT_TRUE(whole.take({reinterpret_cast<const unsigned char*>(json.data()), json.size()})) << json;
}

// Whitespace after the value changes nothing, whether a number ends the text or has more after it.
TEST_P(Accepted, EncodesTheSameWithWhitespaceAfter) {
    const std::string json = std::string(GetParam().json) + "           \n";
    EXPECT_EQ(encode(json), GetParam().bytes) << json;
}

INSTANTIATE_TEST_SUITE_P(Scalars, Accepted, testing::Values(
    accepted{"null", "c0"}, accepted{"false", "c2"}, accepted{"true", "c3"},
    accepted{" \t\r\n true \n", "c3"},
    accepted{"\"\"", "a0"}, accepted{"\"abc\"", "a3 61 62 63"}));

INSTANTIATE_TEST_SUITE_P(Integers, Accepted, testing::Values(
    accepted{"0", "00"}, accepted{"-0", "00"}, accepted{"7", "07"}, accepted{"127", "7f"},
    accepted{"128", "cc 80"}, accepted{"255", "cc ff"}, accepted{"256", "cd 01 00"},
    accepted{"65535", "cd ff ff"}, accepted{"65536", "ce 00 01 00 00"},
    accepted{"4294967295", "ce ff ff ff ff"}, accepted{"4294967296", "cf 00 00 00 01 00 00 00 00"},
    accepted{"18446744073709551615", "cf ff ff ff ff ff ff ff ff"},
    accepted{"-1", "ff"}, accepted{"-32", "e0"}, accepted{"-33", "d0 df"}, accepted{"-128", "d0 80"},
    accepted{"-129", "d1 ff 7f"}, accepted{"-32768", "d1 80 00"}, accepted{"-32769", "d2 ff ff 7f ff"},
    accepted{"-2147483648", "d2 80 00 00 00"}, accepted{"-2147483649", "d3 ff ff ff ff 7f ff ff ff"},
    accepted{"-9223372036854775808", "d3 80 00 00 00 00 00 00 00"}));

// Either side of every width change, with the sign, and the digit counts where 64 bits run out.
INSTANTIATE_TEST_SUITE_P(IntegerBoundaries, Accepted, testing::Values(
    accepted{"32767", "cd 7f ff"}, accepted{"32768", "cd 80 00"}, accepted{"2147483647", "ce 7f ff ff ff"},
    accepted{"2147483648", "ce 80 00 00 00"}, accepted{"9223372036854775807", "cf 7f ff ff ff ff ff ff ff"},
    accepted{"9223372036854775808", "cf 80 00 00 00 00 00 00 00"},
    accepted{"-127", "d0 81"}, accepted{"-255", "d1 ff 01"}, accepted{"-256", "d1 ff 00"},
    accepted{"-32767", "d1 80 01"}, accepted{"-65535", "d2 ff ff 00 01"}, accepted{"-65536", "d2 ff ff 00 00"},
    accepted{"-2147483647", "d2 80 00 00 01"}, accepted{"-4294967295", "d3 ff ff ff ff 00 00 00 01"},
    accepted{"-4294967296", "d3 ff ff ff ff 00 00 00 00"},
    accepted{"-9223372036854775807", "d3 80 00 00 00 00 00 00 01"},
    accepted{"9999999999999999999", "cf 8a c7 23 04 89 e7 ff ff"},   // 19 digits, the most that always fit
    accepted{"10000000000000000000", "cf 8a c7 23 04 89 e8 00 00"},  // 20 digits
    accepted{"18446744073709551614", "cf ff ff ff ff ff ff ff fe"},
    accepted{"-1000000000000000000", "d3 f2 1f 49 4c 58 9c 00 00"},  // 19 digits, negative
    accepted{"[-0,0,-1,18446744073709551615]", "94 00 00 ff cf ff ff ff ff ff ff ff ff"},
    accepted{"18446744073709551615.0", "cb 43 f0 00 00 00 00 00 00"},  // a fraction makes it a float
    accepted{"18446744073709551616e0", "cb 43 f0 00 00 00 00 00 00"},
    accepted{"-9223372036854775809.5", "cb c3 e0 00 00 00 00 00 00"}));

INSTANTIATE_TEST_SUITE_P(Floats, Accepted, testing::Values(
    accepted{"1.0", "cb 3f f0 00 00 00 00 00 00"}, accepted{"7e0", "cb 40 1c 00 00 00 00 00 00"},
    accepted{"-0.0", "cb 80 00 00 00 00 00 00 00"}, accepted{"0e0", "cb 00 00 00 00 00 00 00 00"},
    accepted{"1E2", "cb 40 59 00 00 00 00 00 00"}, accepted{"1.5e+1", "cb 40 2e 00 00 00 00 00 00"},
    accepted{"0.1", "cb 3f b9 99 99 99 99 99 9a"},
    accepted{"1e400", "cb 7f f0 00 00 00 00 00 00"}, accepted{"-1e400", "cb ff f0 00 00 00 00 00 00"},
    accepted{"NaN", "cb 7f f8 00 00 00 00 00 00"}, accepted{"Infinity", "cb 7f f0 00 00 00 00 00 00"},
    accepted{"-Infinity", "cb ff f0 00 00 00 00 00 00"},
    accepted{"5e-324", "cb 00 00 00 00 00 00 00 01"}, accepted{"2.4e-324", "cb 00 00 00 00 00 00 00 00"},
    accepted{"-1e-400", "cb 80 00 00 00 00 00 00 00"}, accepted{"2.5e-324", "cb 00 00 00 00 00 00 00 01"},
    accepted{"1.7976931348623157e308", "cb 7f ef ff ff ff ff ff ff"},
    // Past halfway between the largest double and 2^1024: infinity.
    accepted{"1.797693134862315808e308", "cb 7f f0 00 00 00 00 00 00"},
    accepted{"1.00000000000000011102230246251565404236316680908203125", "cb 3f f0 00 00 00 00 00 00"},
    accepted{"1.00000000000000011102230246251565404236316680908203126", "cb 3f f0 00 00 00 00 00 01"}));

// Every digit count, with more text after each number; and floats either side of where a double
// can hold the digits and the power of ten exactly.
INSTANTIATE_TEST_SUITE_P(NumberLengths, Accepted, testing::Values(
    accepted{"[1,12,123,1234,12345,123456,1234567,12345678,123456789,1234567890,12345678901,123456789012,"
             "1234567890123,12345678901234,123456789012345,1234567890123456,12345678901234567,"
             "123456789012345678,1234567890123456789,12345678901234567890]",
             "dc 00 14 01 0c 7b cd 04 d2 cd 30 39 ce 00 01 e2 40 ce 00 12 d6 87 ce 00 bc 61 4e ce 07 5b cd 15 "
             "ce 49 96 02 d2 cf 00 00 00 02 df dc 1c 35 cf 00 00 00 1c be 99 1a 14 cf 00 00 01 1f 71 fb 04 cb "
             "cf 00 00 0b 3a 73 ce 2f f2 cf 00 00 70 48 86 0d df 79 cf 00 04 62 d5 3c 8a ba c0 "
             "cf 00 2b dc 54 5d 6b 4b 87 cf 01 b6 9b 4b a6 30 f3 4e cf 11 22 10 f4 7d e9 81 15 "
             "cf ab 54 a9 8c eb 1f 0a d2"},
    accepted{"[9,99,999,9999,99999,999999,9999999,99999999,999999999,9999999999,99999999999,999999999999,"
             "9999999999999,99999999999999,999999999999999,9999999999999999,99999999999999999,"
             "999999999999999999,9999999999999999999,18446744073709551615]",
             "dc 00 14 09 63 cd 03 e7 cd 27 0f ce 00 01 86 9f ce 00 0f 42 3f ce 00 98 96 7f ce 05 f5 e0 ff "
             "ce 3b 9a c9 ff cf 00 00 00 02 54 0b e3 ff cf 00 00 00 17 48 76 e7 ff cf 00 00 00 e8 d4 a5 0f ff "
             "cf 00 00 09 18 4e 72 9f ff cf 00 00 5a f3 10 7a 3f ff cf 00 03 8d 7e a4 c6 7f ff "
             "cf 00 23 86 f2 6f c0 ff ff cf 01 63 45 78 5d 89 ff ff cf 0d e0 b6 b3 a7 63 ff ff "
             "cf 8a c7 23 04 89 e7 ff ff cf ff ff ff ff ff ff ff ff"},
    accepted{"[-9,-92,-922,-9223,-92233,-922337,-9223372,-92233720,-922337203,-9223372036,-92233720368,"
             "-922337203685,-9223372036854,-92233720368547,-922337203685477,-9223372036854775,"
             "-92233720368547758,-922337203685477580,-9223372036854775808]",
             "dc 00 13 f7 d0 a4 d1 fc 66 d1 db f9 d2 ff fe 97 b7 d2 ff f1 ed 1f d2 ff 73 43 34 d2 fa 80 a0 08 "
             "d2 c9 06 40 4d d3 ff ff ff fd da 3e 82 fc d3 ff ff ff ea 86 71 1d d0 d3 ff ff ff 29 40 6b 2a 1b "
             "d3 ff ff f7 9c 84 2f a5 0a d3 ff ff ac 1d 29 dc 72 5d d3 ff fc b9 23 a2 9c 77 9b "
             "d3 ff df 3b 64 5a 1c ac 09 d3 fe b8 51 eb 85 1e b8 52 d3 f3 33 33 33 33 33 33 34 "
             "d3 80 00 00 00 00 00 00 00"},
    accepted{"[18446744073709551615, 9223372036854775808, -9223372036854775808, 10000000000000000000]",
             "94 cf ff ff ff ff ff ff ff ff cf 80 00 00 00 00 00 00 00 d3 80 00 00 00 00 00 00 00 "
             "cf 8a c7 23 04 89 e8 00 00"},
    // 2^53 is the largest digits' value a double holds with all below it; 10^22 the largest power.
    accepted{"[9007199254740992e22, 9007199254740993e22, 9007199254740992e23]",
             "93 cb 47 d0 f0 cf 06 4d d5 92 cb 47 d0 f0 cf 06 4d d5 93 cb 48 05 2d 02 c7 e1 4a f6"},
    accepted{"[9007199254740992e-22, 9007199254740993e-22, 1e-22, 1e-23, 1e22, 1e23]",
             "96 cb 3e ae 39 20 10 17 5e e6 cb 3e ae 39 20 10 17 5e e7 cb 3b 5e 39 20 10 17 5e e6 "
             "cb 3b 28 2d b3 40 12 b2 51 cb 44 80 f0 cf 06 4d d5 92 cb 44 b5 2d 02 c7 e1 4a f6"},
    // 19 digits, then 20; leading zeros; zeros and extremes keep their sign.
    accepted{"[1234567890123456789e-5, 12345678901234567890e-5, 0.000000000000000000000000000001, 900719925474099.3]",
             "94 cb 42 a6 74 e7 9c 5f e5 23 cb 42 dc 12 21 83 77 de 6b cb 39 b4 48 4b fe eb c2 a0 "
             "cb 43 09 99 99 99 99 99 9a"},
    accepted{"[-0.0e-30, -0e400, 4.9e-324, 1.0e400, -123.456e-7]",
             "95 cb 80 00 00 00 00 00 00 00 cb 80 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 01 "
             "cb 7f f0 00 00 00 00 00 00 cb be e9 e3 fe 58 0f 54 94"},
    accepted{"9007199254740993e-22", "cb 3e ae 39 20 10 17 5e e7"},
    accepted{"12345678901234567890", "cf ab 54 a9 8c eb 1f 0a d2"}));

INSTANTIATE_TEST_SUITE_P(Strings, Accepted, testing::Values(
    accepted{R"("\"\\\/\b\f\n\r\t")", "a8 22 5c 2f 08 0c 0a 0d 09"},
    accepted{R"("\u0000\u001f\u0041")", "a3 00 1f 41"},
    accepted{R"("\u00e9\u20AC")", "a5 c3 a9 e2 82 ac"},
    accepted{R"("\ud83d\ude00")", "a4 f0 9f 98 80"},
    accepted{"\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\"", "a9 c3 a9 e6 97 a5 f0 9f 98 80"},
    accepted{"\"\x7f\"", "a1 7f"}));

INSTANTIATE_TEST_SUITE_P(Containers, Accepted, testing::Values(
    accepted{"[]", "90"}, accepted{"{}", "80"}, accepted{" [ ] ", "90"},
    accepted{"[[],{}]", "92 90 80"},
    accepted{R"({"a":1,"b":[true,null]})", "82 a1 61 01 a1 62 92 c3 c0"},
    accepted{"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "9f 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
    accepted{"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]", "dc 00 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"}));

// A repeated key keeps its first place and takes its last value.
INSTANTIATE_TEST_SUITE_P(RepeatedKeys, Accepted, testing::Values(
    accepted{R"({"a":1,"b":2,"a":3})", "82 a1 61 03 a1 62 02"},
    accepted{R"({"a":1,"a":2,"a":3})", "81 a1 61 03"},
    accepted{R"({"a":1,"\u0061":2})", "81 a1 61 02"},
    accepted{R"({"a":[1,2],"b":{},"a":{"x":true}})", "82 a1 61 81 a1 78 c3 a1 62 80"},
    accepted{R"({"a":{"x":1,"x":2},"a":{"y":1,"y":[3,{"z":1,"z":2}]}})", "81 a1 61 81 a1 79 92 03 81 a1 7a 02"},
    accepted{R"([{"k":1,"k":2},{"k":3}])", "92 81 a1 6b 02 81 a1 6b 03"},
    accepted{R"({"a":{"b":1,"b":2},"c":3,"a":{"d":4,"d":5}})", "82 a1 61 81 a1 64 05 a1 63 03"},
    // A value that a later repeat replaces is never encoded, so it can't fail the run.
    accepted{R"({"a":18446744073709551616,"a":1})", "81 a1 61 01"},
    accepted{R"({"a":"\ud800","b":0,"a":"ok"})", "82 a1 61 a2 6f 6b a1 62 00"},
    accepted{R"({"a":{"\udc00":[-9223372036854775809]},"a":2})", "81 a1 61 02"}));

TEST(Reader, RepeatedKeysInLargeObjects) {
    // Past the size where keys are looked up by hash: 40 members, every fourth repeated later.
    std::string json = "{";
    std::string expected_members;
    for (int i = 0; i < 40; ++i) json += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    for (int i = 0; i < 40; i += 4) json += "\"k" + std::to_string(i) + "\":" + std::to_string(100 + i) + ",";
    json.back() = '}';
    const std::string bytes = plinket::json_to_msgpack(json);
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    const msgpack::object_map& map = oh.get().via.map;
    ASSERT_EQ(map.size, 40u);
    for (unsigned i = 0; i < 40; ++i) {
        EXPECT_EQ(map.ptr[i].key.as<std::string>(), "k" + std::to_string(i));
        EXPECT_EQ(map.ptr[i].val.as<int>(), i % 4 == 0 ? 100 + int(i) : int(i));
    }
}

TEST(Reader, StringHeadersFollowTheDecodedLength) {
    struct {
        std::string json;
        std::string header;
    } cases[] = {
        {"\"" + std::string(31, 'x') + "\"", "bf"},
        {"\"" + std::string(32, 'x') + "\"", "d9 20"},
        {"\"" + std::string(255, 'x') + "\"", "d9 ff"},
        {"\"" + std::string(256, 'x') + "\"", "da 01 00"},
        {"\"" + std::string(65535, 'x') + "\"", "da ff ff"},
        {"\"" + std::string(65536, 'x') + "\"", "db 00 01 00 00"},
        // 36 bytes of text decode to 28: the header is that of 28.
        {"\"" + std::string(24, 'x') + R"(\n\t\u0041\")" + "\"", "bc"},
        // 300 bytes of text decode to 60: a str8 header, not str16.
        {"\"" + [] { std::string s; for (int i = 0; i < 50; ++i) s += "\\u0041"; return s; }() + std::string(10, 'y') + "\"", "d9 3c"},
    };
    for (const auto& c : cases) {
        const std::string bytes = plinket::json_to_msgpack(c.json);
        EXPECT_EQ(hex(bytes.substr(0, c.header.size() / 3 + 1)), c.header) << c.json.substr(0, 40);
        msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
        EXPECT_EQ(oh.get().type, msgpack::type::STR);
    }
}

TEST(Reader, SixteenMembersTakeAMap16Header) {
    std::string json = "{";
    for (int i = 0; i < 16; ++i) json += (i ? ",\"" : "\"") + std::string(1, char('a' + i)) + "\":null";
    json += "}";
    EXPECT_EQ(encode(json).substr(0, 8), "de 00 10");
}

// Nesting far deeper than any call stack could take.
TEST(Reader, MillionLevelsDeep) {
    const std::size_t depth = 1'000'000;
    {
        const std::string bytes = plinket::json_to_msgpack(std::string(depth, '[') + std::string(depth, ']'));
        ASSERT_EQ(bytes.size(), depth);
        EXPECT_EQ(bytes.find_first_not_of('\x91'), depth - 1);
        EXPECT_EQ(bytes.back(), '\x90');
    }
    {
        std::string json;
        for (std::size_t i = 0; i < depth; ++i) json += "{\"k\":";
        json += "[" + std::string(depth, ']');  // close with an unbalanced mix: refused, without a crash
        EXPECT_NE(refusal(json), "");
    }
    {
        std::string json;
        for (std::size_t i = 0; i < depth; ++i) json += i % 2 ? "[" : "{\"k\":";
        json += "1";
        for (std::size_t i = depth; i-- > 0;) json += i % 2 ? "]" : "}";
        const std::string bytes = plinket::json_to_msgpack(json);
        ASSERT_EQ(bytes.size(), depth / 2 * 4 + 1);
        EXPECT_EQ(hex(bytes.substr(0, 8)), "81 a1 6b 91 81 a1 6b 91");
        EXPECT_EQ(bytes.back(), '\x01');
    }
}

struct refused {
    std::string json;
    const char* message;  // what the failure says after "in.json:"
};

class Refused : public testing::TestWithParam<refused> {};

TEST_P(Refused, NamesFileLineAndColumn) {
    const std::string got = refusal(GetParam().json);
    EXPECT_EQ(got.rfind(std::string("in.json:") + GetParam().message, 0), 0u)
        << "input: " << test::hex(GetParam().json) << "\n got: " << got;
}

// A pipe is read only until the judge refuses what came; the reader then says of those bytes what
// it says of the whole text. (The texts that can't be encoded are valid JSON: taken whole.)
TEST_P(Refused, SaysTheSameWhenAPipeIsReadOnlyUntilTheJudgeRefusesIt) {
    const std::string& json = GetParam().json;
    const std::size_t at = judge_refuses_at(json);
    if (at == std::string::npos) return;
    EXPECT_EQ(refusal(json.substr(0, at + 1)), refusal(json)) << "input: " << test::hex(json) << ", refused at byte " << at;
}

// Text that can begin no JSON text is refused at the byte that shows it, however much follows.
TEST(FromAPipe, TextThatCanBeNoJsonIsRefusedWhereItShows) {
    const struct {
        std::string json;
        std::size_t at;
    } cases[] = {
        {"y\ny\ny\n", 0},                    // yes
        {std::string(8, '\0'), 0},              // /dev/zero
        {" \n\t\r\x01", 4},
        {"\xff\xfe", 0},
        {"[\"a\", \xc0\x80]", 6},            // bytes no UTF-8 holds
        {"1\n1\n1\n", 2},                     // yes 1
        {"{}\n{}\n", 3},
        {"\"x\" \"x\"", 4},
        {"true false", 5},
        {"12]", 2},
        {"[\"a\tb\"]", 3},                    // a control character in a string
        {"[[[\"\\\"]]]\"]]] 1", 14},         // an escaped quote doesn't end the string
        {"\xc3\xa9t\xc3\xa9", 1},                // a character the reader can name, taken whole
        {"\xef\xbb\xbf{}", 2},                  // so is a byte-order mark
    };
    for (const auto& c : cases) EXPECT_EQ(judge_refuses_at(c.json), c.at) << test::hex(c.json);
}

INSTANTIATE_TEST_SUITE_P(Syntax, Refused, testing::Values(
    refused{"", "1:1: the file is empty"},
    refused{" \n ", "2:2: expected a JSON value, found the end"},
    refused{"\xef\xbb\xbf{}", "1:1: the file begins with a byte-order mark"},
    refused{"[1,]", "1:4: expected a JSON value, found ']'"},
    refused{"[1 2]", "1:4: expected ',' or ']' after an array element, found '2'"},
    refused{"{\"a\":1,}", "1:8: expected a member name"},
    refused{"{\"a\" 1}", "1:6: expected ':' after a member name"},
    refused{"{1:2}", "1:2: expected a member name"},
    refused{"{\n  \"a\": 1,\n  \"b\": 2\n  \"c\": 3\n}", "4:3: expected ',' or '}' after an object member"},
    refused{"[1", "1:3: expected ',' or ']' after an array element, found the end of the file"},
    refused{"[", "1:2: expected a value or ']'"},
    refused{"1 2", "1:3: unexpected '2' after the JSON value"},
    refused{"{} x", "1:4: unexpected 'x' after the JSON value"},
    refused{"\"abc", "1:1: unterminated string"},
    refused{"'a'", "1:1: expected a JSON value, found '''"},
    refused{"\x0c" "1", "1:1: expected a JSON value, found control character 0x0C"}));

INSTANTIATE_TEST_SUITE_P(Words, Refused, testing::Values(
    refused{"tru", "1:1: invalid literal"}, refused{"nul", "1:1: invalid literal"},
    refused{"True", "1:1: expected a JSON value, found 'T'"},
    refused{"nan", "1:1: invalid literal"}, refused{"Inf", "1:1: invalid literal"},
    refused{"-NaN", "1:2: expected a digit, found 'N'"}, refused{"-Inf", "1:2: invalid literal"},
    refused{"+1", "1:1: expected a JSON value, found '+'"}, refused{"01", "1:2: a number may not start"},
    refused{"-01", "1:3: a number may not start"}, refused{"[1,\n 00]", "2:3: a number may not start"},
    refused{"-0123456789012345678901", "1:3: a number may not start"}, refused{"-a", "1:2: expected a digit, found 'a'"}, refused{"1.", "1:3: expected a digit after '.'"},
    refused{".5", "1:1: expected a JSON value, found '.'"}, refused{"1e", "1:3: expected a digit in the exponent"},
    refused{"1e+", "1:4: expected a digit in the exponent"}, refused{"-", "1:2: expected a digit, found the end"},
    refused{"0x10", "1:2: unexpected 'x'"}));

// The same refusals with more text after the number.
INSTANTIATE_TEST_SUITE_P(NumbersWithTextAfter, Refused, testing::Values(
    refused{"[012345678901, 1]", "1:3: a number may not start"}, refused{"[-00          ]", "1:4: a number may not start"},
    refused{"[-a          ]", "1:3: expected a digit, found 'a'"}, refused{"[- 1         ]", "1:3: expected a digit, found ' '"},
    refused{"[-Infinite   ]", "1:3: invalid literal"}, refused{"[12345678.   ]", "1:11: expected a digit after '.', found ' '"},
    refused{"[1.e5        ]", "1:4: expected a digit after '.', found 'e'"},
    refused{"[123456789e  ]", "1:12: expected a digit in the exponent, found ' '"},
    refused{"[1.5E+x      ]", "1:7: expected a digit in the exponent, found 'x'"},
    refused{"[1.5e--1     ]", "1:7: expected a digit in the exponent, found '-'"},
    refused{"[123456789012345678901, 0]", "1:2: cannot encode the integer 123456789012345678901: outside"},
    refused{"[18446744073709551616      ]", "1:2: cannot encode the integer 18446744073709551616: outside"},
    refused{"[-9223372036854775809      ]", "1:2: cannot encode the integer -9223372036854775809: outside"}));

INSTANTIATE_TEST_SUITE_P(Strings, Refused, testing::Values(
    refused{"\"a\nb\"", "1:3: unescaped control character 0x0A in a string"},
    refused{std::string("\"a\0b\"", 5), "1:3: unescaped control character 0x00 in a string"},
    refused{"\"\\x\"", "1:2: invalid escape in a string"},
    refused{"\"\\u12G4\"", "1:2: invalid \\u escape"},
    refused{"\"\\u12\"", "1:2: invalid \\u escape"},
    refused{"[\"ok\", \"\xc3\xa9\", \"\xc0\x80\"]", "1:14: invalid UTF-8 byte 0xC0 in a string"},
    refused{"\"\xed\xa0\x80\"", "1:2: invalid UTF-8 byte 0xED"},       // an encoded surrogate
    refused{"\"\xf4\x90\x80\x80\"", "1:2: invalid UTF-8 byte 0xF4"},   // past U+10FFFF
    refused{"\"\xe2\x82\"", "1:2: invalid UTF-8 byte 0xE2"},           // cut short
    refused{"\"\x80\"", "1:2: invalid UTF-8 byte 0x80"},
    refused{"\"\xf8\x88\x80\x80\x80\"", "1:2: invalid UTF-8 byte 0xF8"},
    refused{"[1, \xc3\xa9]", "1:5: expected a JSON value, found '\xc3\xa9'"},
    refused{"\xff", "1:1: expected a JSON value, found invalid UTF-8 byte 0xFF"}));

// Values that are read but can't be encoded fail too, once the whole text has been read.
INSTANTIATE_TEST_SUITE_P(Unencodable, Refused, testing::Values(
    refused{"18446744073709551616", "1:1: cannot encode the integer 18446744073709551616"},
    refused{"[1,\n -9223372036854775809]", "2:2: cannot encode the integer -9223372036854775809"},
    refused{"123456789012345678901234567890", "1:1: cannot encode the integer"},
    refused{"99999999999999999999", "1:1: cannot encode the integer 99999999999999999999: outside"},
    refused{"18446744073709551620", "1:1: cannot encode the integer 18446744073709551620: outside"},
    refused{"184467440737095516150", "1:1: cannot encode the integer 184467440737095516150: outside"},
    refused{"[-9223372036854775808, -10000000000000000000]", "1:24: cannot encode the integer -10000000000000000000"},
    refused{"-18446744073709551615", "1:1: cannot encode the integer -18446744073709551615: outside"},
    refused{R"(["\ud800"])", "1:3: cannot encode a string with the unpaired surrogate \\uD800"},
    refused{R"({"k\udc00":1})", "1:4: cannot encode a string with the unpaired surrogate \\uDC00"},
    refused{R"("\ud800\u0041")", "1:2: cannot encode a string with the unpaired surrogate \\uD800"},
    refused{R"("\ud83d\ud83d\ude00")", "1:2: cannot encode a string with the unpaired surrogate \\uD83D"},
    // A syntax error anywhere wins over an earlier value that can't be encoded.
    refused{"[18446744073709551616, ]", "1:24: expected a JSON value"},
    // What a repeat keeps is encoded: its first key, its last value.
    refused{R"({"a":1,"a":18446744073709551616})", "1:12: cannot encode the integer"},
    refused{R"({"\udfff":1,"\udfff":2})", "1:3: cannot encode a string with the unpaired surrogate \\uDFFF"},
    refused{R"([{"a":18446744073709551616,"a":1},18446744073709551617])", "1:35: cannot encode the integer 18446744073709551617"},
    // The first value that can't be encoded is the one named.
    refused{"[1, 18446744073709551616, \"\\udfff\"]", "1:5: cannot encode the integer"}));

TEST(Reader, DecodesToTheSameValueWithMsgpackCxx) {
    const std::string json = R"({"name":"lan","ports":[1,-2,300,70000,5000000000,-5000000000],
        "ratio":0.25,"flags":{"on":true,"off":false,"none":null},"text":"tab\there \u00e9"})";
    const std::string bytes = plinket::json_to_msgpack(json);
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    const msgpack::object& o = oh.get();
    ASSERT_EQ(o.type, msgpack::type::MAP);
    ASSERT_EQ(o.via.map.size, 5u);
    EXPECT_EQ(o.via.map.ptr[0].val.as<std::string>(), "lan");
    EXPECT_EQ(o.via.map.ptr[1].val.as<std::vector<long long>>(),
              (std::vector<long long>{1, -2, 300, 70000, 5000000000LL, -5000000000LL}));
    EXPECT_EQ(o.via.map.ptr[2].val.as<double>(), 0.25);
    EXPECT_EQ(o.via.map.ptr[3].val.via.map.size, 3u);
    EXPECT_EQ(o.via.map.ptr[4].val.as<std::string>(), "tab\there \xc3\xa9");
}


// ---- Hostile input: no text makes the reader super-linear. Each case is timed against an
// ordinary text of the same size; the bound is loose enough for any machine and only catches work
// that grows with the square of the input (which takes seconds to minutes at these sizes).

namespace hostile {

double seconds_to_encode(const std::string& json) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string bytes = plinket::json_to_msgpack(json);
    EXPECT_FALSE(bytes.empty());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void expect_linear(const std::string& hostile, const std::string& ordinary) {
    const double ordinary_s = seconds_to_encode(ordinary), hostile_s = seconds_to_encode(hostile);
    EXPECT_LT(hostile_s, 10 * ordinary_s + 1.0) << "hostile " << hostile_s << " s, ordinary " << ordinary_s << " s";
}

// A fixed, unseeded 32-bit hash of the kind a key table could use (multiply and xor-shift over
// 8-byte words). Its steps can be undone, so keys that all share one value are easy to compute:
// this is how a text can be made to collide in any table whose hash is known in advance.
constexpr std::uint64_t m1 = 0xbf58476d1ce4e5b9ull, m2 = 0x94d049bb133111ebull;

std::uint64_t inverse(std::uint64_t m) {
    std::uint64_t x = m;
    for (int i = 0; i < 6; ++i) x *= 2 - m * x;
    return x;
}
std::uint64_t unshift(std::uint64_t y, int s) {
    std::uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x >> s);
    return x;
}
std::uint64_t step(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * m1;
    return h ^ (h >> 31);
}
std::uint32_t fixed_hash16(std::uint64_t w1, std::uint64_t w2) {  // a 16-byte key as two words
    std::uint64_t h = step(step(0x9e3779b97f4a7c15ull ^ 16, w1), w2) * m2;
    h ^= h >> 29;
    return std::uint32_t(h ^ (h >> 32));
}

// `count` distinct 16-byte keys that all hash to 0x5eed under fixed_hash16; the second half of a
// key is any ASCII, written with \u escapes where JSON needs them.
std::vector<std::string> colliding_keys(std::size_t count) {
    std::vector<std::string> keys;
    std::uint64_t upper = 1;
    for (std::size_t k = 0; keys.size() < count; ++k) {
        char first[9];
        std::snprintf(first, sizeof first, "k%07zu", k);
        std::uint64_t w1;
        std::memcpy(&w1, first, 8);
        const std::uint64_t h1 = step(0x9e3779b97f4a7c15ull ^ 16, w1);
        for (int tries = 0; tries < 4096; ++tries, ++upper) {
            const std::uint64_t up = upper * 0x9e3779b97f4a7c15ull >> 32;
            std::uint64_t h = up << 32 | (up ^ 0x5eed);
            h = unshift(h, 29) * inverse(m2);
            const std::uint64_t w2 = (unshift(h, 31) * inverse(m1)) ^ h1;
            if (w2 & 0x8080808080808080ull) continue;
            if (fixed_hash16(w1, w2) != 0x5eed) ADD_FAILURE() << "the key generator is wrong";
            std::string key = first;
            for (int i = 0; i < 8; ++i) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(w2 >> (8 * i) & 0x7f));
                key += esc;
            }
            keys.push_back(key);
            break;
        }
    }
    return keys;
}

std::string object_of(const std::vector<std::string>& keys) {
    std::string json = "{";
    for (const auto& k : keys) json += "\"" + k + "\":0,";
    json.back() = '}';
    return json;
}

}  // namespace hostile

TEST(Hostile, KeysThatShareAFixedHash) {
    const std::size_t n = 60'000;
    const std::vector<std::string> colliding = hostile::colliding_keys(n);
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < n; ++i) ordinary.push_back(colliding[i].substr(0, 8) + std::string(48, 'x'));
    hostile::expect_linear(hostile::object_of(colliding), hostile::object_of(ordinary));
    // And the object is still right: every key once, in order.
    const std::string bytes = plinket::json_to_msgpack(hostile::object_of(colliding));
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    ASSERT_EQ(oh.get().via.map.size, n);
    EXPECT_EQ(oh.get().via.map.ptr[n - 1].key.as<std::string>().substr(0, 8), "k" + std::to_string(n - 1 + 10'000'000).substr(1));
}

// The keyed hash of large objects reads a key's bytes and nothing around them, at every length
// (the last bytes come from loads of a fixed size, which may overlap), and each byte counts.
TEST(Hostile, TheKeyHashTakesEveryByteOfTheKeyAndNothingAround) {
    const plinket::json_encoding::hash_key key = plinket::json_encoding::random_hash_key();
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string a(n + 16, '\xa5'), b(n + 16, '\x5a');
        for (std::size_t i = 0; i < n; ++i) a[8 + i] = b[8 + i] = char('a' + (i * 7) % 26);
        const std::uint32_t h = plinket::json_encoding::key_hash({a.data() + 8, n}, key);
        EXPECT_EQ(plinket::json_encoding::key_hash({b.data() + 8, n}, key), h) << "length " << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string c = a;
            c[8 + i] ^= 1;
            EXPECT_NE(plinket::json_encoding::key_hash({c.data() + 8, n}, key), h) << "length " << n << ", byte " << i;
        }
    }
}

TEST(Hostile, NestedRepeatsWhoseLaterValueIsKept) {
    // {"k":0,"k":{"k":0,"k":{...}}}: at every level the second "k" replaces the first.
    const std::size_t depth = 60'000;
    std::string repeats, plain;
    for (std::size_t i = 0; i < depth; ++i) repeats += "{\"k\":0,\"k\":", plain += "{\"k\":0,\"j\":";
    repeats += "1" + std::string(depth, '}');
    plain += "1" + std::string(depth, '}');
    hostile::expect_linear(repeats, plain);
    const std::string bytes = plinket::json_to_msgpack(repeats);
    ASSERT_EQ(bytes.size(), 3 * depth + 1);
    EXPECT_EQ(hex(bytes.substr(0, 6)), "81 a1 6b 81 a1 6b");
    EXPECT_EQ(bytes.back(), '\x01');
}

TEST(Hostile, ManyValuesThatCantBeEncodedAndAreReplaced) {
    // Every value that can't be encoded is replaced by a later repeat, at every level: accepted,
    // and as fast as the same text without them.
    const std::size_t n = 200'000;
    std::string bad = "[", good = "[";
    for (std::size_t i = 0; i < n; ++i) {
        bad += R"({"a":18446744073709551616,"s":"\ud800","a":{"s":"\udc00","s":1},"s":2},)";
        good += R"({"a":18446744073709551615,"s":"\u0800","a":{"s":"\u0c00","s":1},"s":2},)";
    }
    bad.back() = good.back() = ']';
    hostile::expect_linear(bad, good);
    EXPECT_EQ(plinket::json_to_msgpack(bad), plinket::json_to_msgpack(good));
    // The first one kept is the one named, however many come before and after it.
    std::string last = bad;
    last.back() = ',';
    last += R"("\udfff",18446744073709551617])";
    EXPECT_EQ(refusal(last), "in.json:1:" + std::to_string(bad.size() + 2) + ": cannot encode a string with the unpaired surrogate \\uDFFF");
}

}  // namespace
