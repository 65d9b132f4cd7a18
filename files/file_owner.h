#pragma once
// Naming the user another run belongs to: the owner of a file this run may not open.
#include <string>

namespace plinket {

// "user root (uid 0)" for the owner of `path` (not following a symbolic link), "the user with uid
// 1234" when that user has no name here, "another user" when the file can't be looked at.
std::string file_owner_text(const std::string& path);

}  // namespace plinket
