// Counts the calls of the global operator new made on the calling thread, and the bytes they hold (replaced in
// allocation_count.cpp).
#pragma once

#include <cstddef>

namespace kestrin_test {

std::size_t allocations_on_this_thread() noexcept;

// The most bytes (as the allocator's blocks, malloc_usable_size) that the calling thread's allocations held at
// once since the last mark, above what they held at the mark. A block freed on another thread is not counted off.
void mark_held_bytes_on_this_thread() noexcept;
std::size_t most_held_bytes_since_mark() noexcept;

// The same over every thread of the process: what a stream's own thread builds counts too.
void mark_held_bytes_everywhere() noexcept;
std::size_t most_held_bytes_everywhere_since_mark() noexcept;

}  // namespace kestrin_test
