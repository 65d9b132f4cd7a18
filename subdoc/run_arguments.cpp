// The four values checked before anything is read: bytes a file name or a request path can't take.
#include "subdoc/run_arguments.h"

#include <string>
#include <utility>

#include "files/work_file.h"

namespace plinket {
namespace {

void refuse_nul(const char* field, std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        throw nul_byte_failure(std::string("the field \"") + field + "\" holds a NUL byte");
}

// A path segment of "." or ".." names no resource of its own: a server or proxy that removes dot
// segments (RFC 3986) would take the blob to another address.
void refuse_dot_segment(const char* what, const std::string& value) {
    if (value == "." || value == "..")
        throw failure(std::string("cannot use the ") + what + " \"" + value + "\" in the request path: it is '" + value +
                      "', a segment that servers and proxies remove, which would post the blob to another address");
}

}  // namespace

run_values checked_run_values(std::string_view subdoc_json, std::string_view subdoc_type, std::string_view tr181,
                              std::string_view mac) {
    refuse_nul("subdoc_json", subdoc_json);
    refuse_nul("subdoc_type", subdoc_type);
    refuse_nul("tr181", tr181);
    refuse_nul("mac", mac);
    run_values run{std::string(subdoc_json), std::string(subdoc_type), std::string(tr181), std::string(mac), {}};
    run.msgpack_bin = work_file_name(run.subdoc_type);
    refuse_dot_segment("subdocument type", run.subdoc_type);
    refuse_dot_segment("MAC address", run.macAddr);
    return run;
}

}  // namespace plinket
