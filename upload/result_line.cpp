// The result line from the status of the final answer.
#include "upload/result_line.h"

namespace plinket {

std::string result_line(unsigned status) {
    if (status == 200) return "Request successful";
    // The trailing blank of the text and the separating blank give two blanks before the number.
    return "Request failed with http response - " + std::string(" ") + std::to_string(status);
}

}  // namespace plinket
