#pragma once
// Running programs: to the end with their output, started to be signalled, or measured.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test {

struct run_result {
    int status = -1;  // exit status, or 128+signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `argv` (argv[0] is the program path) in `cwd` and waits for it; gives up (and kills it)
// after `limit`, which fails the calling test.
run_result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               std::chrono::seconds limit = std::chrono::seconds(120));

// plinket, as this build made it, run with `args` as run() runs it.
run_result run_plinket(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::chrono::seconds limit = std::chrono::seconds(60));

// plinket-batch, as this build made it, run with `args` as run() runs it.
run_result run_plinket_batch(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             std::chrono::seconds limit = std::chrono::seconds(60));

// A program that the test can signal while it runs.
struct started_run {
    pid_t pid = -1;
    std::filesystem::path err_file;  // its standard error

    // Its wait status, killing it after `limit`; -1 when it had to be killed.
    int wait(std::chrono::seconds limit) const;
};

// Starts `argv` in `cwd` with its standard output on `out_fd` and its standard error into
// `err_file` (the test's own where none is given), every signal at its default but those in
// `ignored`, which it starts with ignored. Throws when it cannot start it.
started_run start(const std::vector<std::string>& argv, const std::filesystem::path& cwd, int out_fd,
                  const std::filesystem::path& err_file = {}, const std::vector<int>& ignored = {});

// How a program ran that measure() watched.
struct measured_run {
    int status = -1;           // exit status, or 128+signal
    std::string err;           // standard error
    std::size_t peak_rss = 0;  // bytes: the program's own peak, not its parent's
};

struct measure_options {
    std::size_t address_space = 0;       // RLIMIT_AS in bytes; 0: no limit
    int in_fd = -1;                       // its standard input, where one is given
    std::filesystem::path out = "/dev/null";  // where its standard output goes
    std::function<void(pid_t)> meanwhile{};   // run in the parent once the child exists
};

// Runs `argv` in `cwd` as measure_options say and waits for it (killing it after 120 s, which
// fails the calling test). A child's peak RSS would start as its parent's: the test's free memory
// is given back and the child's peak reset before it runs the program.
measured_run measure(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                     const measure_options& options = {});

}  // namespace test
