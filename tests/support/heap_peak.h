#pragma once
// The most heap held at once by what runs between a meter's start and its
// reading, on any thread, beyond what was held at its start. For code that
// frees only what it allocated itself. Counted through the sanitizers' allocation hooks, so only
// in builds with AddressSanitizer or ThreadSanitizer (available() says).
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LAUNCHER_HEAP_HOOKS 1
// The sanitizer runtime's allocator interface (GCC installs no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onAllocate)(const volatile void*, std::size_t),
                                              void (*onFree)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* block);
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

class HeapPeak {
public:
    static bool available() {
#ifdef LAUNCHER_HEAP_HOOKS
        return true;
#else
        return false;
#endif
    }

    HeapPeak() {
#ifdef LAUNCHER_HEAP_HOOKS
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree) != 0;
        (void)installed;
#endif
        state().held = 0;
        state().peak = 0;
        state().metering = true;
    }
    ~HeapPeak() {
        state().metering = false;
    }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    std::size_t peak() const {
        return static_cast<std::size_t>(state().peak.load());
    }

private:
    struct State {
        std::atomic<bool> metering{false};
        std::atomic<std::int64_t> held{0};
        std::atomic<std::int64_t> peak{0};
    };
    static State& state() {
        static State shared;
        return shared;
    }
#ifdef LAUNCHER_HEAP_HOOKS
    static void onAllocate(const volatile void*, std::size_t size) {
        State& s = state();
        if (!s.metering)
            return;
        std::int64_t now = s.held += static_cast<std::int64_t>(size);
        for (std::int64_t seen = s.peak; now > seen && !s.peak.compare_exchange_weak(seen, now);) {
        }
    }
    static void onFree(const volatile void* block) {
        State& s = state();
        if (s.metering && block && __sanitizer_get_ownership(block))
            s.held -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(block));
    }
#endif
};
