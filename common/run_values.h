#pragma once
// The values of one run, as the command line gives them.
#include <string>

namespace plinket {

// Set once from the command line and read-only afterwards.
struct run_values {
    std::string subdoc_json;  // path of the JSON file
    std::string subdoc_type;  // type name: inner key, work file stem, last path segment
    std::string tr181;        // parameter name carried in the envelope
    std::string macAddr;      // device segment of the request path
    std::string msgpack_bin;  // work file name: subdoc_type + ".msgpack"
};

}  // namespace plinket
