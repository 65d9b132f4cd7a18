// plinket-show: MessagePack back to JSON in plinket's dialect, the notation for what JSON can't
// hold, the blob's two views, failures with byte offsets, and the round trip through plinket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blob/envelope.h"
#include "common/failure.h"
#include "blob/msgpack_form.h"
#include "show/show_blob.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// What one run handed to the sink: the joined text for comparing, and the piece sizes to show that
// a large text did not arrive in one go.
struct shown {
    std::string text;
    std::vector<std::size_t> pieces;  // sizes handed to the sink
};

// Runs show_blob over the bytes of `blob` under the name b.msgpack, which is why the expected
// messages in this file start with that name. A failure passes through as an exception, and
// whatever was collected is lost with it; tests that need to count bytes handed over before a
// failure call show_blob themselves.
shown show(const std::string& blob, plinket::show_request request) {
    shown s;
    plinket::show_blob({reinterpret_cast<const unsigned char*>(blob.data()), blob.size()}, "b.msgpack", request,
                       [&](std::string_view piece) {
                           // The piece is copied at once, so nothing here relies on the view
                           // staying valid after the callback returns.
                           s.text += piece;
                           s.pieces.push_back(piece.size());
                       });
    return s;
}

// The flag `true` asks for the content view, which leaves out the envelope and the subdocument's
// type. The line break at the end of the text is kept, so expected strings need it too.
std::string show_content(const std::string& blob, plinket::json_layout layout = plinket::json_layout::one_line) {
    return show(blob, {layout, true}).text;
}

// The failure message, or "" when it did not fail.
std::string show_failure(const std::string& blob, bool content) {
    // Only plinket::failure is turned into a message. Any other exception leaves the helper and
    // fails the test, so it can't pass for a refusal.
    try {
        show(blob, {plinket::json_layout::one_line, content});
    } catch (const plinket::failure& f) {
        return f.what();
    }
    return "";
}

// The type "lan" and the name "Device.X" fix the offsets that the failure tests expect: the
// value's header is at 34, the inner map at 35 and the content at 40. This holds while the inner
// document is at most 31 bytes, as a longer one needs a longer header and moves everything after
// it.
std::string blob_of(const std::string& content) { return plinket::make_blob(test::subdocument("lan", content), "Device.X"); }

// What plinket makes of a JSON text; "" when it refuses it.
std::string plinket_blob(const std::string& json, const std::string& type = "lan", const std::string& tr181 = "Device.X") {
    // An empty result can only mean a refusal, since a blob is never empty: it has at least the
    // envelope's own bytes.
    try {
        return test::blob_for(json, type, tr181);
    } catch (const plinket::failure&) {
        return "";
    }
}

// ---- MessagePack to JSON -----------------------------------------------------------------------

TEST(ShowJson, WritesEveryMessagePackFormat) {
    struct case_t {
        const char* hex;
        std::string json;
    };
    // Several rows hold a value in a wider form than it needs, such as 5 in d0 05 or an empty
    // array in dc 00 00: the text has to follow from the value, not from the header that carried
    // it. The rows 123456789012345680.0 and 1e+23 lie on either side of the change to an exponent.
    const std::vector<case_t> cases = {
        {"c0", "null"}, {"c2", "false"}, {"c3", "true"},
        // integers of every width, exact
        {"00", "0"}, {"7f", "127"}, {"cc ff", "255"}, {"cd ff ff", "65535"}, {"ce ff ff ff ff", "4294967295"},
        {"cf ff ff ff ff ff ff ff ff", "18446744073709551615"}, {"ff", "-1"}, {"e0", "-32"}, {"d0 80", "-128"},
        {"d1 80 00", "-32768"}, {"d2 80 00 00 00", "-2147483648"}, {"d3 80 00 00 00 00 00 00 00", "-9223372036854775808"},
        {"d0 05", "5"}, {"d3 7f ff ff ff ff ff ff ff", "9223372036854775807"},
        // floats: shortest digits, always a fraction or an exponent, -0.0 kept, the three words
        {"cb 3f f0 00 00 00 00 00 00", "1.0"}, {"cb 80 00 00 00 00 00 00 00", "-0.0"},
        {"cb 3f b9 99 99 99 99 99 9a", "0.1"}, {"cb 00 00 00 00 00 00 00 01", "5e-324"},
        {"cb 7f ef ff ff ff ff ff ff", "1.7976931348623157e+308"}, {"cb 43 30 00 00 00 00 00 00", "4503599627370496.0"},
        {"cb 44 b5 2d 02 c7 e1 4a f6", "1e+23"}, {"cb 43 7b 69 b4 ba 63 0f 35", "123456789012345680.0"},
        {"cb 7f f8 00 00 00 00 00 00", "NaN"}, {"cb 7f f0 00 00 00 00 00 00", "Infinity"},
        {"cb ff f0 00 00 00 00 00 00", "-Infinity"},
        // strings: quote, backslash and control characters escaped, everything else as it is
        {"a0", R"("")"}, {"a3 61 22 5c", R"("a\"\\")"}, {"a7 08 0c 0a 0d 09 01 1f", R"("\b\f\n\r\t\u0001\u001f")"},
        {"a4 2f 7f c3 a9", "\"/\x7f\xc3\xa9\""}, {"a4 f0 9f 98 80", "\"\xf0\x9f\x98\x80\""},
        {"d9 01 61", R"("a")"}, {"da 00 01 61", R"("a")"}, {"db 00 00 00 01 61", R"("a")"},
        // containers of every header, nested, empty
        {"90", "[]"}, {"80", "{}"}, {"dc 00 00", "[]"}, {"dd 00 00 00 01 c0", "[null]"}, {"de 00 01 a1 61 01", R"({"a": 1})"},
        {"df 00 00 00 00", "{}"}, {"91 91 90", "[[[]]]"}, {"82 a1 61 80 a1 62 92 90 80", R"({"a": {}, "b": [[], {}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // Unlike show_blob, this function puts no line break after the value.
        EXPECT_EQ(plinket::msgpack_to_json_line(test::unhex(c.hex)), c.json);
    }
}

TEST(ShowJson, WritesWhatJsonCannotHoldInTheNotation) {
    struct case_t {
        const char* hex;
        std::string json;
    };
    // Timestamp rows worked through: in the eight-byte form the top 30 bits are nanoseconds, so 77
    // 35 94 00 is 2000000000 / 4 = 500000000, half a second. In the twelve-byte form four bytes of
    // nanoseconds come before signed seconds, so 1 with -1 is 23:59:59.000000001 on the last day
    // of 1969. Nanoseconds above 999999999 make no timestamp: 3b 9a ca 00 is 1000000000, so that
    // row stays an ext.
    const std::vector<case_t> cases = {
        // strings that are not UTF-8: the bytes that are no UTF-8 as \xHH, the rest as in JSON
        {"a2 61 ff", R"("a\xff")"}, {"a4 c3 a9 ff 0a", "\"\xc3\xa9\\xff\\n\""}, {"a3 ed a0 80", R"("\xed\xa0\x80")"},
        {"a2 c0 af", R"("\xc0\xaf")"},
        // bin, ext, float 32, NaNs other than plinket's
        {"c4 00", "bin()"}, {"c4 02 00 ff", "bin(00ff)"}, {"c5 00 01 ab", "bin(ab)"}, {"c6 00 00 00 01 ab", "bin(ab)"},
        {"d4 05 aa", "ext(5, aa)"}, {"c7 00 05", "ext(5)"}, {"c7 01 80 01", "ext(-128, 01)"},
        {"d8 07 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", "ext(7, 000102030405060708090a0b0c0d0e0f)"},
        {"ca 3f c0 00 00", "float32(1.5)"}, {"ca 3d cc cc cd", "float32(0.1)"}, {"ca 80 00 00 00", "float32(-0.0)"},
        {"ca 4b 80 00 00", "float32(16777216.0)"}, {"ca ff 80 00 00", "float32(-Infinity)"},
        {"ca 7f c0 00 00", "float32(NaN(0x7fc00000))"},
        {"cb ff f8 00 00 00 00 00 00", "NaN(0xfff8000000000000)"}, {"cb 7f f0 00 00 00 00 00 01", "NaN(0x7ff0000000000001)"},
        // timestamps (ext -1) in their three sizes, and ext -1 that is no timestamp
        {"d6 ff 00 00 00 00", "timestamp(1970-01-01T00:00:00Z)"}, {"d6 ff 6b 22 90 8b", "timestamp(2026-12-16T13:22:19Z)"},
        {"d7 ff 77 35 94 00 00 00 00 00", "timestamp(1970-01-01T00:00:00.5Z)"},
        {"c7 0c ff 00 00 00 01 ff ff ff ff ff ff ff ff", "timestamp(1969-12-31T23:59:59.000000001Z)"},
        {"c7 0c ff 00 00 00 00 00 00 00 3a ff f4 41 80", "timestamp(+10000-01-01T00:00:00Z)"},
        {"c7 0c ff 00 00 00 00 ff ff ff f1 86 8b 83 ff", "timestamp(-0001-12-31T23:59:59Z)"},
        {"c7 0c ff 3b 9a ca 00 00 00 00 00 00 00 00 00", "ext(-1, 3b9aca000000000000000000)"},
        {"d7 ff ff ff ff ff 00 00 00 00", "ext(-1, ffffffff00000000)"}, {"d4 ff 00", "ext(-1, 00)"},
        // keys that are no strings are written as the value they are
        {"81 01 c2", "{1: false}"}, {"81 c0 c0", "{null: null}"}, {"81 91 01 02", "{[1]: 2}"},
        {"81 c4 01 61 01", "{bin(61): 1}"}, {"81 a1 ff 01", R"({"\xff": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(plinket::msgpack_to_json_line(test::unhex(c.hex)), c.json);
    }
}

// ---- The blob's two views ----------------------------------------------------------------------

const std::string example = test::unhex(
    "81 aa 70 61 72 61 6d 65 74 65 72 73 91 83 a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58 a5 76 61 6c 75 65"
    "ae 81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0 a8 64 61 74 61 54 79 70 65 0c");

// In the blob the value is a string whose 14 bytes are themselves MessagePack. The view shows it
// as nested JSON at the depth where the string stood, so the inner lines are indented on from
// "value".
TEST(ShowBlob, DecodesTheValueInPlaceInJqsLayout) {
    EXPECT_EQ(show(example, {plinket::json_layout::indented, false}).text,
              "{\n"
              "  \"parameters\": [\n"
              "    {\n"
              "      \"name\": \"Device.X\",\n"
              "      \"value\": {\n"
              "        \"lan\": {\n"
              "          \"a\": 1,\n"
              "          \"b\": [\n"
              "            true,\n"
              "            null\n"
              "          ]\n"
              "        }\n"
              "      },\n"
              "      \"dataType\": 12\n"
              "    }\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(show(example, {plinket::json_layout::one_line, false}).text,
              R"({"parameters": [{"name": "Device.X", "value": {"lan": {"a": 1, "b": [true, null]}}, "dataType": 12}]})"
              "\n");
}

TEST(ShowBlob, ContentIsTheJsonPlinketRead) {
    // The key "lan" is gone along with the envelope: the content is the value of the subdocument's
    // single entry.
    EXPECT_EQ(show(example, {plinket::json_layout::indented, true}).text,
              "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}\n");
    EXPECT_EQ(show(example, {plinket::json_layout::one_line, true}).text, "{\"a\": 1, \"b\": [true, null]}\n");
    // Scalars and empty containers stand alone; an empty container keeps its brackets together.
    EXPECT_EQ(show_content(plinket_blob("7")), "7\n");
    EXPECT_EQ(show(plinket_blob("[{}, [], {\"x\": []}]"), {plinket::json_layout::indented, true}).text,
              "[\n  {},\n  [],\n  {\n    \"x\": []\n  }\n]\n");
}

TEST(ShowBlob, OnlyTheParametersValueIsDecoded) {
    // A "value" elsewhere stays a string; one that is bin is decoded too, like a string.
    const std::string other = test::unhex("82 a5 76 61 6c 75 65 a1 01 aa 70 61 72 61 6d 65 74 65 72 73 91 81 a4 6e 61 6d 65 a1 01");
    EXPECT_EQ(show(other, {plinket::json_layout::one_line, false}).text,
              "{\"value\": \"\\u0001\", \"parameters\": [{\"name\": \"\\u0001\"}]}\n");
    // The value is a bin of one byte, 07, which decodes to the integer 7 in place of bin(07).
    const std::string bin_value = test::unhex("81 aa 70 61 72 61 6d 65 74 65 72 73 91 81 a5 76 61 6c 75 65 c4 01 07");
    EXPECT_EQ(show(bin_value, {plinket::json_layout::one_line, false}).text, "{\"parameters\": [{\"value\": 7}]}\n");
    // Any MessagePack is shown, not only the envelope.
    EXPECT_EQ(show(test::unhex("93 01 c4 01 61 c0"), {plinket::json_layout::one_line, false}).text, "[1, bin(61), null]\n");
}

TEST(ShowBlob, LargeOutputIsWholeAndAFailureWritesNothing) {
    // A 3 MiB string with escapes and a 1 MiB bin: more than one buffer each.
    std::string text(3 << 20, 'x');
    // A line break at every thousandth byte spreads escapes through the whole string, so that some
    // fall near the places where a buffer fills up.
    for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = '\n';
    std::string bytes(1 << 20, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so the hex output
    // meets each of them.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    // An array of two: a str 32 of 0x00300000 bytes, which is 3 MiB, and a bin 32 of 0x00100000
    // bytes, which is 1 MiB. The lengths are written by hand and must change along with the sizes
    // above.
    std::string content = "\x92\xdb" + test::unhex("00 30 00 00") + text + "\xc6" + test::unhex("00 10 00 00") + bytes;
    const shown s = show(blob_of(content), {plinket::json_layout::one_line, false});
    std::string want_text;
    for (char c : text) want_text += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::string want_hex;
    for (unsigned char c : bytes) want_hex += test::hex(std::string(1, char(c)));
    const std::string want = "{\"parameters\": [{\"name\": \"Device.X\", \"value\": {\"lan\": [\"" + want_text + "\", bin(" + want_hex +
                             ")]}, \"dataType\": 12}]}\n";
    // The first difference is looked for by hand, because EXPECT_EQ would print both texts of
    // several megabytes on a mismatch.
    std::size_t same = 0;
    while (same < want.size() && same < s.text.size() && want[same] == s.text[same]) ++same;
    EXPECT_TRUE(s.text == want) << s.text.size() << " bytes, " << want.size() << " expected, first difference at " << same
                                << ": " << s.text.substr(same, 20);
    // More than one piece means the text was passed on in parts; the failure cases below then show
    // that none is passed on before the whole blob has been found good.
    EXPECT_GT(s.pieces.size(), 1u);
    // The same with the blob cut short at its end: the failure comes after megabytes of text,
    // none of which reaches the sink.
    const std::string cut = blob_of(content).substr(0, blob_of(content).size() - 1);
    // Both failing runs add to this one counter, so it has to be zero after each of them.
    std::size_t handed = 0;
    EXPECT_THROW(plinket::show_blob({reinterpret_cast<const unsigned char*>(cut.data()), cut.size()}, "b", {},
                                    [&](std::string_view piece) { handed += piece.size(); }),
                 plinket::failure);
    EXPECT_EQ(handed, 0u);
    // And with --content, a string that is not UTF-8 after megabytes of text.
    const std::string bad =
        blob_of("\x92\xdb" + test::unhex("00 30 00 00") + text + test::unhex("ab 61 62 63 64 65 66 67 68 c3 a9 ff"));
    // The last string is a fixstr of 11 bytes: eight letters, the valid pair c3 a9, and ff as its
    // very last byte. The whole view would show it, so the refusal comes from asking for the
    // content.
    EXPECT_THROW(plinket::show_blob({reinterpret_cast<const unsigned char*>(bad.data()), bad.size()}, "b",
                                    {plinket::json_layout::one_line, true},
                                    [&](std::string_view piece) { handed += piece.size(); }),
                 plinket::failure);
    EXPECT_EQ(handed, 0u);
}

TEST(ShowBlob, DeepNestingNeedsNoStack) {
    // Two million levels: recursion would overflow the stack long before.
    const std::size_t depth = 2'000'000;
    std::string json = std::string(depth, '[') + std::string(depth, ']');
    const std::string blob = plinket_blob(json);
    // plinket_blob gives "" on a refusal, so a nesting limit in the encoder would stop the test
    // here and not look like a fault in the view.
    ASSERT_FALSE(blob.empty());
    const std::string shown = show_content(blob);
    // EXPECT_TRUE keeps a mismatch from printing texts of four million characters.
    EXPECT_TRUE(shown == json + "\n");
    try {
        // Every byte opens an array of one element and nothing fills the innermost. The last array
        // is at offset 1999999, so the missing element is reported at 2000000, the end of the
        // input.
        plinket::msgpack_to_json_line(std::string(depth, '\x91'));
        ADD_FAILURE() << "an unfinished nest was taken";
    } catch (const plinket::failure& f) {
        EXPECT_STREQ(f.what(), "offset 2000000: expected element 1 of the array of 1 at offset 1999999, found the end of the input");
    }
}

// ---- Failures ----------------------------------------------------------------------------------

const std::string not_envelope = "b.msgpack: cannot show the content: the blob is not plinket's envelope "
                                 "{\"parameters\": [{\"value\": <subdocument>}]}, or its parameter has no value";

// The offset is where the missing or wrong bytes should have been, and the message also gives
// where the enclosing item starts. For the content a3 61 the string is at 40 and its three payload
// bytes should start at 41, but the value ends at 42. Only one is found, although the envelope's
// own bytes go on after that: the reader must not run over into them.
TEST(ShowBlob, MalformedInputFailsWithTheOffsetAndWhatWasExpected) {
    struct case_t {
        std::string blob;
        std::string message;
        // The rows for the empty input and for c1 leave this false although they hold no map:
        // neither starts a value, so both views report the malformed input.
        bool no_map = false;  // starts with a value that is no map: --content refuses it at once
    };
    // In blob_of(...) the inner document starts at offset 35 under the header at 34, the content at 40.
    const std::vector<case_t> cases = {
        {"", "offset 0: expected a MessagePack value, found the end of the input"},
        {"\xc1", "offset 0: expected a MessagePack value, found the byte c1, which starts no MessagePack value"},
        {test::unhex("92 01"), "offset 2: expected element 2 of the array of 2 at offset 0, found the end of the input", true},
        {test::unhex("92 01 c1"), "offset 2: expected element 2 of the array of 2 at offset 0, found the byte c1, which starts no MessagePack value", true},
        {test::unhex("82 a1 61 01 a1 62"),
         "offset 6: expected the value of entry 2 of the map of 2 entries at offset 0, found the end of the input"},
        {test::unhex("81 01"), "offset 2: expected the value of entry 1 of the map of 1 entry at offset 0, found the end of the input"},
        {test::unhex("da 00"), "offset 1: expected 2 length bytes of the str 16 (da) at offset 0, found 1 before the end of the input", true},
        {test::unhex("a5 61 62"), "offset 1: expected 5 payload bytes of the fixstr (a5) at offset 0, found 2 before the end of the input", true},
        {test::unhex("cb 00 00"), "offset 1: expected 8 bytes of the float 64 (cb) at offset 0, found 2 before the end of the input", true},
        {test::unhex("c7 03"), "offset 2: expected 1 type byte of the ext 8 (c7) at offset 0, found 0 before the end of the input", true},
        {test::unhex("dd 00 00 00"), "offset 1: expected 4 bytes of the array 32 (dd) at offset 0, found 3 before the end of the input", true},
        {test::unhex("01 02"), "offset 1: expected the end of the input after the value, found 1 more byte", true},
        {example + "\xc0\xc0", "offset 59: expected the end of the input after the value, found 2 more bytes"},
        // inside the parameter's value, the value's own end is the limit
        {plinket::make_blob("", "Device.X"),
         "offset 35: expected the MessagePack document that the byte string at offset 34 holds, found the end of the "
         "byte string at offset 34 (it ends at offset 35)"},
        {blob_of(""), "offset 40: expected the value of entry 1 of the map of 1 entry at offset 35, found the end of the "
                      "byte string at offset 34 (it ends at offset 40)"},
        {blob_of("\xa3\x61"), "offset 41: expected 3 payload bytes of the fixstr (a3) at offset 40, found 1 before the end of the "
                              "byte string at offset 34 (it ends at offset 42)"},
        {blob_of("\x01\x02"), "offset 41: expected the end of the byte string at offset 34 after the document it holds, found 1 more byte"},
        {example.substr(0, 40), "offset 35: expected 14 payload bytes of the fixstr (ae) at offset 34, found 5 before the end of the input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test::hex(c.blob));
        EXPECT_EQ(show_failure(c.blob, false), "b.msgpack: " + c.message);
        // When the first byte opens a map, the content view has to read on and meets the same
        // error, in the same words, as the whole view.
        EXPECT_EQ(show_failure(c.blob, true), c.no_map ? not_envelope : "b.msgpack: " + c.message);
    }
}

// The list includes 80, a map, but one without entries and so without room for "parameters".
// Several blobs are also cut short or followed by stray bytes; had the reader gone on, it would
// have reported an offset and not the wrong shape.
TEST(ShowBlob, ContentRefusesWhatCannotBeTheEnvelopeAtItsFirstByte) {
    // Whatever follows the first byte, well formed or not, is not read.
    const std::vector<std::string> blobs = {
        test::unhex("91"), test::unhex("91 c1"), std::string(1'000'000, '\x91'), test::unhex("80 01"), test::unhex("c0 c0"),
        test::unhex("a1"), test::unhex("dc ff"), test::unhex("cf"),
    };
    for (const auto& blob : blobs) {
        // Four bytes are enough to tell the rows apart, and one of the blobs is a million bytes
        // long.
        SCOPED_TRACE(test::hex(blob.substr(0, 4)));
        EXPECT_EQ(show_failure(blob, true), not_envelope);
    }
    // A map may still be the envelope, and what starts no value at all is malformed.
    EXPECT_EQ(show_failure(test::unhex("de 00 01 a1"), true),
              "b.msgpack: offset 4: expected 1 payload bytes of the fixstr (a1) at offset 3, found 0 before the end of the input");
    // The byte c1 starts no value, so this is reported as malformed input and not as a blob of the
    // wrong shape.
    EXPECT_EQ(show_failure(test::unhex("c1 01"), true),
              "b.msgpack: offset 0: expected a MessagePack value, found the byte c1, which starts no MessagePack value");
}

TEST(ShowBlob, ContentRefusesWhatPlinketCannotHaveMade) {
    struct case_t {
        std::string blob;
        std::string message;
    };
    // Offset 40 is where the content starts, so this prefix suits only the rows whose content is
    // itself the refused value.
    const std::string refused = "b.msgpack: offset 40: cannot show the content as JSON: it holds ";
    // For nested items the offset is that of the item: in 92 c0 91 c4 00 the arrays are at 40 and
    // 42 and the null at 41, which puts the bin at 43. One literal below is split before the
    // letters a and b because a hex escape takes in every hex digit that follows it.
    const std::vector<case_t> cases = {
        {blob_of(test::unhex("c4 01 00")), refused + "a bin of 1 byte, which JSON cannot hold and plinket never writes"},
        {blob_of(test::unhex("d4 05 00")), refused + "an ext of type 5, which JSON cannot hold and plinket never writes"},
        {blob_of(test::unhex("d6 ff 00 00 00 00")), refused + "a timestamp (ext -1), which JSON cannot hold and plinket never writes"},
        {blob_of(test::unhex("ca 3f c0 00 00")), refused + "a float 32, which JSON cannot hold and plinket never writes"},
        {blob_of(test::unhex("cb ff f8 00 00 00 00 00 00")),
         refused + "a NaN other than the one plinket writes, which JSON cannot hold and plinket never writes"},
        {blob_of(test::unhex("a1 ff")), refused + "a string that is not valid UTF-8, which JSON cannot hold and plinket never writes"},
        {blob_of(test::unhex("ab 61 62 63 64 65 66 67 68 c3 a9 ff")),
         refused + "a string that is not valid UTF-8, which JSON cannot hold and plinket never writes"},
        {blob_of(test::unhex("81 01 c2")),
         "b.msgpack: offset 41: cannot show the content as JSON: it holds a key that is the integer 1, and JSON keys are strings"},
        {blob_of(test::unhex("92 c0 91 c4 00")),
         "b.msgpack: offset 43: cannot show the content as JSON: it holds a bin of 0 bytes, which JSON cannot hold and plinket never writes"},
        // not plinket's shape
        {test::unhex("91 01"), "b.msgpack: cannot show the content: the blob is not plinket's envelope "
                               "{\"parameters\": [{\"value\": <subdocument>}]}, or its parameter has no value"},
        {plinket::make_blob("\x07", "Device.X"),
         "b.msgpack: offset 35: cannot show the content as JSON: the subdocument is the integer 7, not a map of one entry"},
        {plinket::make_blob("\x82\xa1" "a\x01\xa1" "b\x02", "Device.X"),
         "b.msgpack: offset 35: cannot show the content as JSON: the subdocument is a map of 2 entries, not a map of one entry"},
        {plinket::make_blob("\x81\x01\x02", "Device.X"),
         "b.msgpack: offset 36: cannot show the content as JSON: the subdocument's key is the integer 1, not a text string"},
        {test::unhex("81 aa 70 61 72 61 6d 65 74 65 72 73 92 81 a5 76 61 6c 75 65 a3 81 a0 01 81 a5 76 61 6c 75 65 a3 81 a0 02"),
         "b.msgpack: cannot show the content: the blob holds 2 parameter values; plinket's holds one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test::hex(c.blob));
        EXPECT_EQ(show_failure(c.blob, true), c.message);
        // Each of these blobs is well-formed MessagePack, so the view of the whole blob has to
        // take it. Only the content view asks for plinket's shape and for values that JSON can
        // hold.
        EXPECT_EQ(show_failure(c.blob, false), "") << "the whole blob is shown";
    }
}

// ---- The round trip: content back into plinket gives the same blob -----------------------------

void expect_round_trip(const std::string& json, const std::string& type = "lan", const std::string& tr181 = "Device.X") {
    // The first blob is the reference. Its content is shown in each layout, encoded again under
    // the same type and name, and has to give the same bytes, so neither layout may lose anything
    // that the encoder tells apart.
    const std::string blob = plinket_blob(json, type, tr181);
    // A refused text passes without any check, so a caller that needs its text accepted has to
    // assert that first, as the test of the edge cases does.
    if (blob.empty()) return;  // plinket refuses it
    for (auto layout : {plinket::json_layout::indented, plinket::json_layout::one_line}) {
        const std::string content = show_content(blob, layout);
        EXPECT_EQ(test::hex(plinket_blob(content, type, tr181)), test::hex(blob)) << "content shown:\n" << content;
    }
}

TEST(ShowRoundTrip, EveryAcceptedCorpusTextGivesTheSameBlob) {
    // Both outcomes are counted because expect_round_trip passes silently on a refusal. Without
    // the lower bounds at the end, an encoder that refused everything would pass this test.
    std::size_t accepted = 0, refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(SOURCE_DIR) / "fuzz/corpus/json")) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string json = test::read_file(entry.path());
        (plinket_blob(json).empty() ? refused : accepted) += 1;
        expect_round_trip(json);
        // A type of 40 bytes needs a str 8 header and a name of 300 bytes a str 16 one, so the
        // content is found again behind longer headers and at other offsets.
        expect_round_trip(json, std::string(40, 't'), std::string(300, 'n'));
    }
    EXPECT_GE(accepted, 15u);
    EXPECT_GE(refused, 5u);  // the corpus holds texts plinket refuses, which are skipped
}

TEST(ShowRoundTrip, NumbersAndStringsAtTheirEdges) {
    // The integers stand in pairs around each change of width, such as 127 and 128 or -32 and -33.
    // Among the floats, 1e400 and 1e-400 lie outside the range of binary64, and 9007199254740993.0
    // is 2^53 + 1, which binary64 can't hold exactly. The last text repeats the key "a"; the test
    // asks only that the blob stays the same, not how repeated keys are treated.
    const std::vector<std::string> texts = {
        "[0, -0, 1, -1, 127, 128, -32, -33, 255, 256, 65535, 65536, 4294967295, 4294967296, 18446744073709551615, "
        "-128, -129, -32768, -32769, -2147483648, -2147483649, -9223372036854775808]",
        "[0.0, -0.0, 1.0, 1e0, 0.1, 1e400, -1e400, 1e-400, -1e-400, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, "
        "NaN, Infinity, -Infinity, 1e21, 1e22, 1e23, 123456789012345678901234567890.0, 9007199254740993.0]",
        R"(["", "\"\\\/\b\f\n\r\t", "\u0000\u001f\u007f\u0080", "\ud83d\ude00", "é€😀", "\u2028\u2029"])",
        R"({"a": 1, "b": 2, "a": 3, "": {"": []}})",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        // Without this, a text that plinket began to refuse would drop out of the test unnoticed.
        ASSERT_FALSE(plinket_blob(t).empty());
        expect_round_trip(t);
    }
}

// This blob is built directly with the put_ functions and not from JSON, so the shown text is
// checked against bytes that the JSON encoder had no part in.
TEST(ShowRoundTrip, RandomFloatsAndIntegers) {
    // Every binary64 but the NaNs plinket can't write, as a float, and integers of every size.
    std::mt19937_64 rng(11);
    // The count is 0x4e20 and has to match the loop: two values in each of 10000 rounds.
    std::string content = "\xdc\x4e\x20";  // an array of 20000
    // The longest number is a marker and eight bytes.
    unsigned char buf[9];
    for (int i = 0; i < 10000; ++i) {
        // The random shift spreads the values over all magnitudes; unshifted 64-bit numbers would
        // nearly all be very large.
        std::uint64_t bits = rng() >> (rng() % 64);
        // Any shift of one or more clears the top bit, so the sign is set here for every other
        // float. Otherwise negative ones would be rare.
        if (i % 2) bits |= 0x8000000000000000ull;
        // Other NaNs are shown in the NaN(0x...) notation and refused in the content view, so each
        // is replaced by the one that plinket writes.
        if (std::isnan(std::bit_cast<double>(bits))) bits = 0x7ff8000000000000ull;
        // put_float fills buf while the arguments are being evaluated and append reads it only
        // afterwards, so the pointer given first sees the new bytes.
        content.append(reinterpret_cast<const char*>(buf), std::size_t(plinket::put_float(buf, std::bit_cast<double>(bits)) - buf));
        const std::uint64_t v = rng() >> (rng() % 64);
        // Halving v first keeps the result in range: v >> 1 is at most 2^63 - 1, so the expression
        // runs from -1 down to -9223372036854775808 without overflow.
        unsigned char* e = i % 2 ? plinket::put_uint(buf, v) : plinket::put_negative(buf, -std::int64_t(v >> 1) - 1);
        content.append(reinterpret_cast<const char*>(buf), std::size_t(e - buf));
    }
    const std::string blob = blob_of(content);
    EXPECT_EQ(test::hex(plinket_blob(show_content(blob))), test::hex(blob));
}

// ---- The program ---------------------------------------------------------------------------------

struct show_program : ::testing::Test {
    test::scratch_dir dir;
    // Commands run in the scratch directory, so tests pass bare file names, and those names come
    // back unchanged in the error messages.
    test::run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {SHOW_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, dir.path, 60s);
    }
    // For cases that need a redirection or a pipe. Without pipefail the status is that of the last
    // command, which is plinket-show wherever a test pipes into it.
    test::run_result shell(const std::string& command) { return test::run({"/bin/bash", "-c", command}, dir.path, 60s); }
};

const std::string example_line =
    R"({"parameters": [{"name": "Device.X", "value": {"lan": {"a": 1, "b": [true, null]}}, "dataType": 12}]})" "\n";

TEST_F(show_program, ReadsAFileOrStandardInput) {
    test::write_file(dir / "lan.msgpack", example);
    const std::string show = SHOW_BIN;
    struct case_t {
        test::run_result r;
        std::string out;
    };
    // The programs run while this list is being built, one row after the other, so the input file
    // has to be written before it. The rows cover options before and after the file name, "--",
    // and standard input both by default and as "-", from a file as well as from a pipe.
    const std::vector<case_t> cases = {
        {run({"-c", "lan.msgpack"}), example_line},
        {run({"lan.msgpack", "-c"}), example_line},
        {run({"--content", "lan.msgpack"}), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}\n"},
        {run({"-c", "--content", "--", "lan.msgpack"}), "{\"a\": 1, \"b\": [true, null]}\n"},
        {shell("exec '" + show + "' -c < lan.msgpack"), example_line},
        {shell("exec '" + show + "' -c - < lan.msgpack"), example_line},
        {shell("cat lan.msgpack | '" + show + "' -c"), example_line},
        {shell("cat lan.msgpack | '" + show + "' --content -c -"), "{\"a\": 1, \"b\": [true, null]}\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].r.status, 0) << cases[i].r.err;
        EXPECT_EQ(cases[i].r.out, cases[i].out);
        EXPECT_EQ(cases[i].r.err, "");
    }
    const auto whole = run({"lan.msgpack"});
    EXPECT_EQ(whole.status, 0);
    // These 34 characters reach into the third level and show that the indented layout is the
    // default when -c is absent.
    EXPECT_EQ(whole.out.substr(0, 34), "{\n  \"parameters\": [\n    {\n      \"n");
}

TEST_F(show_program, FailsWithOneLineAndNoOutput) {
    // The cut leaves five of the value's 14 bytes, since its payload starts at offset 35.
    test::write_file(dir / "short.msgpack", example.substr(0, 40));
    test::write_file(dir / "bin.msgpack", blob_of(test::unhex("c4 01 00")));
    const std::string show = SHOW_BIN;
    struct case_t {
        test::run_result r;
        std::string err;
    };
    // The same short blob comes once as a file and once through a pipe: only the name in the
    // message differs. The two rows with bad arguments get the usage line after the reason, while
    // the others are a single line.
    const std::vector<case_t> cases = {
        {run({"short.msgpack"}), "plinket-show: short.msgpack: offset 35: expected 14 payload bytes of the fixstr (ae) at offset 34, "
                                 "found 5 before the end of the input\n"},
        {shell("cat short.msgpack | '" + show + "'"),
         "plinket-show: standard input: offset 35: expected 14 payload bytes of the fixstr (ae) at offset 34, found 5 before "
         "the end of the input\n"},
        {run({"--content", "bin.msgpack"}), "plinket-show: bin.msgpack: offset 40: cannot show the content as JSON: it holds a "
                                            "bin of 1 byte, which JSON cannot hold and plinket never writes\n"},
        {run({"missing.msgpack"}), "plinket-show: cannot open missing.msgpack: No such file or directory\n"},
        {run({"."}), "plinket-show: cannot read .: it is a directory\n"},
        {run({"-x"}), "plinket-show: unknown option '-x'\nUsage: plinket-show [-c] [--content] [FILE]\n"},
        {run({"a", "b"}), "plinket-show: one FILE at most, got 'a' and 'b'\nUsage: plinket-show [-c] [--content] [FILE]\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].r.status, 1);
        EXPECT_EQ(cases[i].r.out, "");
        EXPECT_EQ(cases[i].r.err, cases[i].err);
    }
    // The file that --content refused above is shown whole without trouble, so its failure
    // belonged to the view and not to the file.
    EXPECT_EQ(run({"bin.msgpack", "-c"}).out, R"({"parameters": [{"name": "Device.X", "value": {"lan": bin(00)}, "dataType": 12}]})" "\n");
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "Usage: plinket-show [-c] [--content] [FILE]\n");
}

TEST_F(show_program, OutputThatCannotBeWrittenFailsWithTheReason) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // A small text fails at its one write; a large one (800 MB) after its first megabyte.
    test::write_file(dir / "lan.msgpack", example);
    test::write_file(dir / "deep.msgpack", plinket_blob(std::string(20'000, '[') + std::string(20'000, ']')));
    const std::string show = SHOW_BIN;
    // With exec the shell is replaced by the program, so the status and the error text are the
    // program's own.
    const auto to_full = [&](const std::string& blob) { return shell("exec '" + show + "' " + blob + " > /dev/full"); };
    // A pipe whose read end is closed before the program starts, SIGPIPE ignored: its first write
    // fails, however small, whenever it comes.
    const auto to_closed_pipe = [&](const std::string& blob) {
        int p[2];
        // O_CLOEXEC keeps stray copies of both ends from staying open in the started program. A
        // surviving read end would leave the pipe with a reader, and the write would not fail.
        if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        close(p[0]);
        const auto closed_run = test::start({show, blob}, dir.path, p[1], dir / "stderr.txt", {SIGPIPE});
        // The parent's copy of the write end is of no more use once the program has been started.
        close(p[1]);
        const int status = closed_run.wait(60s);
        // A run ended by a signal gives -1, so a program killed by SIGPIPE can't pass for one that
        // reported the error and exited with 1.
        return test::run_result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", test::read_file(closed_run.err_file)};
    };
    for (const std::string blob : {"lan.msgpack", "deep.msgpack"}) {
        SCOPED_TRACE(blob);
        const auto full = to_full(blob);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "plinket-show: cannot write to standard output: No space left on device\n");
        const auto closed = to_closed_pipe(blob);
        EXPECT_EQ(closed.status, 1);
        EXPECT_EQ(closed.err, "plinket-show: cannot write to standard output: Broken pipe\n");
    }
}

TEST_F(show_program, ShowsWhatTheDocumentServerServes) {
    test::docserver server({"--store", (dir / "store").string(), "--show"}, dir.path);
    // The blob is sent as it is, as the body of the request. Without a 200 the rest would have
    // nothing to look at, hence the ASSERT.
    ASSERT_EQ(test::call(server.port, "POST", "/api/v1/device/M/document/lan", example).status, 200u);
    EXPECT_EQ(server.wait_for("{\"lan\"", 5s), R"({"lan": {"a": 1, "b": [true, null]}})");
    // The status checked below is that of plinket-show, not of curl. If curl delivers nothing,
    // plinket-show gets an empty input and refuses it, so the test still fails.
    const auto r = shell("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(server.port) +
                         "/api/v1/device/M/document/lan | '" + SHOW_BIN + "' -c");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, example_line);
}

TEST_F(show_program, ContentFedBackToPlinketGivesTheSameBlob) {
    if (test::port_9007_taken()) GTEST_SKIP() << "something listens on port 9007: plinket would deliver instead of failing";
    // With no server, plinket fails after writing the work file, which stays.
    test::write_file(dir / "in.json", R"({"x": [1.5, -0.0, 1e400, NaN, "é\u0001", 18446744073709551615, {}], "y": null})");
    auto first = test::run_plinket({"in.json", "lan", "Device.X", "aabbccddeeff"}, dir.path);
    ASSERT_EQ(first.status, 1) << first.err;
    // The second run uses the same type and so writes lan.msgpack again. Moving the first result
    // away keeps both for the comparison, and also keeps the first from being taken for the
    // second.
    std::filesystem::rename(dir / "lan.msgpack", dir / "first.msgpack");
    const auto shown = run({"--content", "first.msgpack"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    test::write_file(dir / "shown.json", shown.out);
    auto second = test::run_plinket({"shown.json", "lan", "Device.X", "aabbccddeeff"}, dir.path);
    ASSERT_EQ(second.status, 1) << second.err;
    EXPECT_EQ(test::hex(test::read_file(dir / "lan.msgpack")), test::hex(test::read_file(dir / "first.msgpack")));
}

// ---- Memory: the text streamed, refusals early, running out named -----------------------------

#ifdef PLINKET_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers' shadow memory makes address-space limits and RSS meaningless"
#else
// Expands to a harmless statement so that the call reads the same in both builds. In the sanitized
// one GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test's
// own body, before any work.
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

constexpr std::size_t mib = std::size_t(1) << 20;

// Runs plinket-show with `args` in `dir`, its standard output to `out`, its address space limited
// to `limit` bytes (0: no limit).
test::measured_run run_show_limited(const std::filesystem::path& dir, std::vector<std::string> args, const std::string& out,
                                    std::size_t limit = 0) {
    args.insert(args.begin(), SHOW_BIN);
    // Joining a path with an absolute one gives the absolute one, so "/dev/null" is used as it
    // stands while "out.json" lands in `dir`.
    return test::measure(args, dir, {.address_space = limit, .out = dir / out});
}

// `count` bytes `c` and then `tail`, written a mebibyte at a time.
void write_repeated(const std::filesystem::path& path, char c, std::size_t count, const std::string& tail) {
    // Writing in pieces keeps this process small even for files of tens of megabytes.
    const std::string piece(mib, c);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // An ASSERT in a helper returns from the helper only: the calling test is marked as failed but
    // carries on.
    ASSERT_NE(f, nullptr);
    for (std::size_t left = count; left > 0;) {
        // The last piece is usually shorter: 10,000,000 bytes are nine full pieces and one of
        // 562,816.
        const std::size_t n = std::min(left, piece.size());
        ASSERT_EQ(std::fwrite(piece.data(), 1, n, f), n);
        left -= n;
    }
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    // The close is checked because bytes still buffered are written then, and that can fail as
    // well.
    ASSERT_EQ(std::fclose(f), 0);
}

// The bytes of `depth` nested arrays shown as content, indented: "[", then a line a level.
std::size_t indented_nest_size(std::size_t depth) {
    std::size_t n = 1 + 2 + 1;  // the outer "[", the innermost "[]", the line break at the end
    // Each level adds a line break, two spaces per level and its bracket. The innermost adds no
    // bracket, since its pair is already in the starting sum.
    for (std::size_t d = 1; d < depth; ++d) n += 1 + 2 * d + (d + 1 < depth ? 1 : 0);  // opening lines
    for (std::size_t d = 0; d + 1 < depth; ++d) n += 1 + 2 * d + 1;                    // closing lines
    return n;
}

TEST(ShowMemory, TheTextIsStreamedWhateverItsSize) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    for (std::size_t depth : {20'000, 100'000})
        test::write_file(dir / ("nest" + std::to_string(depth) + ".msgpack"),
                         plinket_blob(std::string(depth, '[') + std::string(depth, ']')));
    struct case_t {
        std::vector<std::string> args;
        std::string out;
    };
    // 100,000 levels on one line, and 20,000 levels indented: 800 MB of text.
    const std::vector<case_t> cases = {
        {{"-c", "nest100000.msgpack"}, "/dev/null"},
        {{"nest20000.msgpack"}, "/dev/null"},
        {{"--content", "nest20000.msgpack"}, "out.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " > " + c.out);
        const test::measured_run r = run_show_limited(dir.path, c.args, c.out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::size_t blob = std::filesystem::file_size(dir / c.args.back());
        // The allowance is the blob itself plus a fixed 16 MiB. The blobs are far below a
        // mebibyte, so a program that held even a small part of the 800 MB of text would go over
        // it.
        EXPECT_LE(r.peak_rss, blob + 16 * mib) << "peak RSS " << r.peak_rss / mib << " MiB";
    }
    // Only the last case writes out.json. Its exact size shows that nothing was lost or doubled
    // over the whole text, without reading it all back.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.json"), indented_nest_size(20'000));
    std::string head(24, '\0');
    std::FILE* f = std::fopen((dir / "out.json").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    std::fclose(f);
    // The 24 bytes are four opening lines of 2, 4, 6 and 8 bytes and then the first four spaces of
    // the fifth.
    EXPECT_EQ(head, "[\n  [\n    [\n      [\n    ");
}

TEST(ShowMemory, ContentRefusesNestedArraysAtTheFirstByte) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    // The closing 90 makes the nest well formed, so the refusal can only come from its shape.
    write_repeated(dir / "arrays.msgpack", '\x91', 10'000'000, "\x90");
    const test::measured_run r = run_show_limited(dir.path, {"--content", "arrays.msgpack"}, "out.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plinket-show: arrays.msgpack: cannot show the content: the blob is not plinket's envelope "
                     "{\"parameters\": [{\"value\": <subdocument>}]}, or its parameter has no value\n");
    // Following ten million open arrays at 16 bytes each would take 160 MB, so a reader that went
    // through the nest before refusing it would be far over this bound.
    EXPECT_LE(r.peak_rss, 16 * mib) << "peak RSS " << r.peak_rss / mib << " MiB: more than the first byte was read";
    EXPECT_EQ(std::filesystem::file_size(dir / "out.json"), 0u);
}

TEST(ShowMemory, RunningOutSaysSoWithTheFileAndOffset) {
    SKIP_UNDER_SANITIZERS();
    test::scratch_dir dir;
    // 30 million open arrays take 16 bytes each to follow: far more than the limit leaves.
    write_repeated(dir / "deep.msgpack", '\x91', 30'000'000, "\xc0");
    // The arrays would need 480 MB to follow, against an address space of 256 MiB that also has to
    // hold the program itself.
    const test::measured_run r = run_show_limited(dir.path, {"-c", "deep.msgpack"}, "out.json", 256 * mib);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 tests for a prefix. The offset itself is left open, since it depends
    // on how memory is handed out before it runs out.
    EXPECT_EQ(r.err.rfind("plinket-show: deep.msgpack: offset ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": out of memory while reading the MessagePack value, "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // Running out of memory follows the same rule as malformed input: no part of the text gets
    // written.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.json"), 0u);
}

}  // namespace
