// Zero-filled allocation for engine creation, with a countdown that tests use to make
// the Nth allocation fail.
#pragma once

#include <cstddef>

void *zalloc(std::size_t bytes);
// The same at a multiple of align (a power of two): for records with over-aligned members,
// which the C library's allocation aligns to 16 bytes only. Freed with std::free.
void *zalloc_aligned(std::size_t align, std::size_t bytes);

// Allocations left before one fails; negative means never. Tests only.
extern int zalloc_fail_countdown;
