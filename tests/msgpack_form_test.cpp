// The two MessagePack forms and the envelope, byte for byte.
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <string>

#include "blob/envelope.h"
#include "common/failure.h"
#include "blob/msgpack_form.h"
#include "blob/subdoc_blob.h"
#include "support.h"

namespace {

using plinket::str_form;
using test::hex;
using test::unhex;

// The eight bytes are enough for the longest header here, a marker and four length bytes. Every
// call also checks that str_header_size agrees with what put_str_header wrote, so the table below
// tests both functions.
std::string header(std::uint64_t length, str_form form) {
    unsigned char buf[8];
    unsigned char* end = plinket::put_str_header(buf, length, form);
    EXPECT_EQ(std::size_t(end - buf), plinket::str_header_size(length, form));
    return hex(std::string(reinterpret_cast<char*>(buf), std::size_t(end - buf)));
}

// The lengths sit on both sides of each change of header. In the rows for 32 and 255 the legacy
// form has no one-byte length to use, so it goes straight to da: 32 is d9 20 in one form and da 00
// 20 in the other.
TEST(StringHeaders, DifferOnlyBetween32And255Bytes) {
    struct {
        std::uint64_t length;
        const char* bin_aware;
        const char* legacy_raw;
    } cases[] = {
        {0, "a0", "a0"},           {31, "bf", "bf"},
        {32, "d9 20", "da 00 20"}, {255, "d9 ff", "da 00 ff"},
        {256, "da 01 00", "da 01 00"}, {65535, "da ff ff", "da ff ff"},
        {65536, "db 00 01 00 00", "db 00 01 00 00"}, {4294967295u, "db ff ff ff ff", "db ff ff ff ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(header(c.length, str_form::bin_aware), c.bin_aware) << c.length;
        EXPECT_EQ(header(c.length, str_form::legacy_raw), c.legacy_raw) << c.length;
    }
}

TEST(ContainerHeaders, TakeTheShortestForm) {
    struct {
        std::uint64_t count;
        const char* array;
        const char* map;
    } cases[] = {
        {0, "90", "80"}, {15, "9f", "8f"}, {16, "dc 00 10", "de 00 10"},
        {65535, "dc ff ff", "de ff ff"}, {65536, "dd 00 01 00 00", "df 00 01 00 00"},
    };
    for (const auto& c : cases) {
        unsigned char buf[8];
        auto* end = plinket::put_array_header(buf, c.count);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(buf), std::size_t(end - buf))), c.array);
        // The map header overwrites the array header from the start of the same buffer, which is
        // fine because the array's bytes were already turned to hex.
        end = plinket::put_map_header(buf, c.count);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(buf), std::size_t(end - buf))), c.map);
    }
}

// Code that works out sizes before writing depends on this agreement. The counts lie at the edges
// of the three header forms, and 4294967295 is the largest that four bytes hold.
TEST(ContainerHeaders, MapHeaderSizeIsWhatTheWriterWrites) {
    for (std::uint64_t count : {0u, 1u, 15u, 16u, 65535u, 65536u, 4294967295u}) {
        unsigned char buf[8];
        EXPECT_EQ(std::size_t(plinket::put_map_header(buf, count) - buf), plinket::map_header_size(count)) << count;
    }
}

// The inner document is 14 bytes, so its header is a0 + 14 = ae, and the eight-byte name gets a8.
// The final 0c is the dataType 12.
TEST(Envelope, WorkedExample) {
    const std::string inner = unhex("81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0");
    EXPECT_EQ(hex(plinket::make_blob(inner, "Device.X")),
              "81 aa 70 61 72 61 6d 65 74 65 72 73 91 83 a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58 "
              "a5 76 61 6c 75 65 ae 81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0 "
              "a8 64 61 74 61 54 79 70 65 0c");
}

// Where the value's header starts: after 81 aa "parameters" 91 83 a4 "name", the name, a5 "value".
std::string value_header(const std::string& blob, std::size_t name_bytes) {
    // name_bytes counts the name's own header too: for "D" it is 2, which puts the value's header
    // at 19 + 2 + 6 = 27. Three bytes show a whole fixstr or str 16 header, but only the start of
    // a str 32 one.
    return hex(blob.substr(1 + 11 + 1 + 1 + 5 + name_bytes + 6, 3));
}

// The inner sizes 20, 100 and 70000 select the three legacy headers: a0 + 20 = b4, da with 0x0064,
// and db with 0x00011170, of which the first three bytes are compared.
TEST(Envelope, LegacyHeadersForNameAndValue) {
    const std::string inner20(20, '\x01'), inner100(100, '\x01'), inner70k(70000, '\x01');
    const std::string name32(32, 'N');
    EXPECT_EQ(value_header(plinket::make_blob(inner20, "D"), 2).substr(0, 2), "b4");
    EXPECT_EQ(value_header(plinket::make_blob(inner100, "D"), 2), "da 00 64");
    EXPECT_EQ(value_header(plinket::make_blob(inner70k, "D"), 2), "db 00 01");
    const std::string blob = plinket::make_blob(inner20, name32);
    EXPECT_EQ(hex(blob.substr(19, 3)), "da 00 20");
    EXPECT_EQ(blob.substr(22, 32), name32);
    // No bin headers anywhere in the envelope's own bytes.
    EXPECT_EQ(blob.find('\xc4'), std::string::npos);
    EXPECT_EQ(hex(blob.substr(blob.size() - 10)), "a8 64 61 74 61 54 79 70 65 0c");
}

// Where the bin-aware form would take a bin or str8 header (a value of 32 bytes or more, a name
// of 32 to 255 bytes), the envelope's own bytes hold none: c4, c5, c6 and d9 never occur outside
// the inner subdocument it carries.
TEST(Envelope, NoBinOrStr8HeadersWhereTheBinAwareFormWouldUseThem) {
    // None of these sizes, nor the name sizes, has c4, c5, c6 or d9 among its length bytes (200 is
    // c8, for example). A size such as 196 would put c4 into a length and fail the search below
    // without any bin header.
    for (std::size_t inner_size : {32u, 100u, 255u, 256u, 300u, 65535u, 65536u, 70000u}) {
        for (std::size_t name_size : {32u, 200u, 255u}) {
            const std::string inner(inner_size, '\x01'), name(name_size, 'N');
            const std::string blob = plinket::make_blob(inner, name);
            // Keeps the unsigned subtraction on the next line from wrapping round if the blob is
            // too short.
            ASSERT_GT(blob.size(), inner_size + 10);
            // Ten bytes follow the value: the header a8, the eight letters of dataType, and 0c.
            const std::size_t inner_at = blob.size() - 10 - inner_size;
            ASSERT_EQ(blob.substr(inner_at, inner_size), inner);
            const std::string own = blob.substr(0, inner_at) + blob.substr(inner_at + inner_size);
            for (char bad : {'\xc4', '\xc5', '\xc6', '\xd9'})
                EXPECT_EQ(own.find(bad), std::string::npos)
                    << "header " << hex(std::string(1, bad)) << " with a value of " << inner_size << " bytes and a name of "
                    << name_size << ": " << hex(own.substr(0, 40));
        }
    }
}

TEST(Envelope, DecodesAsOneParameterWithMsgpackCxx) {
    const std::string inner = unhex("81 a3 6c 61 6e 90");
    const std::string blob = plinket::make_blob(inner, "Device.WiFi.SSID.1");
    std::string value;
    test::expect_envelope(blob, "Device.WiFi.SSID.1", value);
    EXPECT_EQ(value, inner);
}

// The byte ff occurs nowhere in UTF-8, and ed a0 80 would encode the surrogate U+D800, which UTF-8
// excludes.
TEST(Envelope, RefusesANameThatIsNotUtf8) {
    EXPECT_THROW(plinket::make_blob("\x90", "Device.\xff"), plinket::failure);
    EXPECT_THROW(plinket::make_blob("\x90", "\xed\xa0\x80"), plinket::failure);
}

// The subdocument's blob: a one-entry map of the type (under its bin-aware header) to the encoded
// JSON, wrapped in the envelope.
TEST(SubdocBlob, TypeUnderItsShortestHeaderThenTheContent) {
    // The type has the bin-aware header, unlike the envelope's own strings, so 32 gives d9 20
    // here. The last row's 70000 is 0x00011170.
    const struct {
        std::size_t type_size;
        const char* header;
    } cases[] = {{0, "a0"}, {1, "a1"}, {31, "bf"}, {32, "d9 20"}, {255, "d9 ff"}, {256, "da 01 00"}, {70000, "db 00 01 11 70"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type_size);
        const std::string type(c.type_size, 't'), json = "{\"a\": [1, \"x\"]}";
        const plinket::encoded_blob blob = plinket::encode_subdoc_blob(
            type, "Device.X", plinket::json_input{{reinterpret_cast<const unsigned char*>(json.data()), json.size()}}, "t.json");
        const auto bytes = blob.bytes();
        // The tail 81 a1 61 92 01 a1 78 is the JSON text {"a": [1, "x"]} as MessagePack.
        const std::string inner = unhex(std::string("81 ") + c.header) + type + unhex("81 a1 61 92 01 a1 78");
        EXPECT_EQ(hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()}), hex(plinket::make_blob(inner, "Device.X")));
    }
}

// Byte numbers in the messages count from 1 and point at the start of the bad sequence: in
// "Device.\xc3(" seven good bytes come first, so it is byte 8. When both names are bad, the type
// is the one reported.
TEST(SubdocBlob, RefusesNamesThatCannotBeEncoded) {
    const struct {
        std::string type, tr181, message;
    } cases[] = {
        {"x\xff", "Device.X", "cannot encode the subdocument type: it is not valid UTF-8 (byte 2)"},
        {"ab\xed\xa0\x80", "Device.X", "cannot encode the subdocument type: it is not valid UTF-8 (byte 3)"},
        {"x\xff", "Device.\xff", "cannot encode the subdocument type: it is not valid UTF-8 (byte 2)"},
        {"lan", "Device.\xc3(", "cannot encode the parameter name: it is not valid UTF-8 (byte 8)"},
        {"lan", "\xc0\x80", "cannot encode the parameter name: it is not valid UTF-8 (byte 1)"},
    };
    const std::string json = "[]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            plinket::check_subdoc_names(c.type, c.tr181);
            ADD_FAILURE() << "check_subdoc_names: not refused";
        } catch (const plinket::failure& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The full encoding must refuse with the same words as the check alone, so a caller may
        // run the check early without changing what the user sees.
        try {
            plinket::encode_subdoc_blob(c.type, c.tr181,
                                        plinket::json_input{{reinterpret_cast<const unsigned char*>(json.data()), json.size()}},
                                        "t.json");
            ADD_FAILURE() << "encode_subdoc_blob: not refused";
        } catch (const plinket::failure& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Empty names are accepted, and so are valid sequences of two and four bytes.
    EXPECT_NO_THROW(plinket::check_subdoc_names("", ""));
    EXPECT_NO_THROW(plinket::check_subdoc_names("l\xc3\xa4n", "Device.\xf0\x9f\x98\x80"));
}

}  // namespace
