// plinket-show: a blob back to JSON, exactly as plinket would read it again.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "files/input_file.h"
#include "common/write_all.h"
#include "show/show_blob.h"

namespace {

// Takes the options in order, loads the whole blob from FILE or standard input, and gives it to
// show_blob with write_out as the way to standard output. Usage errors print a message and return
// 1 at once; exceptions from reading or showing end in the catch block, as one line on standard
// error and status 1.
constexpr const char* usage = "Usage: plinket-show [-c] [--content] [FILE]\n";

// Returns nothing, so a failed write can only be reported by throwing.
void write_out(std::string_view s) {
    if (!plinket::write_all(STDOUT_FILENO, s.data(), s.size()))
        plinket::throw_errno("cannot write to standard output", errno);
}

}  // namespace

int main(int argc, char** argv) {
    plinket::show_request request;
    std::string file;
    bool have_file = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_done && arg == "-c") {
            request.layout = plinket::json_layout::one_line;
        } else if (!options_done && arg == "--content") {
            request.content_only = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to match and goes on to be taken as FILE.
            std::fprintf(stderr, "plinket-show: unknown option '%s'\n%s", argv[i], usage);
            return 1;
        } else if (have_file) {
            std::fprintf(stderr, "plinket-show: one FILE at most, got '%s' and '%s'\n%s", file.c_str(), argv[i], usage);
            return 1;
        } else {
            file = arg;
            // A flag of its own, so that an empty argument still counts as FILE.
            have_file = true;
        }
    }
    // "-" means standard input even after "--".
    const bool from_stdin = !have_file || file == "-";
    const std::string name = from_stdin ? "standard input" : file;
    try {
        plinket::file_bytes blob =
            from_stdin ? plinket::read_whole_fd(STDIN_FILENO, name) : plinket::read_whole_file(file);
        // `blob` must outlive this call, which gets both a view of its bytes and a pointer to it.
        plinket::show_blob({blob.data, blob.size}, name, request, write_out, &blob);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plinket-show: %s\n", e.what());
        return 1;
    }
}
