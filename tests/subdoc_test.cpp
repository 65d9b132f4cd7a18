// One subdocument's four values checked, and its JSON file read and encoded into the blob: what
// plinket and plinket-batch share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob/subdoc_blob.h"
#include "common/failure.h"
#include "subdoc/run_arguments.h"
#include "subdoc/subdoc_file.h"
#include "support.h"

namespace {

using namespace std::string_literals;

// The fields stand in the order checked_run_values takes them, so a brace list in a test reads as
// file, type, tr181 and MAC.
struct values {
    std::string subdoc_json, subdoc_type, tr181, mac;
};

plinket::run_values checked(const values& v) {
    return plinket::checked_run_values(v.subdoc_json, v.subdoc_type, v.tr181, v.mac);
}

// Dots alone are no reason to refuse: "..." and ".a." pass, since the path segments refused below
// are exactly "." and "..". The work file is the type plus ".msgpack", so "..." gives
// "....msgpack", and the "dir/" of the JSON file plays no part in it.
TEST(CheckedRunValues, KeepsTheValuesAndNamesTheWorkFile) {
    const plinket::run_values run = checked({"dir/lan.json", "...", "Device.X", ".a."});
    EXPECT_EQ(run.subdoc_json, "dir/lan.json");
    EXPECT_EQ(run.subdoc_type, "...");
    EXPECT_EQ(run.tr181, "Device.X");
    EXPECT_EQ(run.macAddr, ".a.");
    EXPECT_EQ(run.msgpack_bin, "....msgpack");
}

// Cases with two faults pin down which one is reported: a NUL byte comes before any other fault,
// and among NUL bytes or bad segments the type comes before tr181 and the MAC. The s suffix on the
// literals keeps the bytes from the NUL on, which a plain C string would drop.
TEST(CheckedRunValues, RefusesWhatAFileNameOrARequestPathCannotTake) {
    // Starts with the quote that closes "it is '." or "it is '..", so one text ends four of the
    // messages.
    const std::string removed = "', a segment that servers and proxies remove, which would post the blob to another address";
    const struct {
        const char* what;
        values v;
        bool nul;  // refused as a NUL byte, whose message the batch puts after the line
        std::string message;
    } cases[] = {
        {"NUL in the file name", {"a\0.json"s, "lan", "T", "m"}, true, "the field \"subdoc_json\" holds a NUL byte"},
        {"NUL in the type", {"a.json", "la\0n"s, "T", "m"}, true, "the field \"subdoc_type\" holds a NUL byte"},
        {"NUL in tr181", {"a.json", "lan", "\0"s, "m"}, true, "the field \"tr181\" holds a NUL byte"},
        {"NUL in the MAC", {"a.json", "lan", "T", "m\0"s}, true, "the field \"mac\" holds a NUL byte"},
        {"NUL first, in field order", {"a.json", "../\0"s, "T\0"s, ".."}, true, "the field \"subdoc_type\" holds a NUL byte"},
        {"slash in the type", {"a.json", "sub/x", "T", "m"}, false,
         "cannot use the subdocument type \"sub/x\" in the work file's name: it holds a '/', which would put the work "
         "file outside the current directory"},
        {"type is '.'", {"a.json", ".", "T", "m"}, false,
         "cannot use the subdocument type \".\" in the request path: it is '." + removed},
        {"type is '..', before the MAC", {"a.json", "..", "T", ".."}, false,
         "cannot use the subdocument type \"..\" in the request path: it is '.." + removed},
        {"MAC is '.'", {"a.json", "lan", "T", "."}, false,
         "cannot use the MAC address \".\" in the request path: it is '." + removed},
        {"MAC is '..'", {"a.json", "lan", "T", ".."}, false,
         "cannot use the MAC address \"..\" in the request path: it is '.." + removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            checked(c.v);
            // Records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const plinket::nul_byte_failure& e) {
            // Handlers are tried in order, so a NUL refusal ends here and another failure in the
            // next handler. The flag thus checks the type thrown, which the message alone would
            // not.
            EXPECT_TRUE(c.nul);
            EXPECT_EQ(e.what(), c.message);
        } catch (const plinket::failure& e) {
            EXPECT_FALSE(c.nul);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A type or tr181 that can't be encoded is refused before the JSON file is even opened, so that
// its message wins over the file's.
TEST(EncodeSubdocFile, NamesAreCheckedBeforeTheFileIsRead) {
    test::scratch_dir dir;
    // The '@' is the seventh character of the first line, hence the ":1:7" expected when both
    // names are good.
    test::write_file(dir / "bad.json", "{\"a\": @}");
    // Bytes are counted from one: in "x\xff" the bad byte is the second.
    const std::string bad_type = "cannot encode the subdocument type: it is not valid UTF-8 (byte 2)";
    // "Device." fills bytes 1 to 7. Byte 8, 0xc3, opens a two-byte sequence that '(' cannot
    // continue.
    const std::string bad_tr181 = "cannot encode the parameter name: it is not valid UTF-8 (byte 8)";
    const struct {
        const char* what;
        std::string file, type, tr181, message;
    } cases[] = {
        {"bad type, missing file", "missing.json", "x\xff", "Device.X", bad_type},
        {"bad type, bad JSON", "bad.json", "x\xff", "Device.X", bad_type},
        {"bad type and bad tr181", "bad.json", "x\xff", "Device.\xc3(", bad_type},
        {"bad tr181, missing file", "missing.json", "lan", "Device.\xc3(", bad_tr181},
        {"bad tr181, bad JSON", "bad.json", "lan", "Device.\xc3(", bad_tr181},
        {"names good, bad JSON", "bad.json", "lan", "Device.X", (dir / "bad.json").string() + ":1:7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled in by hand rather than through checked(), so the case depends on
        // encode_subdoc_file alone.
        const plinket::run_values run{(dir / c.file).string(), c.type, c.tr181, "m", c.type + ".msgpack"};
        try {
            plinket::encode_subdoc_file(run);
            ADD_FAILURE() << "not refused";
        } catch (const plinket::failure& e) {
            // Compares just the start of the message, because the bad JSON case fixes no more than
            // the path and position.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        }
    }
}

// The value's header is 0xae, a string of 14 bytes: 5 for the one-entry map and its key "lan",
// then 9 for {"a": 1, "b": [true, null]}. Any change in the length of the content therefore
// changes that header too. The last byte, 0c, is the dataType 12.
TEST(EncodeSubdocFile, GivesTheWorkedExample) {
    test::scratch_dir dir;
    test::write_file(dir / "lan.json", "{\"a\": 1, \"b\": [true, null]}");
    const plinket::encoded_blob blob =
        plinket::encode_subdoc_file({(dir / "lan.json").string(), "lan", "Device.X", "aabbccddeeff", "lan.msgpack"});
    const auto bytes = blob.bytes();
    EXPECT_EQ(test::hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()}),
              "81 aa 70 61 72 61 6d 65 74 65 72 73 91 83 a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58 a5 76 61 6c 75 65 "
              "ae 81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0 a8 64 61 74 61 54 79 70 65 0c");
}

}  // namespace
