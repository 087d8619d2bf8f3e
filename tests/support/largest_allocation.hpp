#ifndef TAVIREL_TESTS_SUPPORT_LARGEST_ALLOCATION_HPP
#define TAVIREL_TESTS_SUPPORT_LARGEST_ALLOCATION_HPP

// The largest single heap request of this thread while a LargestAllocation
// lives, found by standing in for the C allocator (the C++ runtime's operator
// new allocates through malloc). Exactly one source file of a test executable
// includes it, and no other file of it includes allocation_counter.hpp. Under
// the address and thread sanitizers, which own the allocator,
// TAVIREL_WATCH_ALLOCATIONS is 0: bound allocations there with the
// sanitizer's max_allocation_size_mb instead.

#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIREL_WATCH_ALLOCATIONS 0
#else
#define TAVIREL_WATCH_ALLOCATIONS 1
#endif

namespace test_support {

inline thread_local bool watchingAllocations = false;
inline thread_local std::size_t largestAllocation = 0;

inline void noteRequest(std::size_t size) {
    if (watchingAllocations && size > largestAllocation)
        largestAllocation = size;
}

class LargestAllocation {
public:
    LargestAllocation() {
        largestAllocation = 0;
        watchingAllocations = true;
    }
    ~LargestAllocation() { watchingAllocations = false; }
    std::size_t bytes() const { return largestAllocation; }
};

}  // namespace test_support

#if TAVIREL_WATCH_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
    test_support::noteRequest(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    test_support::noteRequest(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    test_support::noteRequest(size);
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    test_support::noteRequest(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    test_support::noteRequest(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
    test_support::noteRequest(size);
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : 12;  // ENOMEM
}
}
#endif

#endif
