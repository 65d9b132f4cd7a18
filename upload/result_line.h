#pragma once
// The one line a run prints for the server's answer.
#include <string>

namespace plinket {

// The one line a run prints for the server's status, without the line break:
// "Request successful" for 200, "Request failed with http response -  N" (two blanks) otherwise.
std::string result_line(unsigned status);

}  // namespace plinket
