// spawn-time OUT COMMAND [ARG]...
// Runs COMMAND once, with this process's standard streams, and writes one line to OUT:
// "<wall seconds> <exit status> <max RSS KiB>". The clock is read right before the spawn and
// right after the child is reaped, so the figure holds the child's own start, run and exit and
// none of the shell's fork. Exits with the child's status (128 + signal if it was killed), or
// 127 when COMMAND could not be started.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: spawn-time OUT COMMAND [ARG]...\n");
        return 2;
    }
    // Opened before the clock starts, so the file's creation isn't timed.
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::fprintf(stderr, "spawn-time: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ); error != 0) {
        std::fprintf(stderr, "spawn-time: cannot run %s: %s\n", argv[2], std::strerror(error));
        std::fclose(out);
        return 127;
    }
    int wait_status = 0;
    rusage usage{};
    while (wait4(pid, &wait_status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "spawn-time: wait for %s failed: %s\n", argv[2], std::strerror(errno));
            std::fclose(out);
            return 2;
        }
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    std::fprintf(out, "%.6f %d %ld\n", wall.count(), status, usage.ru_maxrss);
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "spawn-time: cannot write %s\n", argv[1]);
        return 2;
    }
    return status;
}
