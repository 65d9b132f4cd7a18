#pragma once
// Where documents live: one file per device and type, directly in the store directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace docserver {

// The two raw (still percent-encoded) segments of a document path.
struct document_address {
    std::string device;
    std::string type;
};

// Splits "/api/v1/device/{MAC}/document/{type}" (a query is ignored); nullopt for any other path.
std::optional<document_address> parse_document_path(std::string_view target);

// Decodes %XX escapes; throws plinket::failure on a malformed escape.
std::string percent_decode(std::string_view segment);

// "{type}@{device}.msgpack", each part with every byte outside [A-Za-z0-9._-] written as %XX,
// so the name never holds a '/' and is never "." or "..". Throws plinket::failure when the
// name would be too long for the file system.
std::string document_file_name(std::string_view device, std::string_view type);

// Writes `blob` to dir/name through a temporary file and a rename, so a reader never sees a
// half-written document. Throws plinket::failure naming the file and the reason.
void write_document(const std::filesystem::path& dir, const std::string& name, std::string_view blob);

}  // namespace docserver
