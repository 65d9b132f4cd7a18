#pragma once
// What a test may need that a machine may not give. Each returns "" when this machine gives it,
// else why not; the test then skips with GTEST_SKIP() << "no <thing> here: " << why.
#include <string>

namespace test {

// A mount namespace of its own in which mounts can be made, with / made private in it as
// `unshare -m` does (which fails where / is not a mount point, as in a chroot).
std::string why_no_mount_namespace();
// A second user: a child process that becomes nobody (group nogroup), as `setpriv` does.
std::string why_no_second_user();
// FUSE: /dev/fuse can be opened.
std::string why_no_fuse();

}  // namespace test
