// Flush-to-zero for the duration of a real-time call, restored on exit. Every entry point
// that runs the chain holds one, so decaying tails never fall into slow subnormal arithmetic.
#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
struct DenormalGuard {
    unsigned saved;
    DenormalGuard() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8040u); } // FTZ | DAZ
    ~DenormalGuard() { _mm_setcsr(saved); }
    DenormalGuard(const DenormalGuard &) = delete;
    DenormalGuard &operator=(const DenormalGuard &) = delete;
};
#elif defined(__aarch64__)
#include <cstdint>
struct DenormalGuard {
    uint64_t saved;
    DenormalGuard() {
        asm volatile("mrs %0, fpcr" : "=r"(saved));
        asm volatile("msr fpcr, %0" ::"r"(saved | (1ull << 24)));
    }
    ~DenormalGuard() { asm volatile("msr fpcr, %0" ::"r"(saved)); }
    DenormalGuard(const DenormalGuard &) = delete;
    DenormalGuard &operator=(const DenormalGuard &) = delete;
};
#else
struct DenormalGuard {};
#endif
