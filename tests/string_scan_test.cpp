// The reader's two string scans, the SSE2 one and the portable one: for every kind of byte that
// ends a plain run, at every place in a long string, both give the same bytes or the same message,
// and both stop at the end of a text that ends where readable memory does.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "blob/json_to_msgpack.h"
#include "blob/string_scan.h"
#include "support.h"

namespace plinket {
// For GoogleTest's messages.
void PrintTo(string_scan kind, std::ostream* os) { *os << (kind == string_scan::simd ? "simd" : "portable"); }
}  // namespace plinket

namespace {

using plinket::string_scan;

constexpr string_scan both_scans[] = {string_scan::simd, string_scan::portable};

const char* scan_name(string_scan kind) { return kind == string_scan::simd ? "simd" : "portable"; }

// The encoded bytes as hex, or "refused: " and the message.
std::string outcome(string_scan kind, std::string_view json) {
    plinket::use_string_scan(kind);
    std::string got;
    try {
        got = test::hex(plinket::json_to_msgpack(json, "in.json"));
    } catch (const plinket::failure& f) {
        got = std::string("refused: ") + f.what();
    }
    plinket::use_string_scan(string_scan::simd);
    return got;
}

// The bin-aware str token for `s` (the tests' strings are shorter than 256 bytes).
std::string str_token(std::string_view s) {
    std::string t = s.size() <= 31 ? std::string(1, char(0xa0 + s.size())) : std::string{char(0xd9), char(s.size())};
    return t.append(s);
}

// A byte that ends a plain run, as it stands in the text, and what the string then gives: its
// decoded bytes, or the message after "in.json:1:<column of the byte>: ".
struct special {
    const char* name;
    std::string text;
    std::string decoded;
    const char* message = nullptr;
};

const std::vector<special>& specials() {
    static const std::vector<special> all = {
        {"quote escape", R"(\")", "\""},
        {"backslash escape", R"(\\)", "\\"},
        {"slash escape", R"(\/)", "/"},
        {"newline escape", R"(\n)", "\n"},
        {"u escape", R"(\u00e9)", "\xc3\xa9"},
        {"surrogate pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {"two-byte UTF-8", "\xc3\xa9", "\xc3\xa9"},
        {"three-byte UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"DEL", "\x7f", "\x7f"},
        {"space", " ", " "},
        {"control character", "\x01", "", "unescaped control character 0x01 in a string"},
        {"tab", "\t", "", "unescaped control character 0x09 in a string"},
        {"last control character", "\x1f", "", "unescaped control character 0x1F in a string"},
        {"NUL", std::string(1, '\0'), "", "unescaped control character 0x00 in a string"},
        {"invalid escape", R"(\x)", "", "invalid escape in a string: a backslash followed by 'x'"},
        {"short u escape", R"(\u12G4)", "", "invalid \\u escape: expected four hexadecimal digits"},
        {"stray continuation byte", "\x80", "", "invalid UTF-8 byte 0x80 in a string"},
        {"overlong form", "\xc0\x80", "", "invalid UTF-8 byte 0xC0 in a string"},
        {"encoded surrogate", "\xed\xa0\x80", "", "invalid UTF-8 byte 0xED in a string"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "", "invalid UTF-8 byte 0xF4 in a string"},
        {"cut short", "\xe2\x82", "", "invalid UTF-8 byte 0xE2 in a string"},
        {"byte 0xFF", "\xff", "", "invalid UTF-8 byte 0xFF in a string"},
        {"unpaired surrogate", R"(\ud800)", "", "cannot encode a string with the unpaired surrogate \\uD800"},
    };
    return all;
}

constexpr std::size_t last_offset = 40;

class StringScans : public testing::TestWithParam<string_scan> {};

// The special byte at offset 0..40 of a 41-byte plain string, as a lone value and as a member name.
TEST_P(StringScans, SpecialByteAtEveryOffset) {
    for (const special& sp : specials()) {
        for (std::size_t at = 0; at <= last_offset; ++at) {
            const std::string before(at, 'a'), after(last_offset - at, 'b');
            const std::string body = std::string(before).append(sp.text).append(after);
            const std::string column = std::to_string(at + 2);
            const std::string value = '"' + body + '"';
            const std::string member = "{\"" + body + "\":1}";
            std::string want_value, want_member;
            if (sp.message) {
                want_value = "refused: in.json:1:" + column + ": " + sp.message;
                want_member = "refused: in.json:1:" + std::to_string(at + 3) + ": " + sp.message;
            } else {
                const std::string s = str_token(std::string(before).append(sp.decoded).append(after));
                want_value = test::hex(s);
                want_member = test::hex("\x81" + s + "\x01");
            }
            EXPECT_EQ(outcome(GetParam(), value), want_value) << sp.name << " at " << at;
            EXPECT_EQ(outcome(GetParam(), member), want_member) << sp.name << " at " << at;
        }
    }
}

// A string cut off at offset 0..40, once with plain text up to the end and once right after a
// backslash or the first byte of a UTF-8 sequence.
TEST_P(StringScans, EndOfTextAtEveryOffset) {
    for (const char* cut : {"", "\\", "\\u00", "\xe2", "\xe2\x82"}) {
        for (std::size_t at = 0; at <= last_offset; ++at) {
            const std::string json = '"' + std::string(at, 'a') + cut;
            const std::string want = *cut == '\xe2' ? "refused: in.json:1:" + std::to_string(at + 2) + ": invalid UTF-8 byte 0xE2 in a string"
                                     : std::strncmp(cut, "\\u", 2) == 0
                                         ? "refused: in.json:1:" + std::to_string(at + 2) + ": invalid \\u escape: expected four hexadecimal digits"
                                         : "refused: in.json:1:1: unterminated string";
            EXPECT_EQ(outcome(GetParam(), json), want) << test::hex(cut) << " at " << at;
        }
    }
}

// Plain strings of every length up to 40 side by side, as values and as member names, the last
// ones close to the end of the text.
TEST_P(StringScans, PlainStringsOfEveryLength) {
    std::string array = "[", object = "{", want_array = "\xdc", want_object = "\xde";
    want_array += std::string{'\0', char(41)};
    want_object += std::string{'\0', char(41)};
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string s(n, char('a' + n % 26));
        array += (n ? ",\"" : "\"") + s + '"';
        object += (n ? ",\"" : "\"") + s + "\":" + std::to_string(n % 10);
        want_array += str_token(s);
        want_object += str_token(s) + char(n % 10);
    }
    EXPECT_EQ(outcome(GetParam(), array + "]"), test::hex(want_array));
    EXPECT_EQ(outcome(GetParam(), object + "}"), test::hex(want_object));
}

INSTANTIATE_TEST_SUITE_P(Each, StringScans, testing::ValuesIn(both_scans),
                         [](const testing::TestParamInfo<string_scan>& i) { return scan_name(i.param); });

// Two pages, the second unreadable: a text placed to end on the boundary faults on any read past its end.
struct guarded_pages {
    std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    char* base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    guarded_pages() {
        if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
        if (mprotect(base + page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    }
    ~guarded_pages() { munmap(base, 2 * page); }
    guarded_pages(const guarded_pages&) = delete;
    guarded_pages& operator=(const guarded_pages&) = delete;

    // `text` copied to end exactly at the unreadable page.
    std::string_view at_boundary(std::string_view text) const {
        char* start = base + page - text.size();
        std::memcpy(start, text.data(), text.size());
        return {start, text.size()};
    }
};

TEST_P(StringScans, NeverReadPastTheEndOfTheText) {
    guarded_pages pages;
    for (std::size_t n = 0; n <= 2 * last_offset; ++n) {
        const std::string plain(n, 'a');
        const std::string want_plain = test::hex(str_token(plain));
        EXPECT_EQ(outcome(GetParam(), pages.at_boundary('"' + plain + '"')), want_plain) << n;
        EXPECT_EQ(outcome(GetParam(), pages.at_boundary("[\"" + plain + "\"]")), test::hex("\x91" + str_token(plain))) << n;
        EXPECT_EQ(outcome(GetParam(), pages.at_boundary('"' + plain)), "refused: in.json:1:1: unterminated string") << n;
        EXPECT_EQ(outcome(GetParam(), pages.at_boundary('"' + plain + '\\')), "refused: in.json:1:1: unterminated string") << n;
        EXPECT_EQ(outcome(GetParam(), pages.at_boundary('"' + plain + "\xf0\x9f\x98")),
                  "refused: in.json:1:" + std::to_string(n + 2) + ": invalid UTF-8 byte 0xF0 in a string")
            << n;
    }
}

// A longer string of escapes and UTF-8 between plain runs of every length, shifted through every
// phase of a block: both scans give the same bytes.
TEST(StringScan, BothScansAgreeOnMixedText) {
    std::string body;
    for (int i = 0; i < 200; ++i) body += std::string(std::size_t(i % 23), 'x') + (i % 3 ? "\\n" : "\xc3\xa9");
    for (std::size_t shift = 0; shift < 32; ++shift) {
        std::string json = "[\"" + std::string(shift, 'y');
        json.append(body).append("\", {\"").append(body).append(shift, 'z').append("\": 1}]");
        const std::string simd = outcome(string_scan::simd, json);
        EXPECT_EQ(simd.rfind("refused", 0), std::string::npos) << simd;
        EXPECT_EQ(outcome(string_scan::portable, json), simd) << shift;
    }
}

#if defined(__SSE2__)
TEST(StringScan, SimdIsTheDefaultWhereTheBuildHasIt) {
    EXPECT_EQ(plinket::current_string_scan(), string_scan::simd);
    plinket::use_string_scan(string_scan::portable);
    EXPECT_EQ(plinket::current_string_scan(), string_scan::portable);
    plinket::use_string_scan(string_scan::simd);
    EXPECT_EQ(plinket::current_string_scan(), string_scan::simd);
}
#endif

}  // namespace
