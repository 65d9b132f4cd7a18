#pragma once
// Temporary files that a signal ending the run removes, and the handlers that remove them.
//
// A temporary file's states:
//
//   (none) --create()--> active --remove()--> (none): removed from disk
//                          |
//                          +----forget()----> (none): left on disk (linked or renamed into place)
//
// While it is active, a signal whose default action ends the process removes the file (if its name
// still holds the file that was created), then ends the process as it would have. Creating a file
// and noting it happen with those signals held back, so that none falls between the two.
// The destructor forgets the file and closes its descriptor.
#include <sys/stat.h>

#include <string>

namespace plinket {

struct temporary_file {
    std::string path;
    int fd = -1;       // open for reading and writing from create() on
    struct stat st {};  // the file created, to tell it from whatever may later be at its name

    temporary_file() = default;
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    // Creates `name` exclusively, with the mode an ordinary create gives, and makes it active.
    // False with errno set when it can't (EEXIST: something is at the name); nothing is left then.
    bool create(const std::string& name);
    // The same under a fresh name beside `target`: ".plinket-" and ten random letters in its
    // directory.
    bool create_beside(const std::string& target);
    // Removes the file if its name still holds it; then forgets it.
    void remove();
    // Leaves the file where it is, no longer removed by a signal.
    void forget();

private:
    struct temporary_file_slot* noted = nullptr;
};

// True when `path` names the file `st` describes (not following a symbolic link).
bool names_file(const char* path, const struct stat& st);

// Makes every signal whose default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGALRM, SIGUSR1, the real-time signals, ...) remove the active temporary files before the signal
// ends the process as it would have. A signal this process ignores stays ignored, and one that
// already has a handler keeps it.
void remove_temporary_files_on_interrupt();

}  // namespace plinket
