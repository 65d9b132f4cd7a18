#pragma once
// One subdocument's four values, checked: what plinket takes from its command line and
// plinket-batch from a manifest row.
#include <string_view>

#include "common/failure.h"
#include "common/run_values.h"

namespace plinket {

// A value that holds a NUL byte: a manifest field can, a command line can't, and a file name would
// end at it. A kind of its own, so that plinket-batch can say which manifest line holds it.
struct nul_byte_failure : failure {
    using failure::failure;
};

// The run's values, or the failure for values that plinket refuses, in this order: one that holds
// a NUL byte (nul_byte_failure, `the field "tr181" holds a NUL byte`), a type with a '/', a type
// or MAC address that is "." or "..".
run_values checked_run_values(std::string_view subdoc_json, std::string_view subdoc_type, std::string_view tr181,
                              std::string_view mac);

}  // namespace plinket
