// plinket-batch's manifest reader: CSV rows byte for byte as libcsv reads them under a header,
// JSON Lines as simdjson reads them, the line each row starts on, rows that can't be read (and
// the rows after them, which still are), manifests refused whole, standard input, rows across
// the reader's pieces and memory that does not grow with the manifest.
#include "batch/manifest.h"

#include "common/failure.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using plinket::manifest_format;

// A row as one line of text, so that a table of expected rows reads like the manifest and a
// mismatch shows whole: "line 3 #2 [json|type|tr181|mac]", plus " known" when mac_type_known and
// " fault: ..." when the row can't be read.
std::string describe(const plinket::manifest_row& r) {
    // A row with a fault still prints whatever fields the reader filled in, so the tables check
    // those too: "[|||]" means that all four came back empty, "[a|lan|T|]" that only the mac did.
    // The fields go in unescaped, which stays readable because no case puts a '|' inside one.
    std::string s = "line " + std::to_string(r.line) + " #" + std::to_string(r.number) + " [" + r.subdoc_json +
                    "|" + r.subdoc_type + "|" + r.tr181 + "|" + r.mac + "]";
    // " known" stands before the fault, and the expected strings must keep that order because
    // whole lines are compared.
    if (r.mac_type_known) s += " known";
    if (!r.fault.empty()) s += " fault: " + r.fault;
    return s;
}

// Gives the rows back as text, so nothing of the reader outlives the call. A manifest refused
// whole throws plinket::failure from the constructor and passes through to the caller. A row that
// can't be read is an ordinary element with its fault in the text, and the loop goes on to the
// next one.
std::vector<std::string> read_all(const std::string& path, manifest_format format) {
    plinket::manifest_reader reader(path, format);
    std::vector<std::string> rows;
    while (auto row = reader.next()) rows.push_back(describe(*row));
    return rows;
}

// The text goes through a real file because the reader takes a path. The format is handed on
// explicitly, so the file's ending does not choose it here; format_of has its own test. dir is
// declared first and so lasts until the rows have been read.
std::vector<std::string> read_text(std::string_view text, manifest_format format) {
    test::scratch_dir dir;
    const auto path = dir / (format == manifest_format::csv ? "m.csv" : "m.jsonl");
    test::write_file(path, text);
    return read_all(path.string(), format);
}

// text is a std::string so that a case can be built as header + rows; name is what a failing case
// is traced by.
struct table_case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;
};

// A manifest that is refused whole throws, which would end the test and hide the cases after it.
// Caught here, it counts as a failure of its own case and the loop goes on.
void expect_rows(const std::vector<table_case>& cases, manifest_format format) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EXPECT_EQ(read_text(c.text, format), c.rows);
        } catch (const plinket::failure& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
}

const std::string header = "subdoc_json,subdoc_type,tr181,mac\n";

TEST(ManifestFormat, JsonlOnlyForANameEndingInDotJsonl) {
    EXPECT_EQ(plinket::format_of("fleet.jsonl"), manifest_format::jsonl);
    EXPECT_EQ(plinket::format_of("dir.csv/fleet.jsonl"), manifest_format::jsonl);
    EXPECT_EQ(plinket::format_of(".jsonl"), manifest_format::jsonl);
    // "jsonl" has no dot, which sets it apart from ".jsonl" above, where the ending is the whole
    // name.
    for (const char* p : {"fleet.csv", "fleet", "-", "fleet.jsonl.csv", "fleet.json", "fleet.JSONL", "jsonl"})
        EXPECT_EQ(plinket::format_of(p), manifest_format::csv) << p;
}

TEST(CsvManifest, ReadsEachRowByteForByteWithTheLineItStartsOn) {
    expect_rows(
        {
            {"plain rows, LF",
             header + "a.json,lan,Device.X.Lan,aabbccddeeff\nb.json,wan,Device.X.Wan,001122334455\n",
             {"line 2 #1 [a.json|lan|Device.X.Lan|aabbccddeeff] known",
              "line 3 #2 [b.json|wan|Device.X.Wan|001122334455] known"}},
            {"CRLF line ends, no line end after the last row",
             "subdoc_json,subdoc_type,tr181,mac\r\na.json,lan,T,m1\r\nb.json,wan,T,m2",
             {"line 2 #1 [a.json|lan|T|m1] known", "line 3 #2 [b.json|wan|T|m2] known"}},
            {"columns in another order, and columns that are not plinket's",
             "note,mac,tr181,extra,subdoc_type,subdoc_json\nhello,m1,T1,x,lan,a.json\n,m2,T2,,wan,b.json\n",
             {"line 2 #1 [a.json|lan|T1|m1] known", "line 3 #2 [b.json|wan|T2|m2] known"}},
            {"quoted fields: commas, doubled quotes, line breaks",
             header + "\"a,b.json\",\"l\"\"an\",\"T\nU\",m1\n\"x\r\ny\",wan,\"\",m2\n",
             {"line 2 #1 [a,b.json|l\"an|T\nU|m1] known", "line 4 #2 [x\r\ny|wan||m2] known"}},
            {"rows after a field of several lines are numbered by the lines before them",
             header + "a.json,lan,\"1\n2\n3\n4\",m1\nb.json,lan,T,m2\n\n\"c\n.json\",lan,T,m3\nd.json,lan,T,m4\n",
             {"line 2 #1 [a.json|lan|1\n2\n3\n4|m1] known", "line 6 #2 [b.json|lan|T|m2] known",
              "line 8 #3 [c\n.json|lan|T|m3] known", "line 10 #4 [d.json|lan|T|m4] known"}},
            {"spaces and tabs are part of the field",
             header + " a.json , lan\t,\tT , m1 \n",
             {"line 2 #1 [ a.json | lan\t|\tT | m1 ] known"}},
            {"a UTF-8 byte order mark before the header",
             "\xEF\xBB\xBF" + header + "a.json,lan,T,m1\n",
             {"line 2 #1 [a.json|lan|T|m1] known"}},
            {"empty lines are not rows, but are lines",
             "\n\r\n" + header + "\na.json,lan,T,m1\n\r\n\n\nb.json,lan,T,m2\n\n",
             {"line 5 #1 [a.json|lan|T|m1] known", "line 9 #2 [b.json|lan|T|m2] known"}},
            {"empty fields, quoted or not",
             header + ",,,\n\"\",\"\",\"\",\"\"\n",
             {"line 2 #1 [|||] known", "line 3 #2 [|||] known"}},
            {"UTF-8 text", header + "caf\xC3\xA9.json,l\xE2\x82\xAC,T,\xF0\x9F\x98\x80\n",
             {"line 2 #1 [caf\xC3\xA9.json|l\xE2\x82\xAC|T|\xF0\x9F\x98\x80] known"}},
            {"a header and no rows", header, {}},
        },
        manifest_format::csv);
}

TEST(CsvManifest, ARowThatCantBeReadIsReportedAndTheNextRowsStillAre) {
    // A wrong field count or bad quoting leaves all four fields empty. Bytes that are not UTF-8
    // leave them filled, and " known" then depends on mac and subdoc_type alone: a bad path keeps
    // it, a bad mac loses it. Columns outside the four are not checked at all, as the note column
    // with \xFF\xFE shows.
    expect_rows(
        {
            {"fewer and more fields than the header",
             header + "a.json,lan,T\ngood.json,lan,T,m1\na.json,lan,T,m,extra\nlonely\n",
             {"line 2 #1 [|||] fault: line 2: 3 fields where the header has 4",
              "line 3 #2 [good.json|lan|T|m1] known",
              "line 4 #3 [|||] fault: line 4: 5 fields where the header has 4",
              "line 5 #4 [|||] fault: line 5: 1 field where the header has 4"}},
            {"a quote inside an unquoted field, then good rows",
             header + "a\"b.json,lan,T,m1\nb.json,lan,T,m2\r\nc.json,lan,T,m3\n",
             {"line 2 #1 [|||] fault: line 2: bad quoting", "line 3 #2 [b.json|lan|T|m2] known",
              "line 4 #3 [c.json|lan|T|m3] known"}},
            {"text after a closing quote, in a row that began lines before",
             header + "a.json,\"l\nan\"x,T,m1\nb.json,lan,T,m2\n",
             {"line 2 #1 [|||] fault: line 2: bad quoting on line 3", "line 4 #2 [b.json|lan|T|m2] known"}},
            {"a bad quote in the last line, which has no line end",
             header + "a.json,lan,T,m1\nb.json,\"x\"y,T,m2",
             {"line 2 #1 [a.json|lan|T|m1] known", "line 3 #2 [|||] fault: line 3: bad quoting"}},
            {"a quoted field still open at the end",
             header + "a.json,lan,T,m1\nb.json,\"lan,T,m2\nc.json,lan,T,m3\n",
             {"line 2 #1 [a.json|lan|T|m1] known",
              "line 3 #2 [|||] fault: line 3: a quoted field is not closed at the end of the manifest"}},
            {"not UTF-8 in the mac or the type: neither is known",
             header + "a.json,lan,T,m\xFF\nb.json,l\xC0\xAF,T,m2\nc.json,lan,T,m3\n",
             {"line 2 #1 [a.json|lan|T|m\xFF] fault: line 2: the field \"mac\" is not valid UTF-8",
              "line 3 #2 [b.json|l\xC0\xAF|T|m2] fault: line 3: the field \"subdoc_type\" is not valid UTF-8",
              "line 4 #3 [c.json|lan|T|m3] known"}},
            {"not UTF-8 in the path or the parameter: mac and type are still known",
             header + "a\xE9.json,lan,T,m1\nb.json,lan,\xED\xA0\x80,m2\n",
             {"line 2 #1 [a\xE9.json|lan|T|m1] known fault: line 2: the field \"subdoc_json\" is not valid UTF-8",
              "line 3 #2 [b.json|lan|\xED\xA0\x80|m2] known fault: line 3: the field \"tr181\" is not valid UTF-8"}},
            {"a column that is not plinket's may hold anything",
             "subdoc_json,subdoc_type,tr181,mac,note\na.json,lan,T,m1,\xFF\xFE\n",
             {"line 2 #1 [a.json|lan|T|m1] known"}},
        },
        manifest_format::csv);
}

// These faults belong to the manifest, not to a row, so the constructor throws before any row can
// be asked for. Column names must match byte for byte: "MAC" is not mac, and " subdoc_type" with
// its leading space is not subdoc_type. A file holding only empty lines or only a byte order mark
// counts as having no header.
TEST(Manifest, IsRefusedWholeWhenItCantBeOpenedOrHasNoUsableHeader) {
    test::scratch_dir dir;
    const struct {
        const char* name;
        const char* text;  // nullptr: no such file
        manifest_format format;
        std::string message;  // after "the manifest <path>" or "cannot open the manifest <path>"
    } cases[] = {
        {"none.csv", nullptr, manifest_format::csv, ": No such file or directory"},
        {"none.jsonl", nullptr, manifest_format::jsonl, ": No such file or directory"},
        {"empty.csv", "", manifest_format::csv, " has no header row"},
        {"blank.csv", "\n\r\n\n", manifest_format::csv, " has no header row"},
        {"bom.csv", "\xEF\xBB\xBF", manifest_format::csv, " has no header row"},
        {"no-mac.csv", "subdoc_json,subdoc_type,tr181,MAC\na,b,c,d\n", manifest_format::csv,
         "'s header has no column \"mac\""},
        {"spaced.csv", "subdoc_json, subdoc_type,tr181,mac\n", manifest_format::csv,
         "'s header has no column \"subdoc_type\""},
        {"rows-only.csv", "a.json,lan,T,m1\n", manifest_format::csv, "'s header has no column \"subdoc_json\""},
        {"twice.csv", "mac,subdoc_json,subdoc_type,tr181,mac\n", manifest_format::csv,
         "'s header names the column \"mac\" twice"},
        {"quote.csv", "subdoc_json,subdoc\"type,tr181,mac\na,b,c,d\n", manifest_format::csv,
         "'s header can't be read: bad quoting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        // A null text leaves the file unmade, to test opening; an empty text makes an empty file,
        // which opens and then has no header. The two must stay apart.
        if (c.text) test::write_file(path, c.text);
        const std::string expected = (c.text ? "the manifest " : "cannot open the manifest ") + path + c.message;
        try {
            // next() is not called: the refusal has to come from the constructor.
            plinket::manifest_reader reader(path, c.format);
            ADD_FAILURE() << "not refused";
        } catch (const plinket::failure& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
    // A JSON Lines manifest has no header that the constructor could fail on, so this refusal has
    // to come from opening it. Opening a directory for reading succeeds on Linux and only the read
    // fails, so the reader has to notice it before it hands out rows.
    try {
        plinket::manifest_reader reader(dir.path.string(), manifest_format::jsonl);
        ADD_FAILURE() << "a directory was not refused";
    } catch (const plinket::failure& e) {
        EXPECT_EQ(e.what(), "cannot open the manifest " + dir.path.string() + ": Is a directory");
    }
}

TEST(JsonlManifest, ReadsOneObjectALineWithItsFourStringMembers) {
    expect_rows(
        {
            {"plain rows, members in any order, others ignored",
             "{\"subdoc_json\":\"a.json\",\"subdoc_type\":\"lan\",\"tr181\":\"T\",\"mac\":\"m1\"}\n"
             "{\"n\":[1,{}],\"mac\":\"m2\",\"tr181\":\"U\",\"subdoc_type\":\"wan\",\"subdoc_json\":\"b.json\",\"x\":null}\n",
             {"line 1 #1 [a.json|lan|T|m1] known", "line 2 #2 [b.json|wan|U|m2] known"}},
            {"escapes are unescaped; spaces kept inside strings",
             "{\"subdoc_json\":\"d\\\\a \\\"b\\\".json\",\"subdoc_type\":\"l\\u00e9\\n\",\"tr181\":\" T\\t\","
             "\"mac\":\"\\ud83d\\ude00\"}\n",
             {"line 1 #1 [d\\a \"b\".json|l\xC3\xA9\n| T\t|\xF0\x9F\x98\x80] known"}},
            {"blank lines are not rows, but are lines; CRLF and no final line end",
             "\n  \t\n{\"subdoc_json\":\"a\",\"subdoc_type\":\"b\",\"tr181\":\"c\",\"mac\":\"d\"}\r\n\r\n"
             "  {\"subdoc_json\":\"e\",\"subdoc_type\":\"f\",\"tr181\":\"g\",\"mac\":\"h\"}  ",
             {"line 3 #1 [a|b|c|d] known", "line 5 #2 [e|f|g|h] known"}},
            {"empty file", "", {}},
            {"a UTF-8 byte order mark at the start",
             "\xEF\xBB\xBF{\"subdoc_json\":\"a\",\"subdoc_type\":\"b\",\"tr181\":\"c\",\"mac\":\"d\"}\n",
             {"line 1 #1 [a|b|c|d] known"}},
            {"a byte order mark, then blank lines",
             "\xEF\xBB\xBF\r\n\n{\"subdoc_json\":\"a\",\"subdoc_type\":\"b\",\"tr181\":\"c\",\"mac\":\"d\"}\n",
             {"line 3 #1 [a|b|c|d] known"}},
            {"a byte order mark alone", "\xEF\xBB\xBF", {}},
        },
        manifest_format::jsonl);
}

TEST(JsonlManifest, ALineThatCantBeReadIsReportedAndTheNextLinesStillAre) {
    const std::string good = "{\"subdoc_json\":\"a\",\"subdoc_type\":\"b\",\"tr181\":\"c\",\"mac\":\"d\"}\n";
    // simdjson's own wording, which the reader appends to its message. A library release that
    // words it differently would break these expectations without any change in the reader.
    const std::string structure =
        "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.";
    // When several members are missing, the one named is the first in the order subdoc_json,
    // subdoc_type, tr181, mac, whatever order the line has: "{}" reports subdoc_json. " known"
    // again needs only mac and subdoc_type, so a line without subdoc_json, or with an array there,
    // still has it.
    expect_rows(
        {
            {"a member missing: the first one missing is named",
             "{\"subdoc_type\":\"lan\",\"tr181\":\"T\",\"mac\":\"m1\"}\n"
             "{\"subdoc_json\":\"a\",\"subdoc_type\":\"lan\",\"tr181\":\"T\"}\n"
             "{}\n" + good,
             {"line 1 #1 [|lan|T|m1] known fault: line 1: member \"subdoc_json\" is missing",
              "line 2 #2 [a|lan|T|] fault: line 2: member \"mac\" is missing",
              "line 3 #3 [|||] fault: line 3: member \"subdoc_json\" is missing", "line 4 #4 [a|b|c|d] known"}},
            {"a member that is not a string",
             "{\"subdoc_json\":\"a\",\"subdoc_type\":7,\"tr181\":\"T\",\"mac\":\"m\"}\n"
             "{\"subdoc_json\":[\"a\"],\"subdoc_type\":\"lan\",\"tr181\":\"T\",\"mac\":\"m\"}\n"
             "{\"subdoc_json\":\"a\",\"subdoc_type\":\"lan\",\"tr181\":\"T\",\"mac\":null}\n",
             {"line 1 #1 [a||T|m] fault: line 1: member \"subdoc_type\" is not a string",
              "line 2 #2 [|lan|T|m] known fault: line 2: member \"subdoc_json\" is not a string",
              "line 3 #3 [a|lan|T|] fault: line 3: member \"mac\" is not a string"}},
            {"not an object, or not JSON",
             "[\"a\",\"b\",\"c\",\"d\"]\n\"text\"\n{\"subdoc_json\":\"a\"\n" + good +
                 "{\"subdoc_json\":\"a\",\"subdoc_type\":\"b\",\"tr181\":\"c\",\"mac\":\"d\"} {}\nsubdoc_json,mac\n",
             {"line 1 #1 [|||] fault: line 1: not a JSON object: The JSON element does not have the requested type.",
              "line 2 #2 [|||] fault: line 2: not a JSON object: The JSON element does not have the requested type.",
              "line 3 #3 [|||] fault: line 3: not a JSON object: " + structure,
              "line 4 #4 [a|b|c|d] known",
              "line 5 #5 [|||] fault: line 5: not a JSON object: " + structure,
              "line 6 #6 [|||] fault: line 6: not a JSON object: " + structure}},
            {"not UTF-8, raw or as a lone surrogate escape",
             "{\"subdoc_json\":\"a\",\"subdoc_type\":\"b\",\"tr181\":\"c\",\"mac\":\"\xFF\"}\n"
             "{\"subdoc_json\":\"a\",\"subdoc_type\":\"b\",\"tr181\":\"c\",\"mac\":\"\\ud800\"}\n" + good,
             {"line 1 #1 [|||] fault: line 1: not a JSON object: The input is not valid UTF-8",
              "line 2 #2 [|||] fault: line 2: not a JSON object: Problem while parsing a string",
              "line 3 #3 [a|b|c|d] known"}},
            {"a byte order mark anywhere but at the start is the line's",
             good + "\xEF\xBB\xBF" + good,
             {"line 1 #1 [a|b|c|d] known", "line 2 #2 [|||] fault: line 2: not a JSON object: " + structure}},
        },
        manifest_format::jsonl);
}

// Standard input through a pipe, written a few bytes at a time, so that rows, a BOM and the rest of
// a line after bad quoting reach the reader in pieces; standard input stays open after the reader is gone.
TEST(Manifest, ReadsStandardInputAsCsvAndLeavesItOpen) {
    const std::string text = "\xEF\xBB\xBF" + header + "a.json,\"l\r\nan\",T,m1\r\n\r\nb\"ad.json,wan,T,m2\n" +
                             "c.json,wan,T,m3\n";
    const std::vector<std::string> expected = {"line 2 #1 [a.json|l\r\nan|T|m1] known",
                                               "line 5 #2 [|||] fault: line 5: bad quoting",
                                               "line 6 #3 [c.json|wan|T|m3] known"};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A copy of the real standard input, put back at the end so that later tests in this process
    // find it unchanged.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    // From here descriptor 0 is the pipe's read end. The first descriptor for it is then closed,
    // which leaves standard input as the only way to read the pipe.
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    // The writer needs a thread of its own so that the reader meets a pipe that is still being
    // filled. Closing the write end when it is done is what gives the reader its end of input;
    // while it stayed open, the last read would wait for ever.
    std::thread writer([&] {
        // Two bytes at a time split the three-byte mark: the first write brings EF BB, the second
        // BF and the 's' of the header. The CRLF pairs and the quoted field are cut up in the same
        // way.
        for (std::size_t i = 0; i < text.size(); i += 2) {
            const std::size_t n = std::min<std::size_t>(2, text.size() - i);
            if (::write(fds[1], text.data() + i, n) != static_cast<ssize_t>(n)) break;
            // Without a pause the writes would pile up in the pipe and could reach the reader as
            // one piece.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fds[1]);
    });
    std::vector<std::string> rows;
    // A failure must not leave this function before writer.join(): destroying a std::thread that
    // is still joinable ends the whole program.
    try {
        EXPECT_EQ(plinket::format_of("-"), manifest_format::csv);
        rows = read_all("-", manifest_format::csv);
    } catch (const plinket::failure& e) {
        ADD_FAILURE() << e.what();
    }
    writer.join();
    EXPECT_EQ(rows, expected);
    // Has to be asked before dup2 puts the saved descriptor back, since that would make descriptor
    // 0 valid again whatever the reader did. fcntl gives -1 for a closed descriptor.
    EXPECT_NE(::fcntl(STDIN_FILENO, F_GETFD), -1) << "standard input was closed";
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

// The parts one after another.
std::string join(std::initializer_list<std::string_view> parts) {
    // The views may point into temporaries such as std::to_string(i): those live until the end of
    // the caller's full expression, and the text is copied before then.
    std::string s;
    for (const auto p : parts) s += p;
    return s;
}

// Rows that together are many times the reader's 64 KiB piece, several longer than a piece by
// themselves: every row whole, on its line, in both formats.
TEST(Manifest, RowsAcrossTheReadersPiecesAreReadWhole) {
    std::string csv = header, jsonl;
    std::vector<std::string> csv_rows, jsonl_rows;
    std::uint64_t csv_line = 2;
    for (int i = 1; i <= 400; ++i) {
        const std::string n = std::to_string(i);
        // Every 50th row has a field of 150 KiB; every 7th a quoted field of three lines.
        const std::string tr181 = i % 50 == 0 ? std::string(std::size_t{150} * 1024, char('a' + i % 26)) : "Device." + n;
        const std::string type = i % 7 == 0 ? "l\nan\n" + n : "lan" + n;
        // Lengths from 0 to 899 bytes that change from row to row, so that the ends of the
        // reader's pieces fall at many different places within the JSON lines.
        const std::string pad(std::size_t(i * 37 % 900), 'p');
        csv += join({"file", n, ".json,\"", type, "\",", tr181, ",mac", n, "\n"});
        csv_rows.push_back(join({"line ", std::to_string(csv_line), " #", n, " [file", n, ".json|", type, "|", tr181,
                                 "|mac", n, "] known"}));
        csv_line += i % 7 == 0 ? 3 : 1;
        // The JSON rows leave the line breaks out of subdoc_type, so each takes one line and its
        // line is its number.
        jsonl += join({R"({"subdoc_json":"file)", n, R"(.json","subdoc_type":"lan)", n, R"(","tr181":")", tr181,
                       R"(","mac":"mac)", n, R"(","pad":")", pad, "\"}\n"});
        jsonl_rows.push_back(join({"line ", n, " #", n, " [file", n, ".json|lan", n, "|", tr181, "|mac", n, "] known"}));
    }
    // Guards the test itself: the eight long rows alone give 8 * 150 = 1200 KiB, above the 960 KiB
    // asked for here. Smaller rows would no longer cross enough pieces.
    ASSERT_GT(csv.size(), 15u * 64 * 1024);
    // Compares by hand because EXPECT_EQ would print the whole vectors, with fields of 150 KiB in
    // them. It stops at the first difference and shows 200 bytes of each side. ASSERT_EQ leaves
    // only the lambda, so the JSON Lines check still runs after a wrong CSV count.
    const auto check = [](const std::vector<std::string>& got, const std::vector<std::string>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != want[i]) {
                ADD_FAILURE() << "row " << i + 1 << " differs:\n  got  " << got[i].substr(0, 200) << "\n  want "
                              << want[i].substr(0, 200);
                return;
            }
    };
    check(read_text(csv, manifest_format::csv), csv_rows);
    check(read_text(jsonl, manifest_format::jsonl), jsonl_rows);
}

// Kibibytes of a "VmHWM:"-style line of /proc/self/status.
std::size_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    // The key must include its colon. What follows it looks like "   1234 kB": stoul passes over
    // the blanks and stops at the unit.
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key, 0) == 0) return std::stoul(l.substr(std::string_view(key).size()));
    return 0;
}

// 200,000 rows (about 30 MiB) read while the process's peak memory grows by less than 4 MiB: the
// reader keeps no finished rows and not the file.
TEST(Manifest, MemoryDoesNotGrowWithTheManifest) {
#ifdef PLINKET_SANITIZED
    GTEST_SKIP() << "the sanitizers keep freed memory in quarantine, which makes RSS meaningless";
#endif
    test::scratch_dir dir;
    // Both formats run in one process, so each round resets the peak and takes its own starting
    // value; otherwise the second would be measured against the first one's peak.
    for (const auto format : {manifest_format::csv, manifest_format::jsonl}) {
        const auto path = dir / (format == manifest_format::csv ? "big.csv" : "big.jsonl");
        {
            // The inner block closes the stream, so the file is complete on disk before the reader
            // opens it. Rows are streamed out rather than built in memory, which would raise the
            // starting value.
            std::ofstream out(path, std::ios::binary);
            if (format == manifest_format::csv) out << header;
            const std::string pad(100, 'x');
            for (int i = 0; i < 200000; ++i) {
                if (format == manifest_format::csv)
                    out << "devices/" << i << ".json,lan,Device.X." << pad << "," << i << "\n";
                else
                    out << R"({"subdoc_json":"devices/)" << i << R"(.json","subdoc_type":"lan","tr181":"Device.X.)" << pad
                        << R"(","mac":")" << i << "\"}\n";
            }
        }
        // On Linux, writing 5 here sets the peak, VmHWM, back to the current resident size.
        // Without it the peak would still include what earlier tests used, and growth below that
        // mark would not show.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
        const std::size_t before = status_kib("VmRSS:");
        // A peak more than 1 MiB above the current size means that the reset had no effect, as in
        // some containers, and the comparison below would say nothing.
        if (!clear || status_kib("VmHWM:") > before + 1024)
            GTEST_SKIP() << "no resettable peak memory here: /proc/self/clear_refs did not reset VmHWM";
        plinket::manifest_reader reader(path.string(), format);
        std::uint64_t rows = 0, bytes = 0;
        while (auto row = reader.next()) {
            ++rows;
            bytes += row->tr181.size();
            EXPECT_TRUE(row->fault.empty()) << row->fault;
        }
        EXPECT_EQ(rows, 200000u);
        // Proves that the values were really read: each tr181 is 9 + 100 = 109 bytes, 21,800,000
        // in all, just above the 20,971,520 asked for.
        EXPECT_GT(bytes, 20u << 20);
        const std::size_t peak = status_kib("VmHWM:");
        // Sizes are in KiB, so 4096 is the 4 MiB allowed. The reader is still alive here, so its
        // buffers count.
        EXPECT_LT(peak, before + 4096) << "peak " << peak << " KiB, " << before << " KiB before reading";
    }
}

}  // namespace
