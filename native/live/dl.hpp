// Binding a library loaded at run time, symbol by symbol.
#pragma once

#include <dlfcn.h>

// Stores the symbol's address into a member whatever its function type.
template <class F> bool bind(void *lib, const char *name, F &slot) {
    void *sym = dlsym(lib, name);
    if (!sym) return false;
    slot = reinterpret_cast<F>(sym);
    return true;
}
