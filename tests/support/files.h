#pragma once
// Scratch directories and whole files read and written.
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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Names of the entries of `dir`, hidden ones included, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

}  // namespace test
