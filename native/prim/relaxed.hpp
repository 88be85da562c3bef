// Relaxed loads and stores for fields that another thread reads without the engine lock:
// single values, and a read may mix moments.
#pragma once

#include <atomic>

template <class T> inline T ld(const std::atomic<T> &a) { return a.load(std::memory_order_relaxed); }
template <class T> inline void st(std::atomic<T> &a, T v) { a.store(v, std::memory_order_relaxed); }
// Counters count for the life of the process and wrap from INT_MAX to INT_MIN rather than
// overflow; each has one writer at a time, so a load and a store do.
inline void bump(std::atomic<int> &a) { st(a, (int)((unsigned)ld(a) + 1u)); }
