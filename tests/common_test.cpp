// The helpers in common/ that several parts share: percent-encoding, JSON escapes, UTF-8
// checking and duration texts.
#include "common/duration_text.h"
#include "common/json_escape.h"
#include "common/percent_encode.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

TEST(PercentEncodeInto, WritesEveryByteNotKeptAsUpperCaseHex) {
    std::string out = "kept:";
    // The explicit length of 9 keeps the zero byte and what follows it in the view; built from the
    // literal alone, the view would end at the zero. The text already in `out` must survive, since
    // the encoder appends.
    plinket::percent_encode_into(out, std::string_view("a Z/9%\0\x7f\xff", 9), plinket::is_ascii_alnum);
    EXPECT_EQ(out, "kept:a%20Z%2F9%25%00%7F%FF");

    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    std::string none_kept;
    // A predicate that keeps nothing turns each byte into three characters, so byte c stands at 3
    // * c: 0x2F, or 47, is looked up at 141 and must read "%2F".
    plinket::percent_encode_into(none_kept, all, [](unsigned char) { return false; });
    ASSERT_EQ(none_kept.size(), 3 * 256u);
    for (int c = 0; c < 256; ++c) {
        const char hex[] = "0123456789ABCDEF";
        EXPECT_EQ(none_kept.substr(3 * std::size_t(c), 3), std::string({'%', hex[c >> 4], hex[c & 15]})) << c;
    }
}

TEST(PercentEncodeInto, AsciiAlnumIsLettersAndDigitsOnly) {
    // Going through the byte values in rising order makes the kept ones come out in ASCII order,
    // so one comparison shows both a missing character and one too many, including any from 0x80
    // up.
    std::string kept;
    for (int c = 0; c < 256; ++c)
        if (plinket::is_ascii_alnum(static_cast<unsigned char>(c))) kept += static_cast<char>(c);
    EXPECT_EQ(kept, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

// Every byte that needs an escape, as the text written for it and back.
TEST(JsonEscape, ShortFormsWhereJsonHasThemElseFourHexDigits) {
    const struct {
        unsigned char byte;
        std::string_view text;
    } cases[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"},     {'\f', "\\f"},     {'\n', "\\n"},
                 {'\r', "\\r"}, {'\t', "\\t"},  {0x00, "\\u0000"}, {0x01, "\\u0001"}, {0x0b, "\\u000b"},
                 {0x1a, "\\u001a"}, {0x1f, "\\u001f"}};
    for (const auto& c : cases) {
        char buf[8] = {};
        // The returned pointer is the end of what was written, and the length is taken from it
        // rather than from a terminator.
        const char* end = plinket::put_json_escape(buf, c.byte);
        EXPECT_EQ(std::string_view(buf, std::size_t(end - buf)), c.text) << int(c.byte);
        if (c.text.size() == 2) {
            EXPECT_EQ(plinket::json_unescape(static_cast<unsigned char>(c.text[1])), c.byte);
        }
    }
    // The other control characters: \u00 and two lower-case hex digits.
    for (unsigned char c : std::string_view("\x02\x03\x04\x05\x06\x07\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1b\x1c\x1d\x1e")) {
        char buf[8];
        const char* end = plinket::put_json_escape(buf, c);
        const char hex[] = "0123456789abcdef";
        EXPECT_EQ(std::string_view(buf, std::size_t(end - buf)), std::string("\\u00") + hex[c >> 4] + hex[c & 15]) << int(c);
    }
}

// Each byte at each of the eight places of a word of 'a's, and the table, against the rule.
TEST(JsonEscape, FindsTheBytesThatNeedOneEightAtATime) {
    for (int c = 0; c < 256; ++c) {
        // c is an int here, so bytes from 0x80 up compare as large values and not as negative ones
        // below 0x20.
        const bool needs = c < 0x20 || c == '"' || c == '\\';
        EXPECT_EQ(plinket::needs_json_escape[std::size_t(c)], needs) << c;
        for (int at = 0; at < 8; ++at) {
            // The seven other bytes need no escape, so the answer for the word must equal the
            // answer for this one byte. Trying each place shows a test that overlooks a byte or
            // lets one affect its neighbour.
            unsigned char bytes[8];
            std::memset(bytes, 'a', 8);
            bytes[at] = static_cast<unsigned char>(c);
            std::uint64_t w;
            std::memcpy(&w, bytes, 8);
            EXPECT_EQ(plinket::needs_json_escape8(w), needs) << c << " at " << at;
        }
    }
}

TEST(JsonEscape, UnescapesOnlyTheOneLetterEscapes) {
    EXPECT_EQ(plinket::json_unescape('/'), '/');
    // 'u' is refused along with the letters JSON doesn't define, because its meaning depends on
    // the four hex digits after it.
    for (unsigned char letter : std::string_view("uxav0U'"))
        EXPECT_EQ(plinket::json_unescape(letter), -1) << letter;
}

TEST(Utf8, FindsTheFirstByteThatIsNotWellFormed) {
    const std::string ascii16(16, 'a');
    // The expected offset is where the bad sequence starts, not where it turns out to be bad: 16
    // ASCII bytes, a two-byte character and "abc" put the cut-off lead byte at 16 + 2 + 3 = 21.
    const struct {
        std::string text;
        std::size_t error_at;  // npos: all well-formed
    } cases[] = {
        {"", std::string_view::npos},
        {ascii16, std::string_view::npos},
        {ascii16 + "\xc3\xa9" + ascii16 + "\xe2\x82\xac", std::string_view::npos},
        {"\xf0\x9f\x98\x80" + ascii16, std::string_view::npos},
        {"abcdefgh\x80", 8},                         // a stray continuation byte after eight ASCII
        {"abcdefghi\xff", 9},
        {ascii16 + "\xc3\xa9" + "abc\xc3", 21},      // cut short by the end
        {"\xc0\x80", 0},                             // overlong
        {"abcdefg\xed\xa0\x80", 7},                  // an encoded surrogate
        {"abc\xf4\x90\x80\x80", 3},                  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plinket::utf8_error_offset(c.text), c.error_at) << c.text;
        const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
        EXPECT_EQ(plinket::is_utf8(p, c.text.size()), c.error_at == std::string_view::npos) << c.text;
    }
}

TEST(Utf8, AsciiPrefixStopsAtTheFirstHighByte) {
    // The lengths lie on and beside multiples of eight: 7, 8 and 9 surround one word, 16 is two
    // words, and 23 is two words with the longest possible tail of seven.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
        const std::string ascii(n, 'x');
        const auto* p = reinterpret_cast<const unsigned char*>(ascii.data());
        EXPECT_EQ(plinket::ascii_prefix_length(p, n), n) << n;
        for (std::size_t at = 0; at < n; ++at) {
            std::string s = ascii;
            s[at] = '\x80';
            EXPECT_EQ(plinket::ascii_prefix_length(reinterpret_cast<const unsigned char*>(s.data()), n), at) << n << " " << at;
        }
    }
}

TEST(DurationText, WholeSecondsInSecondsElseMilliseconds) {
    // Zero counts as whole seconds, while 1500 leaves a remainder and so stays in milliseconds
    // instead of becoming a fraction.
    const struct {
        long long ms;
        std::string_view text;
    } cases[] = {{0, "0 s"}, {1000, "1 s"}, {10000, "10 s"}, {300, "300 ms"}, {1500, "1500 ms"}, {86'400'000, "86400 s"}};
    for (const auto& c : cases) EXPECT_EQ(plinket::duration_text(c.ms), c.text) << c.ms;
}

}  // namespace
