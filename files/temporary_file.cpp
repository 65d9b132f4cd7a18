// Temporary files: the registry a signal handler reads, and the handler that removes what it holds.
#include "files/temporary_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <utility>

namespace plinket {

// Threads of one process may create temporary files at once, so each file takes a slot of its
// own; the handler reads only slots that are ready.
struct temporary_file_slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 ready
    struct stat st {};
    char path[PATH_MAX] = {};
};

namespace {

std::array<temporary_file_slot, 16> slots;

void remove_if_same(const char* path, const struct stat& st) {
    if (names_file(path, st)) unlink(path);
}

void remove_active_files_and_reraise(int sig) {
    const int saved = errno;
    for (auto& s : slots)
        if (s.state.load() == 2) remove_if_same(s.path, s.st);
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as soon as the handler returns: the run ends as the signal would end it
    errno = saved;
}

// The signals whose default action ends the process: the standard ones (SIGKILL aside, which
// nothing can catch) and every real-time signal.
sigset_t make_ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                        SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,
                        SIGSYS})
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
}

const sigset_t& ending_signals() {
    static const sigset_t set = make_ending_signals();
    return set;
}

// Holds back every signal that ends the process while a file is created and noted.
struct signals_held {
    sigset_t old{};
    signals_held() { pthread_sigmask(SIG_BLOCK, &ending_signals(), &old); }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// A free slot filled with `path` and `st`, or none (such a path can't be opened anyway, or all
// slots are taken): the file is then not removed by a signal.
temporary_file_slot* note(const std::string& path, const struct stat& st) {
    if (path.size() >= PATH_MAX) return nullptr;
    for (auto& s : slots) {
        int expected = 0;
        if (!s.state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.st = st;
        s.state.store(2);
        return &s;
    }
    return nullptr;
}

}  // namespace

bool names_file(const char* path, const struct stat& st) {
    struct stat now;
    return lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

temporary_file::~temporary_file() {
    forget();
    if (fd >= 0) close(fd);
}

bool temporary_file::create(const std::string& name) {
    signals_held held;
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(std::exchange(fd, -1));
        unlink(name.c_str());
        errno = err;
        return false;
    }
    path = name;
    noted = note(path, st);
    return true;
}

bool temporary_file::create_beside(const std::string& target) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> counter{0};
    const auto slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
            r = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<unsigned long long>(getpid()) * 2654435761u) ^ counter++;
        std::string name = directory + ".plinket-";
        for (int i = 0; i < 10; ++i, r /= 62) name += letters[r % 62];
        if (create(name) || errno != EEXIST) return fd >= 0;
    }
    return false;
}

void temporary_file::remove() {
    if (!path.empty()) remove_if_same(path.c_str(), st);
    forget();
}

void temporary_file::forget() {
    if (noted) std::exchange(noted, nullptr)->state.store(0);
}

void remove_temporary_files_on_interrupt() {
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (!sigismember(&ending_signals(), sig)) continue;
        struct sigaction old {};
        // Ignored (nohup and the like) stays ignored; a handler someone else put there stays too.
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_active_files_and_reraise;
        sa.sa_mask = ending_signals();
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace plinket
