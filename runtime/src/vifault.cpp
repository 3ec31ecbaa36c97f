/* vifault - the fault injector of vifault.h: one global hit counter. */
#include "vifault.h"

#include <stdlib.h>

#include <atomic>

namespace {

// Leaves -1 at the first hit or at vifaultarm, whichever comes first; the environment is not
// consulted after that.
std::atomic<int32_t> armed_state{-1}; /* -1: environment not read; 0 off; 1 on */
std::atomic<int64_t> target{0};
std::atomic<int64_t> hits{0};
std::atomic<int32_t> failed_site{-1};

void arm_from_environment() {
    int32_t expected = -1;
    const char* text = getenv("SQXSUM_FAULT_AT");
    // Unset or non-numeric text gives 0, which switches the injector off.
    const long long n = text != nullptr ? atoll(text) : 0;
    if (n > 0) target.store(n, std::memory_order_relaxed);
    // Succeeds only from -1, so a state that vifaultarm or another thread has already set stays.
    armed_state.compare_exchange_strong(expected, n > 0 ? 1 : 0);
}

}  // namespace

// Disarming also clears the count and the failed site, so read both before passing 0.
extern "C" void vifaultarm(int64_t n) {
    hits.store(0, std::memory_order_relaxed);
    failed_site.store(-1, std::memory_order_relaxed);
    target.store(n > 0 ? n : 0, std::memory_order_relaxed);
    armed_state.store(n > 0 ? 1 : 0, std::memory_order_release);
}

extern "C" int vifaulthit(int32_t site) {
    int32_t state = armed_state.load(std::memory_order_relaxed);
    if (state < 0) {
        arm_from_environment();
        state = armed_state.load(std::memory_order_acquire);
    }
    if (state == 0) return 0;
    // Each hit gets its own number: with target 3, hits 1 and 2 pass, hit 3 fails, and hit 4
    // passes but is still counted.
    const int64_t n = hits.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != target.load(std::memory_order_relaxed)) return 0;
    failed_site.store(site, std::memory_order_relaxed);
    return 1;
}

extern "C" int64_t vifaultcount(void) { return hits.load(std::memory_order_relaxed); }

extern "C" int32_t vifaultsite(void) { return failed_site.load(std::memory_order_relaxed); }
