// What this machine gives a test: a mount namespace, a second user, FUSE.
#include "support/machine.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test {

namespace {

// Runs `step` in a child process, which exits with the number of the step that failed and leaves
// its errno in `error` (both 0 when all went well). The child only makes system calls.
int in_probe_child(int (*step)(const void*), const void* arg, int& error) {
    // The probe needs a child because unsharing a namespace or changing user would otherwise stay
    // in force for the test process itself.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        close(p[0]);
        const int failed = step(arg);
        // Saved at once, before another call can overwrite errno.
        const int e = errno;
        [[maybe_unused]] auto n = write(p[1], &e, sizeof e);
        // _exit skips the exit handlers and stdio flushing inherited from the parent, which would
        // otherwise run a second time here.
        _exit(failed);
    }
    // With this end still open in the parent, the read below would never end if the child died
    // before writing.
    close(p[1]);
    error = 0;
    if (read(p[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) error = 0;
    close(p[0]);
    int st = 0;
    waitpid(child, &st, 0);
    // 100 lies outside the step numbers in use (1 and 2), so a child killed by a signal falls
    // through to the callers' last message.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

}  // namespace

std::string why_no_mount_namespace() {
    int error = 0;
    const int failed = in_probe_child(
        [](const void*) {
            if (unshare(CLONE_NEWNS) != 0) return 1;
            // Private and recursive, so that mounts made later do not propagate back to the
            // namespace this one was copied from.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
            return 0;
        },
        nullptr, error);
    if (failed == 0) return "";
    if (failed == 1) return std::string("cannot unshare the mount namespace: ") + std::strerror(error);
    if (failed == 2)
        return std::string("cannot make / private in a new mount namespace: ") + std::strerror(error) +
               (error == EINVAL ? " (/ is not a mount point)" : "");
    return "the probe's child process died";
}

std::string why_no_second_user() {
    const passwd* pw = getpwnam("nobody");
    if (!pw) return "no user nobody";
    if (!getgrnam("nogroup")) return "no group nogroup";
    // getpwnam() returns storage that later lookups may overwrite, hence the copy. Its string
    // members still point there; the step reads only the two ids.
    const passwd nobody = *pw;
    int error = 0;
    const int failed = in_probe_child(
        [](const void* arg) {
            const auto* who = static_cast<const passwd*>(arg);
            // The user id goes last: once it is given up, the process may no longer change its
            // groups. All three ids (real, effective, saved) are set, so nothing is left to switch
            // back to.
            if (setgroups(0, nullptr) != 0) return 1;
            if (setresgid(who->pw_gid, who->pw_gid, who->pw_gid) != 0) return 1;
            if (setresuid(who->pw_uid, who->pw_uid, who->pw_uid) != 0) return 1;
            return 0;
        },
        &nobody, error);
    if (failed == 0) return "";
    if (failed == 1) return std::string("cannot become the user nobody: ") + std::strerror(error);
    return "the probe's child process died";
}

std::string why_no_fuse() {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    close(fd);
    return "";
}

}  // namespace test
