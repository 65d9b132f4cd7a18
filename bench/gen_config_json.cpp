// gen-config-json SIZE_MIB OUTPUT
// Writes a deterministic, config-like JSON document of about SIZE_MIB MiB: devices with
// interfaces and rule lists, a large map of leases and a long flat array of samples, with
// escapes, raw UTF-8, integers of every MessagePack width and floats of many written forms.
// Every object has distinct keys and every number fits -2^63..2^64-1, so strict parsers take it.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Buffered output that tracks how many bytes the document has so far and whether the next
// value needs a comma before it (false right after an opening bracket or a key).
struct sink {
    // Opened and closed by main; the functions below only write to it.
    std::FILE* file = nullptr;
    std::string path;
    std::string buffer;
    // Bytes already handed to fwrite. Adding the pending buffer gives the document's length
    // whenever a flush happened.
    std::uint64_t flushed = 0;
    bool need_comma = false;
};

std::uint64_t size(const sink& s) { return s.flushed + s.buffer.size(); }

// Writes out everything pending. A short write throws, which ends generate and lands in main's
// catch; the count moves only after the whole buffer was accepted.
void flush(sink& s) {
    if (!s.buffer.empty() && std::fwrite(s.buffer.data(), 1, s.buffer.size(), s.file) != s.buffer.size())
        throw std::runtime_error("cannot write " + s.path);
    s.flushed += s.buffer.size();
    s.buffer.clear();
}

void put(sink& s, std::string_view text) {
    s.buffer.append(text);
    // The 1 MiB mark is tested only here. Code that pushes single characters straight into the
    // buffer can pass it, and the next put then empties the buffer.
    if (s.buffer.size() >= (std::size_t{1} << 20)) flush(s);
}

// Runs once before each array element and each key. For [1,2] the bracket leaves the flag false,
// so 1 gets no comma but sets the flag, and 2 gets one.
void separate(sink& s) {
    if (s.need_comma) s.buffer.push_back(',');
    s.need_comma = true;
}

// `ws` goes after the comma, so large sections read one entry per line.
void open(sink& s, char bracket, std::string_view ws = {}) {
    separate(s);
    put(s, ws);
    s.buffer.push_back(bracket);
    // Undoes what separate has just set, since the first entry of the new container takes no
    // comma.
    s.need_comma = false;
}

void close(sink& s, char bracket) {
    s.buffer.push_back(bracket);
    // The closed container is itself a value of its parent, so whatever follows needs a comma,
    // even after an empty one. This is why one flag is enough and no stack of open containers is
    // kept.
    s.need_comma = true;
}

// The name goes out as it is, so it must already be valid inside JSON quotes. Clearing the flag at
// the end keeps a comma from landing between the colon and the value.
void key(sink& s, std::string_view name, std::string_view ws = {}) {
    separate(s);
    put(s, ws);
    s.buffer.push_back('"');
    put(s, name);
    put(s, "\":");
    s.need_comma = false;
}

// `json` is the string's content as it stands between the quotes, escapes included.
void str(sink& s, std::string_view json) {
    separate(s);
    s.buffer.push_back('"');
    put(s, json);
    s.buffer.push_back('"');
}

// The literal must be one complete JSON value; nothing here checks it.
void raw(sink& s, std::string_view literal) {
    separate(s);
    put(s, literal);
}

void uint(sink& s, std::uint64_t v) {
    // The largest value, 2^64-1, has 20 digits, so the conversion always fits and its error code
    // needs no look.
    std::array<char, 24> text{};
    auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
    raw(s, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

// A negative integer written as "-" and its magnitude, so -2^63 needs no special case.
void neg(sink& s, std::uint64_t magnitude) {
    // 2^63 has 19 digits, 20 characters with the sign. A magnitude of 0 would come out as "-0";
    // the callers here start at 1.
    std::array<char, 24> text{'-'};
    auto end = std::to_chars(text.data() + 1, text.data() + text.size(), magnitude).ptr;
    raw(s, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

// Shortest round-trip form, kept a float by its written form ("3" would read as an integer).
void real(sink& s, double v) {
    std::array<char, 40> text{};
    // Two bytes are held back for the ".0" that may follow: 3.0 is written "3" and becomes "3.0",
    // while 1e300 is written "1e+300" and stays. The value must be finite, as JSON has no form for
    // infinity or NaN.
    auto end = std::to_chars(text.data(), text.data() + text.size() - 2, v).ptr;
    std::string_view written(text.data(), static_cast<std::size_t>(end - text.data()));
    if (written.find_first_of(".e") == std::string_view::npos) {
        *end++ = '.';
        *end++ = '0';
    }
    raw(s, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

// Each kv_ helper writes one whole object member: the key clears the comma flag and the value sets
// it again.
void kv_str(sink& s, std::string_view k, std::string_view json) { key(s, k); str(s, json); }
void kv_uint(sink& s, std::string_view k, std::uint64_t v) { key(s, k); uint(s, v); }
void kv_raw(sink& s, std::string_view k, std::string_view literal) { key(s, k); raw(s, literal); }
void kv_real(sink& s, std::string_view k, double v) { key(s, k); real(s, v); }
void kv_bool(sink& s, std::string_view k, bool v) { kv_raw(s, k, v ? "true" : "false"); }

// splitmix64: tiny, fast and the same on every machine, so the document is reproducible.
struct rng {
    // Passed by reference everywhere, so each draw moves it on. Adding, dropping or reordering one
    // draw changes all the random content after it.
    std::uint64_t state;
};

std::uint64_t next(rng& r) {
    std::uint64_t z = (r.state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Uniform in [lo, hi]; hi - lo + 1 never wraps for the ranges used here.
std::uint64_t between(rng& r, std::uint64_t lo, std::uint64_t hi) { return lo + next(r) % (hi - lo + 1); }

// 0 percent is never true and 100 always is; either way one draw is spent.
bool chance(rng& r, unsigned percent) { return next(r) % 100 < percent; }

template <std::size_t N>
std::string_view pick(rng& r, const std::array<std::string_view, N>& items) {
    return items[next(r) % N];
}

// One random integer from each width class in turn: fixint, 8, 16, 32 and 64 bits, either sign.
void any_int(sink& s, rng& r, unsigned cls) {
    constexpr std::uint64_t two32 = std::uint64_t{1} << 32;
    constexpr std::uint64_t two63 = std::uint64_t{1} << 63;
    // The remainder lets callers pass a raw random number for a random class, or a counter from 0
    // to 9 to get each class once.
    switch (cls % 10) {
        case 0: uint(s, between(r, 0, 127)); break;
        case 1: uint(s, between(r, 128, 255)); break;
        case 2: uint(s, between(r, 256, 65535)); break;
        case 3: uint(s, between(r, 65536, two32 - 1)); break;
        // The span here is 2^64 - 2^32, which still fits. Starting at 0 instead would make hi - lo
        // + 1 wrap to 0, and the remainder would divide by zero.
        case 4: uint(s, between(r, two32, UINT64_MAX)); break;
        case 5: neg(s, between(r, 1, 32)); break;
        case 6: neg(s, between(r, 33, 128)); break;
        case 7: neg(s, between(r, 129, 32768)); break;
        // two32 / 2 is 2^31, the largest magnitude a negative 32-bit integer can have; the next
        // case starts one above it and ends at 2^63, the 64-bit limit.
        case 8: neg(s, between(r, 32769, two32 / 2)); break;
        default: neg(s, between(r, two32 / 2 + 1, two63)); break;
    }
}

double any_real(rng& r) {
    static constexpr std::array<double, 9> scale{1e-300, 1e-20, 1e-5, 1e-1, 1.0, 1e3, 1e9, 1e23, 1e300};
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53 into [0,
    // 1). With the largest scale 1e300 the result stays finite, as real requires.
    double unit = static_cast<double>(next(r) >> 11) * 0x1.0p-53;
    double v = unit * scale[next(r) % scale.size()];
    return chance(r, 30) ? -v : v;
}

// Fragments of text as they stand in JSON: escapes, surrogate pairs and raw UTF-8 among plain words.
constexpr std::array<std::string_view, 24> words{
    "uplink",        "backup",  "primary",  "guest",       "caf\\u00e9",         "\\\"quoted\\\"",
    "C:\\\\cfg\\\\", "line\\n", "tab\\t",   "\\ud83d\\ude00", "é",               "日本",
    "😀",            "Ωmega",   "naïve",    "a/b\\/c",     "\\u0001ctl",         "cr\\r\\b\\f",
    "zone",          "VLAN",    "mesh",     "Straße",      "\\u65e5\\u672c\\u8a9e", "wifi",
};

void text(sink& s, rng& r, std::size_t approx_bytes) {
    separate(s);
    s.buffer.push_back('"');
    // Counts source bytes, with one extra per word for the space. With a goal of 10, "uplink"
    // makes it 7 and "zone" makes it 12, so the string ends as the 11 bytes "uplink zone". A goal
    // of 0 gives an empty string. Words go in whole, so no escape is ever cut in half.
    std::size_t used = 0;
    while (used < approx_bytes) {
        auto w = pick(r, words);
        if (used) s.buffer.push_back(' ');
        put(s, w);
        used += w.size() + 1;
    }
    s.buffer.push_back('"');
}

void label(sink& s, std::string_view prefix, std::uint64_t n) {
    std::array<char, 64> text{};
    // This copy isn't bounded, so the prefix must be short: up to 20 digits have to fit after it
    // in the 64 bytes.
    auto p = std::copy(prefix.begin(), prefix.end(), text.data());
    p = std::to_chars(p, text.data() + text.size(), n).ptr;
    str(s, std::string_view(text.data(), static_cast<std::size_t>(p - text.data())));
}

// Uses the low 32 bits of n, so 258 gives 02:00:00:00:01:02. The text is 17 characters and its
// terminator.
void mac(sink& s, std::uint64_t n) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:%02x:%02x:%02x:%02x", unsigned(n >> 24 & 0xff), unsigned(n >> 16 & 0xff),
                  unsigned(n >> 8 & 0xff), unsigned(n & 0xff));
    str(s, text);
}

void ipv4(sink& s, std::uint64_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "10.%u.%u.%u", unsigned(n >> 16 & 0xff), unsigned(n >> 8 & 0xff),
                  unsigned(n & 0xff));
    str(s, text);
}

// Boundary values of every integer width and floats of many written forms, once per document.
void header(sink& s, double mib) {
    key(s, "schema", " ");
    str(s, "config/v3");
    kv_str(s, "generator", "gen-config-json");
    kv_real(s, "target_mib", mib);
    key(s, "limits");
    open(s, '[');
    for (auto v : {"0", "1", "127", "128", "255", "256", "65535", "65536", "4294967295", "4294967296",
                   "9223372036854775807", "9223372036854775808", "18446744073709551615", "-0", "-1", "-32",
                   "-33", "-128", "-129", "-32768", "-32769", "-2147483648", "-2147483649",
                   "-9223372036854775808"})
        raw(s, v);
    close(s, ']');
    key(s, "floats");
    open(s, '[');
    // These go out as text because real would normalise them: 1E2 would become 100.0 and 7e0 would
    // become 7.0.
    for (auto v : {"1.5", "-0.0", "1e300", "6.02e23", "0.1", "1.0", "7e0", "1E2", "-2.5E-3", "0e0", "100.000",
                   "5e-324", "1.7976931348623157e308", "-1e-300", "2.2250738585072014e-308", "123456789.987654321"})
        raw(s, v);
    close(s, ']');
    key(s, "strings");
    open(s, '{');
    kv_str(s, "empty", "");
    // In a raw string literal the backslashes reach the file as they stand, so the reader has to
    // decode every escape.
    kv_str(s, "escapes", R"(\" \\ \/ \b \f \n \r \t \u0000 \u001f \u00e9 \u20ac \ud83d\ude00)");
    kv_str(s, "utf8", "é 日本 😀 Ωmega Straße ñ ü");
    // 31 bytes is the longest string MessagePack can write with a one-byte header; the next entry
    // is one byte over.
    kv_str(s, "len31", "abcdefghijklmnopqrstuvwxyz01234");
    kv_str(s, "len32", "abcdefghijklmnopqrstuvwxyz012345");
    close(s, '}');
    key(s, "empty");
    open(s, '{');
    key(s, "object");
    open(s, '{');
    close(s, '}');
    key(s, "array");
    open(s, '[');
    close(s, ']');
    close(s, '}');
}

// A PEM-like trust store: one string far longer than 64 KiB when the document is big enough.
void trust_store(sink& s, rng& r, std::uint64_t bytes) {
    static constexpr std::string_view b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    key(s, "trust_store", "\n");
    open(s, '[');
    open(s, '{');
    kv_str(s, "name", "root-ca");
    key(s, "pem");
    separate(s);
    // The quotes are part of this literal and of the closing one, because the string is written
    // piece by piece instead of through str. The buffer can then be flushed between lines.
    put(s, "\"-----BEGIN CERTIFICATE-----\\n");
    // A line takes 66 bytes in the file: 64 characters and the two of the escape. The count rounds
    // up, so 81920 bytes give 1242 lines, or 81972 bytes.
    for (std::uint64_t line = 0; line * 66 < bytes; ++line) {
        for (int i = 0; i < 64; ++i) s.buffer.push_back(b64[next(r) % 64]);
        put(s, "\\n");
    }
    put(s, "-----END CERTIFICATE-----\\n\"");
    close(s, '}');
    close(s, ']');
}

void interface(sink& s, rng& r, std::uint64_t device, unsigned i) {
    static constexpr std::array<std::string_view, 4> names{"eth0", "eth1", "wlan0", "wlan1"};
    static constexpr std::array<std::string_view, 3> kinds{"ethernet", "wifi", "bridge"};
    open(s, '{');
    kv_str(s, "name", names[i % names.size()]);
    kv_str(s, "type", pick(r, kinds));
    kv_bool(s, "enabled", chance(r, 80));
    kv_uint(s, "mtu", chance(r, 70) ? 1500 : 9000);
    kv_uint(s, "vlan", between(r, 1, 4094));
    key(s, "ipv4");
    open(s, '{');
    key(s, "address");
    ipv4(s, device * 4 + i);
    kv_uint(s, "prefix", between(r, 8, 30));
    if (chance(r, 50)) kv_raw(s, "gateway", "null");
    else { key(s, "gateway"); ipv4(s, device * 4); }
    close(s, '}');
    key(s, "ipv6");
    open(s, '[');
    // The count is drawn once, in the initialiser. 0 leaves an empty array, and the second address
    // differs from the first.
    for (unsigned k = 0, n = unsigned(between(r, 0, 2)); k < n; ++k) str(s, k ? "2001:db8::1" : "fe80::1");
    close(s, ']');
    key(s, "stats");
    open(s, '[');
    for (unsigned k = 0; k < 6; ++k) any_int(s, r, unsigned(next(r)));
    close(s, ']');
    close(s, '}');
}

void rule(sink& s, rng& r, unsigned seq) {
    static constexpr std::array<std::string_view, 3> actions{"accept", "drop", "reject"};
    static constexpr std::array<std::string_view, 4> protos{"tcp", "udp", "icmp", "any"};
    open(s, '{');
    kv_uint(s, "seq", seq);
    kv_str(s, "action", pick(r, actions));
    kv_str(s, "proto", pick(r, protos));
    kv_str(s, "src", chance(r, 50) ? "10.0.0.0/8" : "0.0.0.0/0");
    kv_uint(s, "dst_port", between(r, 1, 65535));
    key(s, "comment");
    text(s, r, between(r, 0, 60));
    close(s, '}');
}

// A nested match expression, a few levels deeper than the rest of the device.
void policy(sink& s, rng& r) {
    // Gives {"match":{"any":[{"all":[{"field":"dscp","in":[...]},[[null,true]]]}]},"weight":...}.
    // The sink doesn't check brackets, so each close must mirror its open by hand.
    key(s, "policy");
    open(s, '{');
    key(s, "match");
    open(s, '{');
    key(s, "any");
    open(s, '[');
    open(s, '{');
    key(s, "all");
    open(s, '[');
    open(s, '{');
    kv_str(s, "field", "dscp");
    key(s, "in");
    open(s, '[');
    for (unsigned k = 0; k < 3; ++k) uint(s, between(r, 0, 63));
    close(s, ']');
    close(s, '}');
    open(s, '[');
    open(s, '[');
    raw(s, "null");
    raw(s, "true");
    close(s, ']');
    close(s, ']');
    close(s, ']');
    close(s, '}');
    close(s, ']');
    close(s, '}');
    kv_real(s, "weight", any_real(r));
    close(s, '}');
}

void device(sink& s, rng& r, std::uint64_t n) {
    open(s, '{', "\n  ");
    kv_uint(s, "id", n);
    key(s, "name");
    label(s, "gw-", n);
    key(s, "mac");
    mac(s, n);
    kv_bool(s, "enabled", chance(r, 90));
    kv_str(s, "model", "Router \\\"X\\\" 日本 é 😀");
    key(s, "description");
    // The upper limit is drawn first: about one device in ten may get up to 400 bytes, the others
    // up to 120.
    text(s, r, between(r, 10, chance(r, 10) ? 400 : 120));
    // Raw, because one choice is null and the other a string that brings its own quotes.
    kv_raw(s, "location", chance(r, 50) ? "null" : "\"rack \\u00e9 \\ud83d\\ude00\"");
    key(s, "firmware");
    open(s, '{');
    kv_str(s, "version", "2.14.7-rc1");
    kv_uint(s, "build", 65535);
    kv_bool(s, "signed", true);
    kv_uint(s, "checksum", next(r));
    close(s, '}');
    key(s, "counters");
    open(s, '{');
    static constexpr std::array<std::string_view, 10> names{"uptime_s", "drops", "vlans", "sessions", "rx_bytes",
                                                            "delta",    "skew",  "offset", "balance", "epoch"};
    // The position is also the width class, so the ten names match the ten cases of any_int and
    // every device holds each class once.
    for (unsigned k = 0; k < names.size(); ++k) {
        key(s, names[k]);
        any_int(s, r, k);
    }
    close(s, '}');
    key(s, "metrics");
    open(s, '{');
    kv_raw(s, "load", "1.5");
    kv_raw(s, "temp_c", "-0.0");
    kv_raw(s, "ratio", "0.1");
    kv_raw(s, "avogadro", "6.02e23");
    kv_raw(s, "ceiling", "1e300");
    kv_real(s, "sample", any_real(r));
    kv_real(s, "mean", any_real(r));
    close(s, '}');
    key(s, "interfaces");
    open(s, '[');
    for (unsigned i = 0, count = unsigned(between(r, 1, 4)); i < count; ++i) interface(s, r, n, i);
    close(s, ']');
    key(s, "firewall");
    open(s, '{');
    kv_str(s, "default", "drop");
    key(s, "rules");
    open(s, '[');
    // Sequence numbers run 10, 20, 30 and so on.
    for (unsigned i = 0, count = unsigned(between(r, 0, 6)); i < count; ++i) rule(s, r, 10 * (i + 1));
    close(s, ']');
    close(s, '}');
    policy(s, r);
    key(s, "tags");
    open(s, '[');
    for (unsigned i = 0, count = unsigned(between(r, 0, 3)); i < count; ++i) str(s, pick(r, words));
    close(s, ']');
    close(s, '}');
}

void lease(sink& s, rng& r, std::uint64_t n) {
    std::array<char, 32> name{};
    // The digits go right behind the six bytes of the prefix. These names are keys of one object,
    // and they stay distinct because n grows with each call.
    auto end = std::to_chars(std::copy_n("lease-", 6, name.data()), name.data() + name.size(), n).ptr;
    key(s, std::string_view(name.data(), static_cast<std::size_t>(end - name.data())), "\n  ");
    open(s, '{');
    key(s, "ip");
    ipv4(s, n);
    key(s, "mac");
    mac(s, n);
    kv_uint(s, "expires", between(r, 1700000000, 4102444800));
    key(s, "host");
    label(s, "host-", n);
    close(s, '}');
}

void sample(sink& s, rng& r) {
    if (chance(r, 25)) real(s, any_real(r));
    else any_int(s, r, unsigned(next(r)));
}

void generate(sink& s, double mib) {
    // Fractions of a MiB are fine. main allows at most 2^20 MiB, so this is at most 2^40 and the
    // percentages below can't overflow.
    const auto target = static_cast<std::uint64_t>(mib * 1024 * 1024);
    // The fixed seed makes the same size give the same document.
    rng r{0x706c696e6b6574u};
    open(s, '{');
    header(s, mib);
    // An eighth of the target up to 80 KiB, a limit reached from 640 KiB on; at 0.1 MiB it is
    // 13107 bytes.
    trust_store(s, r, std::min<std::uint64_t>(80 * 1024, target / 8));
    // Share the rest: 70% devices, 15% a big map, 15% a long flat array; each stops at its mark.
    const std::uint64_t start = size(s);
    // Holds back 64 bytes for what follows the sections. If the header and trust store have used
    // up the target, the budget is 0 rather than a wrapped huge number, and all three sections
    // stay empty.
    const std::uint64_t budget = target > start + 64 ? target - start - 64 : 0;
    key(s, "devices", "\n");
    open(s, '[');
    // The marks are cumulative: 70, 85 and 100 percent. Size is tested before each entry, so a
    // section can pass its mark by part of its last entry, and the next one gets that much less.
    for (std::uint64_t n = 0; size(s) < start + budget * 70 / 100; ++n) device(s, r, n);
    close(s, ']');
    key(s, "leases", "\n");
    open(s, '{');
    for (std::uint64_t n = 0; size(s) < start + budget * 85 / 100; ++n) lease(s, r, n);
    close(s, '}');
    key(s, "samples", "\n");
    open(s, '[');
    while (size(s) < start + budget) sample(s, r);
    close(s, ']');
    // Carriage return and tab are legal whitespace between JSON tokens, so a parser has to skip
    // them here.
    key(s, "complete", "\r\n\t");
    raw(s, "true");
    close(s, '}');
    // put and not raw, which would add a comma after the closing brace.
    put(s, "\n");
    // Writes the tail that never reached the 1 MiB mark; without this it would be lost.
    flush(s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen-config-json SIZE_MIB OUTPUT\n");
        return 2;
    }
    char* end = nullptr;
    const double mib = std::strtod(argv[1], &end);
    // Refuses text with no number and text with something after it, such as "10x". The negated
    // range also refuses NaN, for which every comparison is false.
    if (end == argv[1] || *end != '\0' || !(mib > 0 && mib <= 1024 * 1024)) {
        std::fprintf(stderr, "gen-config-json: size must be a positive number of MiB, not '%s'\n", argv[1]);
        return 2;
    }
    sink s;
    s.path = argv[2];
    // Binary mode keeps line breaks as written, so the file's length matches the count. An
    // existing file is emptied.
    s.file = std::fopen(argv[2], "wb");
    if (!s.file) {
        std::perror(argv[2]);
        return 1;
    }
    try {
        generate(s, mib);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gen-config-json: %s\n", e.what());
        // Closes the file but leaves what was written so far in place.
        std::fclose(s.file);
        return 1;
    }
    // stdio may still hold data, so a full disk can show up only at this point.
    if (std::fclose(s.file) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
