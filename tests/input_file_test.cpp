// Reading an input: every byte of a file whatever its size and kind, whether it is mapped
// (a large regular file) or read (a small one, a pipe, a file longer than it says).
#include "files/input_file.h"

#include "common/failure.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string some_text(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string text_of(const plinket::file_bytes& f) { return {reinterpret_cast<const char*>(f.data), f.size}; }

// Sizes on both sides of a page and of the size from which a file is mapped rather than read.
class WholeFile : public testing::TestWithParam<std::size_t> {};

TEST_P(WholeFile, HoldsEveryByteWhateverItsSize) {
    test::scratch_dir dir;
    const std::string bytes = some_text(GetParam());
    const auto path = dir / "f";
    test::write_file(path, bytes);

    EXPECT_EQ(text_of(plinket::read_whole_file(path.string())), bytes);

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const plinket::file_bytes from_fd = plinket::read_whole_fd(fd, "f");
    close(fd);
    EXPECT_EQ(text_of(from_fd), bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeFile,
                         testing::Values(0, 1, 4095, 4096, 65535, 65536, 65537, 300000));

// A regular file may hold more than its stated size (files in /proc say 0): it is read to its end.
TEST(WholeFileBeyondItsSize, IsReadToItsEnd) {
    for (const char* path : {"/proc/self/cmdline", "/proc/self/environ"}) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(text_of(plinket::read_whole_file(path)), expected);
    }
}

// A pseudo-file may say more than it holds (a file in /sys says 4096 bytes): it is read for what
// it holds, and not taken for a file that another program cut.
TEST(WholeFileShorterThanItsSize, GivesWhatItHolds) {
    std::string path, expected;
    for (const char* p : {"/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "/sys/devices/system/cpu/online",
                          "/sys/kernel/uevent_seqnum"}) {
        std::ifstream in(p, std::ios::binary);
        const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        struct stat st;
        if (!held.empty() && stat(p, &st) == 0 && std::size_t(st.st_size) > held.size()) {
            path = p;
            expected = held;
            break;
        }
    }
    if (path.empty()) GTEST_SKIP() << "no file in /sys here that says it is larger than it is";
    SCOPED_TRACE(path);
    EXPECT_EQ(text_of(plinket::read_whole_file(path)), expected);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(text_of(plinket::read_whole_fd(fd, path)), expected);
    close(fd);
}

TEST(WholeFileFromAPipe, HoldsEveryByte) {
    const std::string bytes = some_text(200000);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(p[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        close(p[1]);
    });
    const plinket::file_bytes f = plinket::read_whole_fd(p[0], "pipe");
    writer.join();
    close(p[0]);
    EXPECT_EQ(text_of(f), bytes);
}

TEST(WholeFileOfADirectory, FailsNamingIt) {
    test::scratch_dir dir;
    try {
        plinket::read_whole_file(dir.path.string());
        ADD_FAILURE() << "a directory was read";
    } catch (const plinket::failure& f) {
        EXPECT_EQ(std::string(f.what()), "cannot read " + dir.path.string() + ": it is a directory");
    }
}

}  // namespace
