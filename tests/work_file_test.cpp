// The work file in-process: writing, reading back, removing, and runs that share a name.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "files/work_file.h"
#include "files/work_file_read.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::span<const std::byte> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The work file's bytes as the upload reads them back, in pieces of an odd size.
std::string read_back(const plinket::work_file& wf) {
    const std::uint64_t size = plinket::work_file_size(wf);
    std::string out;
    std::array<std::byte, 4093> buffer;
    while (out.size() < size) {
        const auto piece = plinket::read_work_file_piece(wf, out.size(), size, buffer);
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    return out;
}

using test::entries;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// Waits up to `limit` for one byte on `fd`.
std::optional<char> byte_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    return c;
}

// Runs `body` in a child process; its return value is the exit status. Kills it after `limit`.
int in_child(const std::function<int()>& body, std::chrono::seconds limit) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int rc = 3;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << "child did not finish within " << limit.count() << " s";
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(WorkFile, WriteThenReadBackGivesTheSameBytes) {
    struct bytes_case {
        const char* what;
        std::string bytes;
    };
    const std::vector<bytes_case> cases = {
        {"empty", ""},
        {"every byte value", pattern(256)},
        {"NUL and 0xff", std::string("\0\xff\0", 3)},
        {"3 MiB", pattern(3 << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        const std::string path = (dir / "lan.msgpack").string();
        plinket::work_file wf = plinket::write_work_file(path, as_bytes(c.bytes));
        EXPECT_EQ(test::read_file(path), c.bytes);
        EXPECT_EQ(read_back(wf), c.bytes);
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"lan.msgpack"}) << "no temporary file left";
    }
}

// Read back in pieces, the file gives the size it had when the reading began: bytes another program
// appends are not read, and a file another program cut fails, naming it, at the first piece past
// its new end.
TEST(WorkFile, ReadBackKeepsToTheSizeItBeganWith) {
    test::scratch_dir dir;
    const std::string path = (dir / "lan.msgpack").string();
    const std::string blob = pattern(10000);
    plinket::work_file wf = plinket::write_work_file(path, as_bytes(blob));
    const std::uint64_t size = plinket::work_file_size(wf);
    ASSERT_EQ(size, blob.size());
    std::array<std::byte, 4096> buffer;

    ASSERT_EQ(truncate(path.c_str(), 0), 0);  // the same file, rewritten longer in place
    {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string longer = blob + "appended";
        ASSERT_EQ(write(fd, longer.data(), longer.size()), static_cast<ssize_t>(longer.size()));
        close(fd);
    }
    std::string got;
    while (got.size() < size) {
        const auto piece = plinket::read_work_file_piece(wf, got.size(), size, buffer);
        got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    EXPECT_EQ(got, blob);

    ASSERT_EQ(truncate(path.c_str(), 5000), 0);
    EXPECT_EQ(plinket::read_work_file_piece(wf, 0, size, buffer).size(), 4096u);
    try {
        plinket::read_work_file_piece(wf, 4096, size, buffer);
        ADD_FAILURE() << "a cut file read back without a failure";
    } catch (const plinket::failure& f) {
        EXPECT_EQ(std::string(f.what()),
                  "cannot read " + path + ": another program cut it from 10000 to 5000 bytes while it was read");
    }
}

// A blob handed over in its buffer is written whole, in steps, whatever its place in the buffer;
// the pages given back on the way must be only those already written.
TEST(WorkFile, BlobInItsBufferIsWrittenWhole) {
    struct buffer_case {
        const char* what;
        std::size_t start;
        std::size_t size;
    };
    const std::vector<buffer_case> cases = {
        {"empty", 0, 0},
        {"small, after an opening", 5, 1000},
        {"many steps and large pages, at an odd place", 7, (41u << 20) + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = pattern(c.size);
        plinket::byte_buffer buf(c.start + c.size);
        std::memcpy(buf.data + c.start, bytes.data(), c.size);
        buf.size = c.start + c.size;
        test::scratch_dir dir;
        const std::string path = (dir / "lan.msgpack").string();
        plinket::work_file wf = plinket::write_work_file(path, std::move(buf), c.start);
        const std::string written = test::read_file(path);
        EXPECT_EQ(written.size(), bytes.size());
        EXPECT_TRUE(written == bytes) << "the file differs from the blob";
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"lan.msgpack"}) << "no temporary file left";
    }
}

TEST(WorkFile, GetsTheModeOfAnOrdinaryNewFile) {
    test::scratch_dir dir;
    const std::string path = (dir / "lan.msgpack").string();
    const mode_t old_mask = umask(022);
    plinket::work_file wf = plinket::write_work_file(path, as_bytes("x"));
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WorkFile, ReplacesAnExistingFile) {
    test::scratch_dir dir;
    const std::string path = (dir / "lan.msgpack").string();
    test::write_file(path, pattern(5000));
    const std::string blob = "\x81\xa0\x90";
    plinket::work_file wf = plinket::write_work_file(path, as_bytes(blob));
    EXPECT_EQ(test::read_file(path), blob);
    EXPECT_EQ(read_back(wf), blob);
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"lan.msgpack"});
}

TEST(WorkFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
    struct failing_case {
        const char* what;
        std::string name;  // relative to the scratch directory
        std::function<void(const fs::path&)> setup;
        bool in_size_limited_child;  // RLIMIT_FSIZE below the blob's size makes the write fail
        std::string message;         // after the file's path: what failed and why
    };
    const std::string old_content = "the old work file";
    const std::vector<failing_case> cases = {
        {"the write hits the file size limit", "lan.msgpack",
         [&](const fs::path& d) { test::write_file(d / "lan.msgpack", old_content); }, true, "write|File too large"},
        {"a directory stands at the name", "lan.msgpack",
         [&](const fs::path& d) {
             fs::create_directory(d / "lan.msgpack");
             test::write_file(d / "lan.msgpack" / "inside", old_content);
         },
         false, "write|Is a directory"},
        {"the directory of the name is missing", "nodir/lan.msgpack", [](const fs::path&) {}, false,
         "create|No such file or directory"},
        {"the name is too long", std::string(300, 'n') + ".msgpack", [](const fs::path&) {}, false,
         "write|File name too long"},
    };
    const std::string blob = pattern(64 << 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        c.setup(dir.path);
        const auto before = entries(dir.path);
        const std::string path = (dir / c.name).string();
        const auto bar = c.message.find('|');
        const std::string expected =
            "cannot " + c.message.substr(0, bar) + " the work file " + path + ": " + c.message.substr(bar + 1);
        auto attempt = [&] {
            try {
                plinket::write_work_file(path, as_bytes(blob));
                return 1;
            } catch (const plinket::failure& e) {
                if (std::string(e.what()).find(c.name.substr(0, 20)) == std::string::npos) return 4;
                if (e.what() != expected) std::fprintf(stderr, "the message: %s\n", e.what());
                return e.what() == expected ? 0 : 6;
            }
        };
        int outcome;
        if (c.in_size_limited_child) {
            outcome = in_child(
                [&] {
                    signal(SIGXFSZ, SIG_IGN);
                    const rlimit small{4096, 4096};
                    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 5;
                    return attempt();
                },
                30s);
        } else {
            outcome = attempt();
        }
        EXPECT_EQ(outcome, 0) << "1: no failure, 4: the message doesn't name the file, 6: it says another reason, 3/5: other trouble";
        EXPECT_EQ(entries(dir.path), before) << "nothing added or removed";
        if (fs::is_regular_file(dir / "lan.msgpack")) {
            EXPECT_EQ(test::read_file(dir / "lan.msgpack"), old_content);
        }
        if (fs::is_directory(dir / "lan.msgpack")) {
            EXPECT_EQ(entries(dir / "lan.msgpack"), std::vector<std::string>{"inside"});
            EXPECT_EQ(test::read_file(dir / "lan.msgpack" / "inside"), old_content);
        }
    }
}

TEST(WorkFile, RemoveDeletesIt) {
    test::scratch_dir dir;
    const std::string path = (dir / "lan.msgpack").string();
    plinket::work_file wf = plinket::write_work_file(path, as_bytes("blob"));
    plinket::remove_work_file(wf);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(entries(dir.path).empty());
}

TEST(WorkFile, ReadAndRemoveRefuseAFileAnotherProgramPutThere) {
    struct intruder_case {
        const char* what;
        std::function<void(const fs::path& dir)> intrude;
        std::optional<std::string> left;  // what stays at the name afterwards
    };
    const std::vector<intruder_case> cases = {
        {"another file renamed over it",
         [](const fs::path& d) {
             test::write_file(d / "other", "someone else's blob");
             fs::rename(d / "other", d / "lan.msgpack");
         },
         "someone else's blob"},
        {"the same bytes written anew in its place",
         [](const fs::path& d) {
             test::write_file(d / "other", "blob");
             fs::rename(d / "other", d / "lan.msgpack");
         },
         "blob"},
        {"a symbolic link to a copy", [](const fs::path& d) {
             test::write_file(d / "copy", "blob");
             fs::remove(d / "lan.msgpack");
             fs::create_symlink("copy", d / "lan.msgpack");
         },
         "blob"},
        {"removed", [](const fs::path& d) { fs::remove(d / "lan.msgpack"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        const std::string path = (dir / "lan.msgpack").string();
        plinket::work_file wf = plinket::write_work_file(path, as_bytes("blob"));
        c.intrude(dir.path);
        EXPECT_THROW(read_back(wf), plinket::failure);
        EXPECT_THROW(plinket::remove_work_file(wf), plinket::failure);
        if (c.left) {
            EXPECT_EQ(test::read_file(path), *c.left) << "the other program's file stays";
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        }
    }
}

// A second writer of the same name, in a thread of this process (with its own open file, so its
// own lock) or in a child process. It reports '0' on a pipe once its write has returned and holds
// its work file until it ends.
struct second_writer {
    int report = -1;  // read end of the pipe
    pid_t pid = -1;
    std::thread thread;
};

enum class writer_kind { thread, process };

second_writer start_second_writer(writer_kind kind, const std::string& path, const std::string& bytes) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe failed");
    auto body = [path, bytes, fd = p[1]] {
        char c = '1';
        try {
            plinket::work_file wf = plinket::write_work_file(path, as_bytes(bytes));
            c = '0';
        } catch (...) {
        }
        if (write(fd, &c, 1) != 1) return 2;
        close(fd);
        return c == '0' ? 0 : 1;
    };
    second_writer w;
    w.report = p[0];
    if (kind == writer_kind::thread) {
        w.thread = std::thread(body);
    } else {
        std::fflush(nullptr);
        w.pid = fork();
        if (w.pid < 0) throw std::runtime_error("fork failed");
        if (w.pid == 0) {
            // Be a separate run: drop the descriptors inherited from this one, which would share
            // (and so keep) the first writer's lock.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != p[1]) close(fd);
            _exit(body());
        }
        close(p[1]);
    }
    return w;
}

// Ends the writer: joined or reaped when it has reported, else killed (process) or abandoned (thread).
void finish(second_writer& w, bool reported) {
    if (w.thread.joinable()) {
        if (reported) {
            w.thread.join();
        } else {
            w.thread.detach();  // still blocked; it owns copies of everything it uses
        }
    }
    if (w.pid > 0) {
        if (!reported) kill(w.pid, SIGKILL);
        int st = 0;
        waitpid(w.pid, &st, 0);
        if (reported) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
    }
    close(w.report);
}

TEST(WorkFile, SecondWriterOfTheSameNameWaitsUntilTheFirstRemovesItsFile) {
    for (const writer_kind kind : {writer_kind::thread, writer_kind::process}) {
        SCOPED_TRACE(kind == writer_kind::thread ? "second writer in a thread" : "second writer in a process");
        test::scratch_dir dir;
        const std::string path = (dir / "lan.msgpack").string();
        plinket::work_file first = plinket::write_work_file(path, as_bytes("first blob"));
        second_writer second = start_second_writer(kind, path, "second blob");

        if (const auto early = byte_within(second.report, 500ms)) {
            ADD_FAILURE() << "the second writer did not wait (reported '" << *early << "')";
            finish(second, true);
            continue;
        }
        EXPECT_EQ(test::read_file(path), "first blob");
        EXPECT_EQ(read_back(first), "first blob");

        plinket::remove_work_file(first);
        const auto late = byte_within(second.report, 20s);
        finish(second, late.has_value());
        ASSERT_TRUE(late.has_value()) << "the second writer still waits after the first removed its file";
        EXPECT_EQ(*late, '0') << "the second writer failed";
        EXPECT_EQ(test::read_file(path), "second blob");
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"lan.msgpack"});
    }
}

// A run that failed after writing leaves its work file, but its hold on it ends with it.
TEST(WorkFile, FileOfAWriterThatEndedWithoutRemovingItIsReplacedAtOnce) {
    struct ending_case {
        const char* what;
        std::function<void(const std::string& path)> leave_file;
    };
    const std::vector<ending_case> cases = {
        {"its process exited",
         [](const std::string& path) {
             EXPECT_EQ(in_child([&] { return plinket::write_work_file(path, as_bytes("left")).fd >= 0 ? 0 : 1; }, 30s), 0);
         }},
        {"its work_file was dropped", [](const std::string& path) { plinket::write_work_file(path, as_bytes("left")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::scratch_dir dir;
        const std::string path = (dir / "lan.msgpack").string();
        c.leave_file(path);
        ASSERT_EQ(test::read_file(path), "left");

        second_writer second = start_second_writer(writer_kind::thread, path, "new blob");
        const auto report = byte_within(second.report, 10s);
        finish(second, report.has_value());
        ASSERT_TRUE(report.has_value()) << "the writer waits for a file nobody holds";
        EXPECT_EQ(*report, '0');
        EXPECT_EQ(test::read_file(path), "new blob");
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"lan.msgpack"});
    }
}

// The ctest "work_file_under_nfs_and_cifs_lock_rules" runs the WorkFile tests with the lock rules
// shim preloaded; this one makes sure the rules are in force there, so those runs can't pass idly.
TEST(WorkFile, LockRulesShimIsInForceWhereAsked) {
    if (!std::getenv("PLINKET_TEST_LOCK_RULES")) GTEST_SKIP() << "not run under the lock rules shim";
    ASSERT_NE(dlsym(RTLD_DEFAULT, "plinket_lock_rules_shim"), nullptr) << "the shim is not loaded";
    test::scratch_dir dir;
    const std::string path = (dir / "f").string();
    test::write_file(path, "x");
    const int for_reading = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(for_reading, 0);
    errno = 0;
    EXPECT_EQ(flock(for_reading, LOCK_EX), -1);
    EXPECT_EQ(errno, EBADF) << "NFS: flock needs a descriptor open for writing";
    const int for_writing = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(for_writing, 0);
    ASSERT_EQ(flock(for_writing, LOCK_EX), 0);
    errno = 0;
    const int second = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(errno, EACCES) << "CIFS: a locked file can't be read through another descriptor";
    if (second >= 0) close(second);
    close(for_writing);
    close(for_reading);
}

// Becomes the user nobody, a second user on this machine; only in a child process.
bool become_nobody() {
    const passwd* pw = getpwnam("nobody");
    return pw && setgroups(0, nullptr) == 0 && setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
           setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
}

// Another user's live run holds a work file that this run may not even open (mode 0600): this run
// can't wait for it, and replacing it would leave the other run unable to remove it.
TEST(WorkFile, FileOfAnotherUsersRunThatThisRunMayNotOpenIsNeverReplaced) {
    if (const auto why = test::why_no_second_user(); !why.empty()) GTEST_SKIP() << "no second user here: " << why;
    test::scratch_dir dir;
    fs::permissions(dir.path, fs::perms::all);  // a directory both users may write
    const std::string path = (dir / "lan.msgpack").string();
    const mode_t old_mask = umask(077);
    plinket::work_file roots_run = plinket::write_work_file(path, as_bytes("root's blob"));
    umask(old_mask);
    ASSERT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const int outcome = in_child(
        [&] {
            if (!become_nobody()) return 5;
            try {
                plinket::write_work_file(path, as_bytes("nobody's blob"), 2s);
                return 1;
            } catch (const plinket::failure& e) {
                const std::string m = e.what();
                const bool names_both = m.find(path) != std::string::npos && m.find("user root (uid 0)") != std::string::npos;
                if (!names_both) std::fprintf(stderr, "the message: %s\n", e.what());
                return names_both ? 0 : 4;
            }
        },
        30s);
    EXPECT_EQ(outcome, 0) << "1: it replaced the file, 4: the message names neither the file nor its owner, 5: no second user";
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"lan.msgpack"}) << "no temporary file left";
    EXPECT_EQ(read_back(roots_run), "root's blob");
    EXPECT_NO_THROW(plinket::remove_work_file(roots_run)) << "the owner's run removes its own file";
}

TEST(WorkFile, WaitForANameAnotherRunHoldsIsBoundedAndNamesTheFile) {
    test::scratch_dir dir;
    const std::string path = (dir / "lan.msgpack").string();
    plinket::work_file first = plinket::write_work_file(path, as_bytes("first blob"));
    const auto t0 = std::chrono::steady_clock::now();
    try {
        plinket::write_work_file(path, as_bytes("second blob"), 400ms);
        ADD_FAILURE() << "the second write did not wait for the first";
    } catch (const plinket::failure& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write the work file " + path + ": other runs have held it for 0.4 s; giving up");
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(read_back(first), "first blob");
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"lan.msgpack"}) << "no temporary file left";
}

// Writers of one name, each in its own process, each writing, reading back and removing its own
// blob again and again: any one that finds another's blob at the name fails.
void expect_writers_never_replace_each_other(const fs::path& dir, int writers, int rounds, bool check_bytes = true) {
    const std::string path = (dir / "lan.msgpack").string();
    std::vector<pid_t> pids;
    std::fflush(nullptr);
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int fd = 3; fd < 1024; ++fd) close(fd);  // a separate run shares no open file
            for (int r = 0; r < rounds; ++r) {
                const std::string mine = "writer " + std::to_string(w) + " round " + std::to_string(r) + std::string(w * 100, 'w');
                try {
                    plinket::work_file wf = plinket::write_work_file(path, as_bytes(mine), 30s);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a short upload
                    // Fails unless the name still holds this writer's file. Its bytes are compared
                    // too, except on fusefat, which under concurrent opens and renames shows a file's
                    // bytes late (zeros first), however they are read.
                    const std::string held = read_back(wf);
                    if (check_bytes && held != mine) {
                        std::fprintf(stderr, "writer %d, round %d: other bytes at the name\n", w, r);
                        _exit(2);
                    }
                    plinket::remove_work_file(wf);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "writer %d, round %d: %s\n", w, r, e.what());
                    _exit(1);
                }
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (const pid_t pid : pids) {
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a writer found its blob replaced or removed (status " << st << ")";
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "files left behind";
}

TEST(WorkFile, WritersOfOneNameInManyProcessesNeverReplaceEachOther) {
    test::scratch_dir dir;
    expect_writers_never_replace_each_other(dir.path, 8, 60);
}

// A vfat file system, which has no hard links, mounted with fusefat in a scratch directory.
struct vfat_mount {
    fs::path point;
    bool mounted = false;
    std::string why_not;

    explicit vfat_mount(const test::scratch_dir& dir) : point(dir / "vfat") {
        why_not = test::why_no_fuse();
        if (!why_not.empty()) return;
        fs::create_directory(point);
        const std::string image = (dir / "vfat.img").string();
        if (test::run({"/usr/sbin/mkfs.vfat", "-C", image, "16384"}, dir.path).status != 0) {
            why_not = "mkfs.vfat failed";
            return;
        }
        // -s: one thread in fusefat, which serves one request at a time anyway.
        const auto r = test::run({"/usr/bin/fusefat", "-s", "-o", "rw+", image, point.string()}, dir.path);
        struct statfs sf {};
        mounted = r.status == 0 && statfs(point.c_str(), &sf) == 0 && sf.f_type == 0x65735546;  // FUSE
        if (!mounted) why_not = "fusefat failed: " + r.err;
    }
    ~vfat_mount() {
        if (mounted) test::run({"/usr/bin/fusermount", "-u", "-z", point.string()}, point.parent_path());
    }
    vfat_mount(const vfat_mount&) = delete;
    vfat_mount& operator=(const vfat_mount&) = delete;
};

TEST(WorkFile, OnAFileSystemWithoutHardLinksRunsStillNeverReplaceEachOther) {
    test::scratch_dir dir;
    vfat_mount vfat(dir);
    if (!vfat.mounted) GTEST_SKIP() << "no vfat file system here: " << vfat.why_not;
    test::write_file(vfat.point / "a", "x");
    ASSERT_NE(link((vfat.point / "a").c_str(), (vfat.point / "b").c_str()), 0) << "this file system has hard links";
    fs::remove(vfat.point / "a");

    // One writer holds the name; a second waits for it, then takes its place.
    const std::string path = (vfat.point / "lan.msgpack").string();
    {
        plinket::work_file first = plinket::write_work_file(path, as_bytes("first blob"));
        second_writer second = start_second_writer(writer_kind::process, path, "second blob");
        const auto early = byte_within(second.report, 500ms);
        EXPECT_FALSE(early.has_value()) << "the second writer did not wait";
        EXPECT_EQ(read_back(first), "first blob");
        plinket::remove_work_file(first);
        const auto late = early ? early : byte_within(second.report, 20s);
        finish(second, late.has_value());
        EXPECT_EQ(late.value_or('?'), '0') << "the second writer failed or still waits";
        EXPECT_EQ(test::read_file(path), "second blob");
        fs::remove(path);
    }
    expect_writers_never_replace_each_other(vfat.point, 6, 15, false);
}

}  // namespace
