// The document server's command line read: its options, the fault modes by name, the help text.
#include "options.h"

#include "common/failure.h"
#include "common/host_text.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace docserver {
namespace {

// Turns the command line into an options value. parse_options walks the arguments once, takes an
// option's value from behind its "=" or from the next argument, and passes numbers, the listen
// address and the fault mode to the parse helpers. Limits on a single value are checked as it is
// read; rules between options are checked after the walk, so the order on the command line doesn't
// matter to them. What is rejected leaves as a plinket::failure. The fault table is read in both
// directions, name to mode and mode to name, which keeps the command line and the log in step.
struct fault_entry {
    std::string_view name;
    fault_mode mode;
};

// fault_mode::none has no row, so "--fault none" is refused and fault_name falls through to its
// own "none". A new mode can't be selected until it has a row here.
constexpr fault_entry faults[] = {
    {"close", fault_mode::close},
    {"garbage", fault_mode::garbage},
    {"stall", fault_mode::stall},
    {"endless", fault_mode::endless},
    {"reset", fault_mode::reset},
    {"status-then-close", fault_mode::status_then_close},
    {"ok-then-garbage", fault_mode::ok_then_garbage},
    {"slow", fault_mode::slow},
    {"early-answer", fault_mode::early_answer},
    {"slow-read", fault_mode::slow_read},
    {"early-answer-then-read", fault_mode::early_answer_then_read},
    {"trickle", fault_mode::trickle},
};

// Accepts plain decimal digits up to and including max. A value too big for 64 bits is reported
// through ec, a smaller one past the limit by the last test: "70000" with max 65535 parses as
// 70000 and then fails.
unsigned long long parse_number(std::string_view option, std::string_view text, unsigned long long max) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit without an error, so "12ms" would pass as 12 if
    // `end` weren't compared with the end of the text.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max)
        throw plinket::failure(std::string(option) + ": not a number from 0 to " + std::to_string(max) + ": '" +
                               std::string(text) + "'");
    return v;
}

void parse_listen(std::string_view text, options& o) {
    // Splitting at the last colon leaves the colons of an IPv6 address alone: "[::1]:9007" gives
    // "[::1]" and "9007".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw plinket::failure("--listen: expected ADDR:PORT, got '" + std::string(text) + "'");
    std::string_view host = text.substr(0, colon);
    host = plinket::without_brackets(host);
    // ":9007" ends here: an address has to be named, the default one isn't filled in.
    if (host.empty()) throw plinket::failure("--listen: no address in '" + std::string(text) + "'");
    o.host = std::string(host);
    // The limit of 65535 makes the narrowing cast lossless. 0 passes and leaves the choice of port
    // to the system, while "host:" fails because its port text is empty.
    o.port = static_cast<unsigned short>(parse_number("--listen", text.substr(colon + 1), 65535));
}

fault_mode parse_fault(std::string_view text) {
    for (const auto& f : faults)
        if (f.name == text) return f.mode;
    std::string known;
    // The separator goes in front of every name but the first, giving "close, garbage, stall" and
    // so on in table order.
    for (const auto& f : faults) known += (known.empty() ? "" : ", ") + std::string(f.name);
    throw plinket::failure("--fault: unknown mode '" + std::string(text) + "' (one of " + known + ")");
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view fault_name(fault_mode m) {
    for (const auto& f : faults)
        if (f.mode == m) return f.name;
    return "none";
}

// Starts from the defaults in the struct and overwrites them as options appear, so the last of a
// repeated option wins.
options parse_options(int argc, char** argv) {
    options o;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        // Only the first "=" splits, so "--store=a=b" means the directory "a=b". An argument
        // without the leading "--" is left whole.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        // Moves i past the argument it takes, so a branch must call it at most once. The next
        // argument is taken even when it looks like an option: "--store --show" names a directory
        // "--show". "--store=" gives an empty value, not a missing one.
        auto value = [&]() -> std::string_view {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw plinket::failure(std::string(name) + ": missing value");
            return args[++i];
        };
        if (name == "--help" || name == "-h") {
            // Only sets the flag; the walk goes on, so a bad argument after --help is still an
            // error.
            o.help = true;
        } else if (name == "--show") {
            o.show = true;
        } else if (name == "--listen") {
            parse_listen(value(), o);
        } else if (name == "--store") {
            auto dir = value();
            if (dir.empty()) throw plinket::failure("--store: empty directory name");
            o.store = std::string(dir);
        } else if (name == "--answer") {
            auto n = parse_number("--answer", value(), 999);
            // parse_number enforces just the upper limit, hence the separate test that leaves
            // three-digit statuses.
            if (n < 100) throw plinket::failure("--answer: status must be from 100 to 999");
            o.answer = static_cast<unsigned>(n);
        } else if (name == "--get-answer") {
            auto n = parse_number("--get-answer", value(), 999);
            if (n < 100) throw plinket::failure("--get-answer: status must be from 100 to 999");
            o.get_answer = static_cast<unsigned>(n);
        } else if (name == "--answer-file") {
            auto file = value();
            if (file.empty()) throw plinket::failure("--answer-file: empty file name");
            // Only the name is kept here; main loads the bytes into answer_bytes before it accepts
            // connections.
            o.answer_file = std::string(file);
        } else if (name == "--answer-count") {
            // 0 is valid and differs from leaving the option out: with 0 no request meets what is
            // forced, without the option every request is eligible.
            o.answer_count = parse_number("--answer-count", value(), std::uint64_t{1} << 62);
        } else if (name == "--retry-after") {
            auto text = value();
            // The text becomes a header field, where a CR or LF would end the line early. Taking c
            // as unsigned char matters: as a signed char, bytes from 0x80 up would be negative and
            // count as control characters.
            if (text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) {
                    return (c < 0x20 && c != '\t') || c == 0x7f;
                }))
                throw plinket::failure("--retry-after: not a header value: '" + std::string(text) + "'");
            o.retry_after = std::string(text);
        } else if (name == "--fault") {
            o.fault = parse_fault(value());
        } else if (name == "--delay-ms") {
            // The upper limit is one day: 24 * 60 * 60 * 1000 ms.
            o.delay = std::chrono::milliseconds(parse_number("--delay-ms", value(), 86'400'000));
        } else if (name == "--delay-jitter-ms") {
            o.delay_jitter = std::chrono::milliseconds(parse_number("--delay-jitter-ms", value(), 86'400'000));
        } else if (name == "--rate") {
            o.rate = parse_number("--rate", value(), std::uint64_t{1} << 40);
            // read_slowly divides by the rate, so 0 must not get through.
            if (o.rate == 0) throw plinket::failure("--rate: must be at least 1 byte per second");
        } else {
            throw plinket::failure("unknown argument '" + std::string(arg) + "' (see --help)");
        }
    }
    // Both only change what is forced: without it they would be silently meaningless.
    const bool forcing = o.answer || !o.answer_file.empty() || o.fault != fault_mode::none;
    // --get-answer isn't part of `forcing`, because the count covers POSTs only. Testing the
    // optional rather than its value means "--answer-count 0" needs company too.
    if (o.answer_count && !forcing) throw plinket::failure("--answer-count: needs --answer, --answer-file or --fault");
    if (!o.retry_after.empty() && !o.answer) throw plinket::failure("--retry-after: needs --answer");
    // Compares with the default of 0, so an explicit "--delay-jitter-ms 0" is accepted with any
    // fault mode.
    if (o.delay_jitter.count() != 0 && o.fault != fault_mode::slow)
        throw plinket::failure("--delay-jitter-ms: needs --fault slow");
    return o;
}

std::string help_text() {
    // The raw string is printed as it stands, line breaks included. Its defaults and mode names
    // are typed by hand, so they must change together with the initializers in options.h and the
    // fault table; for example, 20480 here is 20 * 1024 there.
    return R"(Usage: plinket-docserver [OPTION]...
A local document server for plinket: stores the blobs POSTed to
/api/v1/device/{MAC}/document/{type} and serves them back on GET.

Options:
  --listen ADDR:PORT  address to listen on (default 127.0.0.1:9007); PORT 0 picks a
                      free port. The first line of output names the actual address:
                      "plinket-docserver: listening on ADDR:PORT"
  --store DIR         directory for the stored blobs, created if missing
                      (default ./docserver-store); one file per device and type
  --show              after storing a blob, print its inner subdocument as one JSON line
  --answer N          answer every document POST with status N (100 to 999), without
                      checking the blob; the blob is stored only when N is 200 and the
                      blob is well-formed
  --get-answer N      answer every document GET with status N (100 to 999) and a
                      one-line text body; stored documents are untouched, and
                      --answer-count does not count GETs
  --fault MODE        misbehave on every request, after reading it:
                        close              close the connection without answering
                        garbage            answer "this is not http" and close
                        stall              answer nothing; wait until the client closes
                        endless            200 with an endless chunked body
                        reset              reset the connection (RST) after reading only
                                           part of the request body
                        status-then-close  send only "HTTP/1.1 200 OK" and close
                        ok-then-garbage    a complete 200 header, then bytes that are no
                                           valid body, then close
                        slow               wait --delay-ms (plus up to --delay-jitter-ms),
                                           then answer normally
                        early-answer       answer right after the request's header (the
                                           --answer status, default 413), then neither read
                                           nor close until the client does
                        slow-read          read the request at --rate bytes per second through
                                           a small receive window, as over a slow link, then
                                           answer normally
                        early-answer-then-read
                                           answer right after the request's header as
                                           early-answer does, wait --delay-ms, then read the
                                           body and store the blob as usual
                        trickle            answer normally, but a byte at a time, --delay-ms
                                           apart
  --answer-file FILE  answer every request with the bytes of FILE as they stand, then wait
                      until the client closes; nothing is stored. With --fault
                      early-answer, early-answer-then-read or trickle: what they send
  --answer-count K    --answer, --answer-file and --fault meet only the first K document
                      POSTs (counted over all connections); every other request, and
                      every later one, is served as usual
  --retry-after V     forced --answer answers carry the header "Retry-After: V"
  --delay-ms N        delay for --fault slow, early-answer-then-read and trickle, in
                      milliseconds (default 1000)
  --delay-jitter-ms N for --fault slow: each request waits up to N milliseconds more
                      (default 0), the extra drawn from a fixed pseudo-random sequence
                      by the request's number over all connections, so that answers
                      come back in another order than their requests went out, the
                      same way in every run
  --rate N            bytes per second for --fault slow-read (default 20480)
  -h, --help          show this help and exit

Answers (each with a one-line text body):
  200 stored          POST of a well-formed blob with "Content-type: application/msgpack"
  400                 malformed blob or bad percent-encoding, with the reason
  404                 unknown path, or GET of a document that was never stored
  405                 other method on a document path ("Allow: GET, POST"), or a
                      forced --get-answer 405 ("Allow: POST")
  413                 body larger than the limit (2 GiB)
  415                 content type other than application/msgpack
GET on a document path answers 200 with the stored blob as application/msgpack.
Each request is logged on standard output as one line, e.g.
  POST device=aabbccddeeff type=lan bytes=59 status=200
)";
}

}  // namespace docserver
