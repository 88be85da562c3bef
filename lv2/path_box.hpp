// A file path one thread writes while another may copy it out: a sequence lock. The writer never
// waits (it runs on the audio thread); a reader that saw a write in progress copies again.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

constexpr size_t PATH_CAP = 4096; // bytes with the terminator

struct PathBox {
    std::atomic<unsigned> seq{0}; // odd while a write is in progress
    std::atomic<unsigned> len{0};
    std::atomic<char> text[PATH_CAP] = {};
};

// n < PATH_CAP bytes of s; from one writer at a time.
inline void path_put(PathBox &b, const char *s, size_t n) {
    const unsigned q = b.seq.load(std::memory_order_relaxed);
    b.seq.store(q + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < n; i++) b.text[i].store(s[i], std::memory_order_relaxed);
    b.len.store((unsigned)n, std::memory_order_relaxed);
    b.seq.store(q + 2, std::memory_order_release);
}

// The writer's own view: no other thread writes meanwhile. out holds PATH_CAP bytes.
inline size_t path_peek(const PathBox &b, char *out) {
    const size_t n = b.len.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) out[i] = b.text[i].load(std::memory_order_relaxed);
    out[n] = 0;
    return n;
}

// A consistent copy from any thread (allocates: never on the audio thread).
inline std::string path_get(const PathBox &b) {
    std::string s;
    for (;;) {
        const unsigned q = b.seq.load(std::memory_order_acquire);
        if (q & 1) continue;
        const size_t n = b.len.load(std::memory_order_relaxed);
        s.resize(n < PATH_CAP ? n : PATH_CAP - 1);
        for (size_t i = 0; i < s.size(); i++) s[i] = b.text[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (b.seq.load(std::memory_order_relaxed) == q) return s;
    }
}
