// Two blobs compared: the same bytes, the places where their inner documents differ as JSON
// Pointers, and a blob from elsewhere that is no blob.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob/blob_check.h"
#include "blob/document_diff.h"
#include "blob/envelope.h"
#include "blob/subdoc_blob.h"
#include "common/failure.h"
#include "support.h"

namespace {

using strings = std::vector<std::string>;
using test::unhex;

// The blob plinket delivers for `json` under `type`.
std::string blob_of(const std::string& json, const std::string& type = "lan", const std::string& tr181 = "Device.X") {
    // The json_input only points into `json`, which outlives this call. The blob gets a name
    // because its bytes are read in the statements below.
    const plinket::encoded_blob blob = plinket::encode_subdoc_blob(
        type, tr181, plinket::json_input{{reinterpret_cast<const unsigned char*>(json.data()), json.size()}}, "t.json");
    const auto bytes = blob.bytes();
    // Built from pointer and length, since MessagePack may hold NUL bytes. The copy lets the
    // result outlive the local blob.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// {"k0": 0, "k1": 1, ...} with the keys from..to, in that order (either way round).
std::string numbered_keys(int from, int to) {
    std::string json = "{";
    // The loop has no condition of its own: it ends at the break after key `to` is written, so
    // both ends are included. numbered_keys(100, 1) gives the 100 keys k100 down to k1, and equal
    // arguments give a single key.
    for (int i = from;; i += from < to ? 1 : -1) {
        // Anything longer than the opening brace means a key is already there and needs a
        // separator.
        if (json.size() > 1) json += ", ";
        json += "\"k" + std::to_string(i) + "\": " + std::to_string(i);
        if (i == to) break;
    }
    return json + "}";
}

// Changes the first occurrence. `from` must occur in `text`: otherwise find returns npos and
// replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

// Pointers start at the inner document, whose one key is the type, hence the leading /lan. The
// expected order is that of ours' keys, then the keys found in theirs alone. A map's own pointer
// stands for a changed key order, and is expected when nothing else in that map differs.
TEST(CompareBlobs, NamesWhereDocumentsFromJsonDiffer) {
    // `most` and `theirs_type` come last so that rows can leave them at their defaults; a row that
    // sets the type has to spell out `most` too. In keys, ~ becomes ~0 and / becomes ~1, so
    // "a/b~c" reads a~1b~0c and the key "~1" reads ~01. For arrays, [4] against [4, 5, 6] yields
    // one pointer, to index 1 where the tail begins, not one per extra element. In the large maps
    // k0 is ours alone, k100 theirs alone and k70 changed; the reversed order adds no pointer
    // beside them.
    const struct {
        const char* what;
        std::string ours, theirs;
        strings differences;
        std::size_t most = 100;
        std::string theirs_type = "lan";
    } cases[] = {
        {"changed string", R"({"LanIPAddress": "10.0.0.1", "Mask": 24})", R"({"LanIPAddress": "10.0.0.2", "Mask": 24})",
         {"/lan/LanIPAddress"}},
        {"changed nested number", R"({"a": {"b": {"c": 1, "d": 2}}})", R"({"a": {"b": {"c": 1, "d": 3}}})", {"/lan/a/b/d"}},
        {"added key", R"({"a": 1})", R"({"a": 1, "b": 2})", {"/lan/b"}},
        {"removed key", R"({"a": 1, "b": 2})", R"({"b": 2})", {"/lan/a"}},
        {"ours' keys in order, then theirs' own", R"({"a": 1, "b": 2, "c": 3})", R"({"d": 4, "c": 0, "b": 2, "e": 5})",
         {"/lan/a", "/lan/c", "/lan/d", "/lan/e"}},
        {"~ and / escaped", R"({"a/b~c": 1, "~1": 1, "/": {"~": 1}})", R"({"a/b~c": 2, "~1": 2, "/": {"~": 2}})",
         {"/lan/a~1b~0c", "/lan/~01", "/lan/~1/~0"}},
        {"empty key", R"({"": 1})", R"({"": 2})", {"/lan/"}},
        {"arrays by index, a longer one's tail once", R"({"a": [[1, 2, 3], [4], 5]})", R"({"a": [[1, 2], [4, 5, 6], 6]})",
         {"/lan/a/0/2", "/lan/a/1/1", "/lan/a/2"}},
        {"shorter outer array", R"({"a": [1, [2]]})", R"({"a": [1]})", {"/lan/a/1"}},
        {"only the key order", R"({"a": 1, "b": {"c": 1, "d": [2]}})", R"({"a": 1, "b": {"d": [2], "c": 1}})", {"/lan/b"}},
        {"key order at the top of the content", R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", {"/lan"}},
        {"key order and a value: the value only", R"({"a": 1, "b": 2})", R"({"b": 3, "a": 1})", {"/lan/b"}},
        {"key order below, a value beside it", R"({"m": {"x": 1, "y": 2}, "v": 1})", R"({"m": {"y": 2, "x": 1}, "v": 2})",
         {"/lan/m", "/lan/v"}},
        {"int and float of equal value", R"({"a": 1, "b": [2.0]})", R"({"a": 1.0, "b": [2]})", {"/lan/a", "/lan/b/0"}},
        {"different kinds", R"({"a": [1], "b": {"0": 1}, "c": null, "d": "1"})",
         R"({"a": {"0": 1}, "b": [1], "c": false, "d": 1})", {"/lan/a", "/lan/b", "/lan/c", "/lan/d"}},
        {"another type", R"({"a": 1})", R"({"a": 1})", {"/lan", "/wan"}, 100, "wan"},
        {"content of another kind", R"({"a": 1})", R"([1])", {"/lan"}},
        {"most cuts the list", R"({"a": 1, "b": 2, "c": 3})", R"({"a": 0, "b": 0, "c": 0})", {"/lan/a", "/lan/b"}, 2},
        {"most cuts a tail", R"({"a": [1], "b": 1})", R"({"a": [2, 3], "b": 2})", {"/lan/a/0"}, 1},
        {"most 0", R"({"a": 1})", R"({"a": 2})", {}, 0},
        {"large maps: removed, added, changed, reordered", numbered_keys(0, 99),
         replaced(numbered_keys(100, 1), R"("k70": 70)", R"("k70": 7)"), {"/lan/k0", "/lan/k70", "/lan/k100"}},
        {"large maps: only the key order", numbered_keys(0, 99), numbered_keys(99, 0), {"/lan"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const plinket::blob_comparison r = plinket::compare_blobs(blob_of(c.ours), blob_of(c.theirs, c.theirs_type), c.most);
        // Holds for the row with `most` 0 as well: the limit shortens the list and leaves `same`
        // alone.
        EXPECT_FALSE(r.same);
        EXPECT_EQ(r.differences, c.differences);
        EXPECT_EQ(r.unreadable, "");
    }
}

TEST(CompareBlobs, SameBytesAreSameWithNoDifferences) {
    const std::string blob = blob_of(R"({"a": [1, {"b": "c"}]})");
    // The second blob is encoded afresh, so this also relies on the encoder giving equal bytes for
    // equal input.
    const plinket::blob_comparison r = plinket::compare_blobs(blob, blob_of(R"({"a": [1, {"b": "c"}]})"), 10);
    EXPECT_TRUE(r.same);
    EXPECT_EQ(r.differences, strings{});
    EXPECT_EQ(r.unreadable, "");
}

// The envelope's name is outside the inner document: the bytes differ, the documents don't.
TEST(CompareBlobs, AnotherParameterNameAloneIsNoDifference) {
    const std::string json = R"({"a": 1})";
    const plinket::blob_comparison r = plinket::compare_blobs(blob_of(json, "lan", "Device.X"), blob_of(json, "lan", "Device.Y"), 10);
    // An empty list therefore does not imply equal blobs; `same` has to be read for that.
    EXPECT_FALSE(r.same);
    EXPECT_EQ(r.differences, strings{});
    EXPECT_EQ(r.unreadable, "");
}

TEST(CompareBlobs, TheirsThatIsNoBlobDiffersAsAWhole) {
    // Stays readable in all rows, so the reported reason can come from theirs alone. The truncated
    // row and its byte count are derived from it.
    const std::string ours = blob_of(R"({"a": 1})");
    // The first four rows fail at the envelope, and their messages speak of the blob. The last
    // three have a sound envelope around bad content, and speak of the subdocument. In the last,
    // df ff ff ff ff announces 4,294,967,295 entries with no byte after it, so the count must not
    // be believed before the data is there.
    const struct {
        const char* what;
        std::string theirs, unreadable;
    } cases[] = {
        {"empty", "", "the blob is empty"},
        {"garbage", "\xc1 garbage", "the blob is no valid MessagePack"},
        {"truncated", ours.substr(0, ours.size() - 1), "the blob ends in the middle of a value (" + std::to_string(ours.size() - 1) + " bytes)"},
        {"not an envelope", unhex("81 a1 61 01"), "the blob's only key is not \"parameters\""},
        {"the envelope around no document", plinket::make_blob(unhex("c1"), "Device.X"),
         "the subdocument is no valid MessagePack: byte 0 starts no value"},
        {"the envelope around a cut document", plinket::make_blob(unhex("81 a3 6c 61 6e 81"), "Device.X"),
         "the subdocument ends in the middle of a value (6 bytes)"},
        {"a map header claiming billions of entries", plinket::make_blob(unhex("81 a3 6c 61 6e df ff ff ff ff"), "Device.X"),
         "the subdocument ends in the middle of a value (10 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const plinket::blob_comparison r = plinket::compare_blobs(ours, c.theirs, 10);
        EXPECT_FALSE(r.same);
        // One empty string, not an empty list: "" is the JSON Pointer to the whole document.
        EXPECT_EQ(r.differences, strings{""});
        EXPECT_EQ(r.unreadable, c.unreadable);
        // The whole-document pointer counts against the limit like the others, so `most` 0 drops
        // it too.
        EXPECT_EQ(plinket::compare_blobs(ours, c.theirs, 0).differences, strings{});
    }
}

// Documents a foreign writer could make and JSON can't: keys that are no strings, integers in
// wider forms than needed, floats of both widths, binaries, a key twice.
TEST(CompareBlobs, ComparesHandMadeDocumentsAsValues) {
    // 81 opens a map of one entry and a3 a string of three bytes, so the hex appended here must be
    // exactly one value.
    const std::string lan = "81 a3 6c 61 6e ";  // {"lan": ...}
    // A key that is no string appears in the pointer as text, so the key 1 and the key "1" both
    // read /lan/1; where one replaces the other, that pointer comes twice, once for each side.
    // Integers match by value: d0 fb and d1 ff fb are both -5. Floats are held to width and bits:
    // 1.5 as float32 differs from 1.5 as float64, zero from minus zero, yet a NaN equals its own
    // bit pattern.
    const struct {
        const char* what;
        std::string ours, theirs;  // hex of the content under "lan"
        strings differences;
    } cases[] = {
        {"keys that are no strings", "83 01 a1 78 c0 c3 a1 31 01", "84 01 a1 79 c0 c3 92 01 02 00 a1 31 01",
         {"/lan/1", "/lan/[1,2]"}},
        {"the string \"1\" is not the key 1", "81 a1 31 00", "81 01 00", {"/lan/1", "/lan/1"}},
        {"nor the string of the byte 01", "81 a1 01 00", "81 01 00", {"/lan/\x01", "/lan/1"}},
        {"nor a binary key of the same bytes", "81 a1 61 00", "81 c4 01 61 00", {"/lan/a", "/lan/a"}},
        {"nor a float key of the same value", "82 01 00 cb 40 00 00 00 00 00 00 00 00", "82 ca 3f 80 00 00 00 02 00",
         {"/lan/1", "/lan/2", "/lan/1", "/lan/2"}},
        {"an integer key in a wider form is the same key", "82 01 a1 78 d0 fb 02", "82 cd 00 01 a1 78 d1 ff fb 02", {}},
        {"integers in wider forms are equal", "95 05 d0 fb 00 cc ff ff",
         "95 cf 00 00 00 00 00 00 00 05 d1 ff fb d0 00 cd 00 ff d3 ff ff ff ff ff ff ff ff", {}},
        {"but not other integers", "93 05 d0 fb 7f", "93 cd 00 06 d1 ff fa cc 80", {"/lan/0", "/lan/1", "/lan/2"}},
        {"float32 and float64 of equal value", "91 ca 3f c0 00 00", "91 cb 3f f8 00 00 00 00 00 00", {"/lan/0"}},
        {"a NaN equals the same NaN", "92 cb 7f f8 00 00 00 00 00 01 05", "92 cb 7f f8 00 00 00 00 00 01 cc 05", {}},
        {"but not another NaN", "91 cb 7f f8 00 00 00 00 00 01", "91 cb 7f f8 00 00 00 00 00 02", {"/lan/0"}},
        {"zero and minus zero", "91 cb 00 00 00 00 00 00 00 00", "91 cb 80 00 00 00 00 00 00 00", {"/lan/0"}},
        {"a string and a binary of the same bytes", "91 a1 78", "91 c4 01 78", {"/lan/0"}},
        {"a string in a wider header is the same string", "92 a1 78 00", "92 d9 01 78 cc 00", {}},
        {"ext values by type and data", "93 d4 01 00 d4 01 00 d4 01 00", "93 d4 01 00 d4 02 00 d4 01 01", {"/lan/1", "/lan/2"}},
        {"a key twice in theirs", "81 a1 61 01", "82 a1 61 01 a1 61 01", {"/lan/a"}},
        {"a key twice in both, the second changed", "82 a1 61 01 a1 61 02", "82 a1 61 01 a1 61 03", {"/lan/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const plinket::blob_comparison r = plinket::compare_blobs(plinket::make_blob(unhex(lan + c.ours), "Device.X"),
                                                                  plinket::make_blob(unhex(lan + c.theirs), "Device.X"), 100);
        // Rows with no differences need some byte to differ for this to hold, which is why the
        // equal NaN is followed by 05 in ours and cc 05 in theirs.
        EXPECT_FALSE(r.same);
        EXPECT_EQ(r.differences, c.differences);
        EXPECT_EQ(r.unreadable, "");
    }
}

// Nesting costs heap, not call stack: 100,000 levels of arrays and of maps, differing at the bottom.
TEST(CompareBlobs, DeeplyNestedDocumentsDifferingAtTheBottom) {
    constexpr int depth = 100000;
    const struct {
        const char *open, *close, *segment;
    } shapes[] = {{"[", "]", "/0"}, {"{\"k\": ", "}", "/k"}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.open);
        // The pointer grows by one segment a level, to 200,006 characters in the end: 6 for /lan/a
        // and 2 for each of the 100,000 levels.
        std::string open, close, pointer = "/lan/a";
        for (int i = 0; i < depth; ++i) {
            open += s.open;
            close += s.close;
            pointer += s.segment;
        }
        // The innermost number is the sole difference, so the walk has to reach the bottom to find
        // it. Encoding these texts has to cope with the same depth.
        const std::string ours = "{\"a\": " + open + "1" + close + "}", theirs = "{\"a\": " + open + "2" + close + "}";
        const plinket::blob_comparison r = plinket::compare_blobs(blob_of(ours), blob_of(theirs), 10);
        EXPECT_FALSE(r.same);
        EXPECT_EQ(r.differences, strings{pointer});
    }
}

}  // namespace
