// The request address and the result line.
#include "common/host_text.h"
#include "upload/address.h"
#include "upload/result_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the text plinket builds for a request and its outcome: percent-encoded path segments, the
// document target joined from two of them, host names with and without brackets, and the result
// line for a status. Tables of input and expected text feed the two parameterised suites, one test
// a row. A separate test runs all byte values through the encoder and undoes the result with a
// small decoder of its own.
struct encode_case {
    std::string in;
    std::string out;
};

class PercentEncode : public testing::TestWithParam<encode_case> {};

TEST_P(PercentEncode, EncodesOneSegment) {
    EXPECT_EQ(plinket::percent_encode_segment(GetParam().in), GetParam().out);
}

// A percent sign is itself escaped, "50%" to "50%25", so input can't pass for an escape. The row
// with a NUL gives its length, 3, because a string made from the bare literal would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncode,
    testing::Values(
        encode_case{"", ""},
        encode_case{"AZaz09", "AZaz09"},
        encode_case{"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"},
        encode_case{"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        encode_case{"a/b", "a%2Fb"},
        encode_case{"x y", "x%20y"},
        encode_case{"50%", "50%25"},
        encode_case{"q?f#", "q%3Ff%23"},
        encode_case{"\\\"<>[]{}|^`", "%5C%22%3C%3E%5B%5D%7B%7D%7C%5E%60"},
        encode_case{"\r\n\t", "%0D%0A%09"},
        encode_case{std::string("a\0b", 3), "a%00b"},
        encode_case{"\x7f\xff", "%7F%FF"},
        encode_case{"caf\xc3\xa9", "caf%C3%A9"},  // UTF-8 bytes, upper-case hex
        encode_case{"\xe2\x82\xac", "%E2%82%AC"}));

// Over every byte value: the result decodes back to the input and holds nothing that could end
// or split a path segment.
TEST(PercentEncodeAllBytes, RoundTripsAndStaysOneSegment) {
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string enc = plinket::percent_encode_segment(all);

    // '%' is allowed only as the start of an escape, which the loop checks; '/', '?' and '#' are
    // missing, so a raw one fails.
    const std::string allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@%";
    std::string decoded;
    for (std::size_t i = 0; i < enc.size(); ++i) {
        ASSERT_NE(allowed.find(enc[i]), std::string::npos) << "byte " << int(static_cast<unsigned char>(enc[i]));
        if (enc[i] != '%') {
            decoded += enc[i];
            continue;
        }
        // Both digits must exist before they are cut out: for "%2F" alone, i is 0 and 2 <= 2
        // holds. The size is at least 1 here, so the subtraction can't wrap.
        ASSERT_LE(i + 2, enc.size() - 1);
        const std::string hex = enc.substr(i + 1, 2);
        // Lower-case digits fail too. The check also keeps std::stoi from throwing on text that
        // isn't hex.
        ASSERT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
        decoded += static_cast<char>(std::stoi(hex, nullptr, 16));
        // Together with the loop's own step this moves past all three characters of the escape.
        i += 2;
    }
    EXPECT_EQ(decoded, all);
}

TEST(DocumentTarget, JoinsBothSegmentsUnderTheDevicePath) {
    EXPECT_EQ(plinket::document_target("aabbccddeeff", "lan"), "/api/v1/device/aabbccddeeff/document/lan");
    EXPECT_EQ(plinket::document_target("aa:bb:cc:dd:ee:ff", "lan"),
              "/api/v1/device/aa:bb:cc:dd:ee:ff/document/lan");
    EXPECT_EQ(plinket::document_target("aa/bb", "my type"), "/api/v1/device/aa%2Fbb/document/my%20type");
    // An empty segment keeps its slashes, so the path keeps its shape: a trailing slash here, a
    // double one in the next case.
    EXPECT_EQ(plinket::document_target("mac", ""), "/api/v1/device/mac/document/");
    EXPECT_EQ(plinket::document_target("", "lan"), "/api/v1/device//document/lan");
    EXPECT_EQ(plinket::document_target("m?x=1", "t#frag"), "/api/v1/device/m%3Fx=1/document/t%23frag");
}

TEST(HostText, PutsAnIpv6LiteralInBrackets) {
    EXPECT_EQ(plinket::host_for_text("localhost"), "localhost");
    EXPECT_EQ(plinket::host_for_text("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(plinket::host_for_text("::1"), "[::1]");
    // A literal already in brackets comes back unchanged, not bracketed twice.
    EXPECT_EQ(plinket::host_for_text("[::1]"), "[::1]");
    EXPECT_EQ(plinket::without_brackets("[::1]"), "::1");
    EXPECT_EQ(plinket::without_brackets("::1"), "::1");
    EXPECT_EQ(plinket::without_brackets("localhost"), "localhost");
    EXPECT_EQ(plinket::without_brackets("[]"), "");
}

struct line_case {
    unsigned status;
    std::string line;
};

class ResultLine : public testing::TestWithParam<line_case> {};

TEST_P(ResultLine, SaysWhetherTheAnswerWas200) {
    EXPECT_EQ(plinket::result_line(GetParam().status), GetParam().line);
}

// Only 200 counts as success: 201 and 204 get the failure line as well. The two spaces before the
// number are part of the expected text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultLine,
    testing::Values(line_case{200, "Request successful"},
                    line_case{201, "Request failed with http response -  201"},
                    line_case{204, "Request failed with http response -  204"},
                    line_case{302, "Request failed with http response -  302"},
                    line_case{404, "Request failed with http response -  404"},
                    line_case{500, "Request failed with http response -  500"},
                    line_case{100, "Request failed with http response -  100"},
                    line_case{999, "Request failed with http response -  999"}));

}  // namespace
