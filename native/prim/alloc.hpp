// Zero-filled allocation for engine creation, with a countdown that tests use to make
// the Nth allocation fail.
#pragma once

#include <cstddef>

void *zalloc(std::size_t bytes);

// Allocations left before one fails; negative means never. Tests only.
extern int zalloc_fail_countdown;
