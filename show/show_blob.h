#pragma once
// A blob back to JSON: the whole envelope with the parameter's value decoded in place, or only
// the subdocument's content, the JSON text plinket read.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "files/input_file.h"
#include "show/json_writer.h"

namespace plinket {

struct show_request {
    json_layout layout = json_layout::indented;
    bool content_only = false;  // only the value of the subdocument's one entry
};

// Writes the blob as JSON text and a line break to `sink`, in pieces of at most 1 MiB as the text
// is made, once a first pass over the whole blob has found it good, so that nothing is written
// when it fails: plinket::failure "name: offset N: ..." when the blob is malformed or memory runs
// out, or (content_only) when it is not plinket's envelope around a one-entry map (a blob that
// does not start with a map is refused at once), or its content holds a value that JSON can't
// hold. Failures of `sink` pass through. With `source`, the file the blob lies in, the pages
// written are given back as the writing goes on.
void show_blob(std::span<const unsigned char> blob, const std::string& name, const show_request& request,
               const std::function<void(std::string_view)>& sink, file_bytes* source = nullptr);

// One MessagePack value as JSON on one line without the line break, for logs (no envelope).
std::string msgpack_to_json_line(std::string_view doc);

}  // namespace plinket
