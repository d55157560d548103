// Heap bytes the process holds now, for tests that check what a piece of work gives back.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIN_TEST_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIN_TEST_HEAP_ASAN 1
#endif
#ifdef KESTRIN_TEST_HEAP_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace kestrin_test {

// AddressSanitizer's allocator keeps its own count, which glibc's mallinfo2 does not see.
inline std::size_t heap_in_use() {
#ifdef KESTRIN_TEST_HEAP_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace kestrin_test
