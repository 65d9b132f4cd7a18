#pragma once
// Shared test helpers: scratch directories, running a program, bytes as hex.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
struct scratch_dir {
    std::filesystem::path path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

struct run_result {
    int status = -1;  // exit status, or 128+signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `argv` (argv[0] is the program path) in `cwd` and waits for it; gives up (and kills it)
// after `limit`, which fails the calling test.
run_result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               std::chrono::seconds limit = std::chrono::seconds(120));

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

// "81 a3 6c" style, lower case, single spaces.
std::string hex(std::string_view bytes);
// Inverse of hex(): spaces are ignored.
std::string unhex(std::string_view text);

}  // namespace test
