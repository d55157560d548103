// Counts the calls of the global operator new made on the calling thread (replaced in allocation_count.cpp).
#pragma once

#include <cstddef>

namespace kestrin_test {

std::size_t allocations_on_this_thread() noexcept;

}  // namespace kestrin_test
