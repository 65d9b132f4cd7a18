#pragma once
// The work file: the blob on disk between building it and posting it.
//
// It is published atomically (written beside its name, then linked or renamed over it), and while a
// run holds it, the run keeps an exclusive flock on it. A run that wants to replace a file of that
// name first takes that file's lock, so runs that share a name (the same type in one directory) wait
// for each other instead of replacing or removing each other's blob. A file left by a run that
// died holds no lock and is replaced at once.
#include <sys/types.h>

#include <span>
#include <string>

#include "blob/mapped_bytes.h"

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

// Creates or replaces `path` with exactly `bytes`. On failure nothing is left behind and an existing
// file of that name is untouched; a symbolic link at the name is replaced, not followed.
work_file write_work_file(const std::string& path, std::span<const std::byte> bytes);

// Reads the work file back by its name, whole. Fails when the name no longer holds the file this
// run wrote.
file_bytes read_work_file(const work_file& file);

// Removes the work file, after checking that the name still holds the file this run wrote.
void remove_work_file(work_file& file);

}  // namespace plinket
