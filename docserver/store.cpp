/*
 * Turns a request target into a device and type, builds one flat file name from them, and stores a
 * blob under that name. The path is split while still percent-encoded, so an escaped slash (%2F)
 * stays inside its segment and becomes a '/' only in percent_decode. document_file_name then
 * escapes the decoded bytes afresh, so different spellings of one segment lead to the same file.
 * The only state shared between calls is the counter that keeps temporary names apart.
 */
#include "store.h"

#include "common/failure.h"
#include "common/hex_digits.h"
#include "common/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace docserver {
namespace {

constexpr std::string_view prefix = "/api/v1/device/";
constexpr std::string_view middle = "/document/";
constexpr std::size_t name_max = 255;

void escape_into(std::string& out, std::string_view s) {
    // Unsigned matters: a byte of 0x80 or more in a signed char would give a negative index below.
    // ':' (0x3A) comes out as "%3A".
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += plinket::upper_hex_digits[c >> 4];
            out += plinket::upper_hex_digits[c & 15];
        }
    }
}

}  // namespace

std::optional<document_address> parse_document_path(std::string_view target) {
    // Absolute form "http://host/path" is legal in a request line; only its path matters.
    if (target.starts_with("http://")) {
        auto slash = target.find('/', 7);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // Without a '?', find gives npos and substr keeps the whole target.
    target = target.substr(0, target.find('?'));
    if (!target.starts_with(prefix)) return std::nullopt;
    target.remove_prefix(prefix.size());
    auto slash = target.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view device = target.substr(0, slash);
    // Keeps the slash, since `middle` starts with one.
    std::string_view rest = target.substr(slash);
    if (!rest.starts_with(middle)) return std::nullopt;
    std::string_view type = rest.substr(middle.size());
    if (type.find('/') != std::string_view::npos) return std::nullopt;
    return document_address{std::string(device), std::string(type)};
}

std::string percent_decode(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Both digits must lie inside the segment: "%4" fails here, while "%41" passes with i = 0
        // and size 3 and gives 'A'.
        if (i + 2 < segment.size()) {
            int hi = plinket::hex_value(static_cast<unsigned char>(segment[i + 1]));
            int lo = plinket::hex_value(static_cast<unsigned char>(segment[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        throw plinket::failure("bad percent-escape at byte " + std::to_string(i) + " of '" + std::string(segment) +
                               "'");
    }
    return out;
}

std::string document_file_name(std::string_view device, std::string_view type) {
    std::string name;
    escape_into(name, type);
    // escape_into turns '@' into "%40", so this is the only '@' in the name and the two parts
    // can't run together ambiguously.
    name += '@';
    escape_into(name, device);
    name += ".msgpack";
    // Counts escaped bytes, where one input byte may take three.
    if (name.size() > name_max)
        throw plinket::failure("device and type are too long to store (file name of " + std::to_string(name.size()) +
                               " bytes)");
    return name;
}

void write_document(const std::filesystem::path& dir, const std::string& name, std::string_view blob) {
    // Atomic because connections run in their own threads; the process id keeps other processes
    // apart.
    static std::atomic<unsigned long> counter{0};
    // A leading dot and no '@': never a document's name, so a GET can't see a partial file.
    auto temp = dir / (".incoming-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) plinket::throw_errno("cannot create " + temp.string(), errno);
    if (!plinket::write_all(fd, blob.data(), blob.size())) {
        // Saved first, because close and unlink may overwrite errno.
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        plinket::throw_errno("cannot write " + temp.string(), err);
    }
    // close can report a delayed write error, so the file isn't renamed until it succeeds.
    if (close(fd) != 0) {
        int err = errno;
        unlink(temp.c_str());
        plinket::throw_errno("cannot write " + temp.string(), err);
    }
    auto target = dir / name;
    // Both names are in the same directory, so rename replaces an existing document in one step.
    if (rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        plinket::throw_errno("cannot rename " + temp.string() + " to " + target.string(), err);
    }
}

}  // namespace docserver
