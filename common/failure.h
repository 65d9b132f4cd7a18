#pragma once
// The one kind of failure plinket throws: a message that already names what failed and where.
// It travels to main, which prints it once on standard error and exits with status 1.
#include <stdexcept>
#include <string>

namespace plinket {

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "what: strerror(errno)" for a failed system call.
[[noreturn]] void throw_errno(const std::string& what, int err);

}  // namespace plinket
