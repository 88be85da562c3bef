// Counts the process's heap allocations. Linked into its own executables only: it replaces the
// C allocator's entry points for the whole process.
#pragma once

#include <cstdint>

struct AllocCount {
    uint64_t calls; // malloc, calloc, realloc, the aligned forms and every operator new
    uint64_t bytes; // requested
};

// Totals since the process started.
AllocCount alloc_count();

// Allocations made while f runs.
template <class F> AllocCount allocations_in(F &&f) {
    AllocCount a = alloc_count();
    f();
    AllocCount b = alloc_count();
    return {b.calls - a.calls, b.bytes - a.bytes};
}
