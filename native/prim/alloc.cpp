#include "prim/alloc.hpp"

#include <cstdlib>

int zalloc_fail_countdown = -1;

void *zalloc(std::size_t bytes) {
    if (zalloc_fail_countdown >= 0 && zalloc_fail_countdown-- == 0) return nullptr;
    return std::calloc(1, bytes);
}
