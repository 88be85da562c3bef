/*
 * Zero-filled allocation, plain or aligned, sharing a countdown: the one call that finds it at
 * zero returns null and leaves it negative, so later calls succeed.
 */
#include "prim/alloc.hpp"

#include <cstdlib>
#include <cstring>

int zalloc_fail_countdown = -1;

void *zalloc(std::size_t bytes) {
    if (zalloc_fail_countdown >= 0 && zalloc_fail_countdown-- == 0) return nullptr;
    return std::calloc(1, bytes);
}

void *zalloc_aligned(std::size_t align, std::size_t bytes) {
    if (zalloc_fail_countdown >= 0 && zalloc_fail_countdown-- == 0) return nullptr;
    void *p = nullptr;
    // posix_memalign needs an alignment of at least pointer size, so smaller ones are raised to
    // it.
    if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, bytes) != 0) return nullptr;
    return std::memset(p, 0, bytes);
}
