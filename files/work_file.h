#pragma once
// The work file: the blob on disk between building it and posting it, and the lock-and-publish
// protocol that lets runs share its name.
//
// It is written to a temporary file beside its name and linked into place whole, and while a run
// holds it, the run keeps an exclusive flock on it. A run that finds a file at the name first takes
// that file's lock, so runs that share a name (the same type in one directory) wait for each other
// instead of replacing or removing each other's blob. A file left by a run that ended holds no
// lock: it is removed under its lock and the name taken at once. A symbolic link at the name is
// replaced.
//
// Every lock is taken through a descriptor open for writing (NFS refuses flock on one open only for
// reading), and the blob is read back through the descriptor that holds the lock (CIFS refuses reads
// of a locked file through any other). Where the file system has no hard links, an empty file
// created exclusively at the name claims it, and the blob is written into it under its lock.
#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>

#include "common/byte_buffer.h"

namespace plinket {

struct work_file {
    std::string path;
    int fd = -1;  // open and locked while the run holds the file
    dev_t dev = 0;
    ino_t ino = 0;

    work_file() = default;
    ~work_file();
    work_file(work_file&& other) noexcept;
    work_file& operator=(work_file&&) = delete;
    work_file(const work_file&) = delete;
};

// How long a run waits, in all, for other runs that hold the work file's name before it gives up.
inline constexpr std::chrono::milliseconds default_work_file_wait = std::chrono::minutes(5);

// The work file's name for a subdocument type: the type followed by ".msgpack", in the current
// directory. Throws when the type holds a '/', which would put the file somewhere else.
std::string work_file_name(const std::string& subdoc_type);

// Creates or replaces `path` with exactly `bytes`. On failure nothing is left behind and an existing
// file of that name is untouched; a symbolic link at the name is replaced, not followed. A file at
// the name that this run may not open (another user's) is never replaced. Fails, naming the file,
// when other runs hold the name for longer than `wait`. A signal that ends the run meanwhile
// leaves no temporary file (see remove_temporary_files_on_interrupt); a published work file stays,
// like after any other failure before the answer.
work_file write_work_file(const std::string& path, std::span<const std::byte> bytes,
                          std::chrono::milliseconds wait = default_work_file_wait);

// The same for the bytes of `blob` from `start` on; the buffer is spent in the writing, its pages
// handed back as they are written, so that a large blob is not held twice (buffer and file pages).
work_file write_work_file(const std::string& path, byte_buffer&& blob, std::size_t start,
                          std::chrono::milliseconds wait = default_work_file_wait);

// Fails, saying "cannot <action> the work file <path>" and then `consequence`, unless the name still
// holds the file this run wrote.
void check_work_file_in_place(const work_file& file, const char* action, const char* consequence);

// Removes the work file, after checking that the name still holds the file this run wrote.
void remove_work_file(work_file& file);

}  // namespace plinket
