// Where a sanitizer owns malloc it reports every allocation through its hook; elsewhere this
// file interposes the C allocator and forwards to the C library's own entry points. operator
// new reaches malloc either way, so one count covers C and C++ allocations.
#include "alloc_count.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORV_SANITIZER_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_SANITIZER_MALLOC 1
#endif

namespace {
std::atomic<uint64_t> n_calls{0}, n_bytes{0};
inline void note(size_t bytes) {
    n_calls.fetch_add(1, std::memory_order_relaxed);
    n_bytes.fetch_add(bytes, std::memory_order_relaxed);
}
} // namespace

AllocCount alloc_count() {
    return {n_calls.load(std::memory_order_relaxed), n_bytes.load(std::memory_order_relaxed)};
}

#ifdef ORV_SANITIZER_MALLOC
#ifdef ORV_HAVE_ALLOCATOR_INTERFACE
#include <sanitizer/allocator_interface.h>
#else // the runtime defines it (the build checked), the compiler installs no header for it
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {
void on_malloc(const volatile void *, size_t bytes) { note(bytes); }
void on_free(const volatile void *) {}
[[maybe_unused]] const int hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace

#else

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);

void *malloc(size_t n) {
    note(n);
    return __libc_malloc(n);
}
void *calloc(size_t k, size_t n) {
    note(k * n);
    return __libc_calloc(k, n);
}
void *realloc(void *p, size_t n) {
    note(n);
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
void *memalign(size_t align, size_t n) {
    note(n);
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n) {
    note(n);
    return __libc_memalign(align, n);
}
void *valloc(size_t n) {
    note(n);
    return __libc_valloc(n);
}
void *pvalloc(size_t n) {
    note(n);
    return __libc_pvalloc(n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    note(n);
    if (align < sizeof(void *) || (align & (align - 1)) != 0) return EINVAL;
    void *p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

#endif
