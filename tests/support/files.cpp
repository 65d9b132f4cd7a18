// Scratch directories and whole files read and written.
#include "support/files.h"

#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

scratch_dir::scratch_dir() {
    // mkdtemp writes the generated name over the X characters, so it needs a mutable,
    // NUL-terminated buffer of its own, which data() gives.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plinket-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

scratch_dir::~scratch_dir() {
    // Passing an error_code makes a failed removal silent; the throwing overload would end the
    // process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    // Inserting an empty file sets failbit on s, which stays unchecked, so an empty file reads as
    // "".
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order; sorting lets a test compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace test
