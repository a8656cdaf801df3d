// The program's memory allocation functions: the C library's own, each
// wrapped in a KxAllocatorSection, so a shutdown signal that arrives while
// the main flow is inside the allocator is carried out right after the call
// instead of parking the flow with an allocator lock held (the shutdown's
// worker thread needs the allocator for its clean-up).
//
// Replacing these functions in the program is supported by the C library;
// the replacements call its __libc_* entry points. A build with a sanitizer
// keeps the sanitizer's allocator instead.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <errno.h>
#include <stddef.h>

#include "module_framework/kx_module_signal_handler.h"

extern "C" {

void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) {
    KxAllocatorSection section;
    return __libc_malloc(size);
}

void free(void* pointer) {
    KxAllocatorSection section;
    __libc_free(pointer);
}

void* calloc(size_t count, size_t size) {
    KxAllocatorSection section;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    KxAllocatorSection section;
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
    KxAllocatorSection section;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    KxAllocatorSection section;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
    KxAllocatorSection section;
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *result = pointer;
    return 0;
}

void* valloc(size_t size) {
    KxAllocatorSection section;
    return __libc_valloc(size);
}

void* pvalloc(size_t size) {
    KxAllocatorSection section;
    return __libc_pvalloc(size);
}

}  // extern "C"

#endif
