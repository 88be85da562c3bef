// Flush-to-zero for the duration of a real-time call, restored on exit. Every entry point
// that runs the chain holds one, so decaying tails never fall into slow subnormal arithmetic.
// The switches clobber memory: the compiler must not move loads and stores of the guarded
// work across them.
#pragma once

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE__))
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
        asm volatile("mrs %0, fpcr" : "=r"(saved)::"memory");
        asm volatile("msr fpcr, %0" ::"r"(saved | (1ull << 24)) : "memory"); // FZ: inputs and results
    }
    ~DenormalGuard() { asm volatile("msr fpcr, %0" ::"r"(saved) : "memory"); }
    DenormalGuard(const DenormalGuard &) = delete;
    DenormalGuard &operator=(const DenormalGuard &) = delete;
};
#else
struct DenormalGuard {};
#endif
