// Naming a file's owner, by the name the user database gives the uid where it has one.
#include "files/file_owner.h"

#include <pwd.h>
#include <sys/stat.h>

namespace plinket {

std::string file_owner_text(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "another user";
    char buf[4096];
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return "user " + std::string(found->pw_name) + " (uid " + std::to_string(st.st_uid) + ")";
    return "the user with uid " + std::to_string(st.st_uid);
}

}  // namespace plinket
