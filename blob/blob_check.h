#pragma once
// What a good blob is: a one-entry map "parameters" holding one parameter
// {"name": str, "value": str or bin holding one MessagePack document, "dataType": 12}.
#include <string>
#include <string_view>

namespace plinket {

// Checks the envelope and returns the bytes of the inner subdocument (a view into `blob`).
// Throws plinket::failure with a one-line reason when the blob is malformed.
std::string_view check_blob(std::string_view blob);

// Checks that `doc` is exactly one complete MessagePack value; throws plinket::failure otherwise.
void check_document(std::string_view doc);

}  // namespace plinket
