#ifndef TAVIREL_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP
#define TAVIREL_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP

// Counts the heap allocations of this thread by standing in for the C
// allocator (Eigen allocates through malloc, the C++ runtime's operator new
// too). It defines malloc and its relatives, so exactly one source file of a
// test executable includes it; further files of the same executable define
// TAVIREL_ALLOCATION_COUNTER_ONLY before including it and share the count.
// Under the address and thread sanitizers,
// which own the allocator, TAVIREL_COUNT_ALLOCATIONS is 0 and tests skip
// themselves.
//   { const test_support::AllocationCounter counter; work(); EXPECT_EQ(counter.count(), 0u); }

#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIREL_COUNT_ALLOCATIONS 0
#else
#define TAVIREL_COUNT_ALLOCATIONS 1
#endif

namespace test_support {

inline thread_local bool counting = false;
inline thread_local std::size_t allocationCount = 0;

inline void noteAllocation() {
    if (counting)
        ++allocationCount;
}

class AllocationCounter {
public:
    AllocationCounter() {
        allocationCount = 0;
        counting = true;
    }
    ~AllocationCounter() { counting = false; }
    std::size_t count() const { return allocationCount; }
};

}  // namespace test_support

#if TAVIREL_COUNT_ALLOCATIONS && !defined(TAVIREL_ALLOCATION_COUNTER_ONLY)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
    test_support::noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    test_support::noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    test_support::noteAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    test_support::noteAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    test_support::noteAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
    test_support::noteAllocation();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : 12;  // ENOMEM
}
}
#endif

#endif
