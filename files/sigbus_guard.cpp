// The SIGBUS guard. Touching a page of a mapped file past its end raises SIGBUS; when the address
// lies in the guarded mapping, the handler maps zero pages over the rest of it and lets the read go
// on. The reader stops at the first zero byte (it is never valid JSON there) and then asks whether
// the mapping was cut, which names the cause.
#include "files/sigbus_guard.h"

#include <sys/mman.h>

#include <atomic>
#include <csignal>
#include <cstdint>

#include "common/page_size.h"

namespace plinket {
namespace {

std::atomic<unsigned char*> guarded_begin{nullptr};
std::atomic<std::size_t> guarded_size{0};
std::atomic<bool> guarded_cut{false};
struct sigaction bus_before {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
    unsigned char* const begin = guarded_begin.load();
    const std::size_t size = guarded_size.load();
    const auto offset = reinterpret_cast<std::uintptr_t>(info->si_addr) - reinterpret_cast<std::uintptr_t>(begin);
    if (begin && offset < size) {
        unsigned char* const from = begin + (offset & ~(page - 1));
        void* p = mmap(from, size - (offset & ~(page - 1)), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            guarded_cut.store(true);
            return;  // the faulting read is retried and sees zeros
        }
    }
    // Not ours: whatever handled SIGBUS before.
    if ((bus_before.sa_flags & SA_SIGINFO) && bus_before.sa_sigaction) {
        bus_before.sa_sigaction(sig, info, context);
        return;
    }
    if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN) {
        bus_before.sa_handler(sig);
        return;
    }
    signal(SIGBUS, SIG_DFL);  // returning faults again, now fatally
}

}  // namespace

bool guard_mapping(void* p, std::size_t size) {
    unsigned char* none = nullptr;
    guarded_size.store(0);
    if (!guarded_begin.compare_exchange_strong(none, static_cast<unsigned char*>(p))) return false;
    guarded_size.store(round_up_to_page(size));
    guarded_cut.store(false);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &bus_before) != 0) {
        guarded_begin.store(nullptr);
        return false;
    }
    return true;
}

void unguard_mapping(const void* p) {
    if (guarded_begin.load() != p) return;
    sigaction(SIGBUS, &bus_before, nullptr);
    guarded_size.store(0);
    guarded_begin.store(nullptr);
}

bool mapping_was_cut(const void* p) { return guarded_begin.load() == p && guarded_cut.load(); }

}  // namespace plinket
