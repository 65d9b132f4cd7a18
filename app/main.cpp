// plinket: encode a JSON subdocument as a MessagePack blob and deliver it to the document server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/run.h"
#include "files/temporary_file.h"

namespace {

// A standard stream that was closed when the run started gets a descriptor that fails every
// write, so that no file this run opens takes its number and output can't land in it.
void keep_standard_descriptors_taken() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_descriptors_taken();
    // A reader that went away makes a write to standard output fail with EPIPE, reported like any
    // other failure, instead of ending the run by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Likewise a write past the file size limit (ulimit -f) fails with EFBIG, "File too large",
    // and the temporary file is removed, instead of SIGXFSZ ending the run and leaving it.
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 5) {
        if (std::fputs("Usage: plinket <subdoc.json> <subdoc_type> <tr181> <MAC>\n", stdout) < 0 || std::fflush(stdout) != 0)
            std::fprintf(stderr, "plinket: cannot write the usage line: %s\n", std::strerror(errno));
        return 1;
    }
    try {
        plinket::remove_temporary_files_on_interrupt();
        plinket::run(argv + 1, PLINKET_SERVER_HOST, plinket::post_timeouts{}, stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plinket: %s\n", e.what());
        return 1;
    }
}
