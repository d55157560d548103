/*
 * Replaces the global operator new and delete so that a test can count allocations and measure the
 * bytes they hold. An allocation adds its usable size to a thread-local balance and to a
 * process-wide atomic one and raises the matching peaks; a release takes the same measure off both
 * balances. A mark copies the current balance into its baseline and its peak, so a test marks
 * first, runs its work, then reads how far the peak rose above the baseline.
 */
#include "tests/guards/allocation_count.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t allocations = 0;
// Signed: a block made on another thread may be freed on this one.
thread_local std::int64_t held = 0;
thread_local std::int64_t held_at_mark = 0;
thread_local std::int64_t most_held = 0;
std::atomic<std::int64_t> held_everywhere{0};
std::atomic<std::int64_t> held_everywhere_at_mark{0};
std::atomic<std::int64_t> most_held_everywhere{0};

void release(void* p) noexcept {
  if (p) {
    // The size has to be read before std::free, and with the same function operator new uses, so
    // that a block's addition and subtraction cancel.
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    held -= size;
    held_everywhere.fetch_sub(size, std::memory_order_relaxed);
  }
  std::free(p);
}

void hold_everywhere(std::int64_t size) noexcept {
  const std::int64_t now = held_everywhere.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t most = most_held_everywhere.load(std::memory_order_relaxed);
  // A failed exchange reloads `most`, so the loop ends once this peak is stored or another thread
  // has stored one at least as high.
  while (now > most && !most_held_everywhere.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

namespace kestrin_test {
std::size_t allocations_on_this_thread() noexcept { return allocations; }
void mark_held_bytes_on_this_thread() noexcept { held_at_mark = most_held = held; }
std::size_t most_held_bytes_since_mark() noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(0, most_held - held_at_mark));
}
void mark_held_bytes_everywhere() noexcept {
  const std::int64_t now = held_everywhere.load();
  held_everywhere_at_mark.store(now);
  most_held_everywhere.store(now);
}
std::size_t most_held_bytes_everywhere_since_mark() noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(0, most_held_everywhere.load() - held_everywhere_at_mark.load()));
}
}  // namespace kestrin_test

void* operator new(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would be taken for exhaustion here, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    const auto usable = static_cast<std::int64_t>(malloc_usable_size(p));
    held += usable;
    most_held = std::max(most_held, held);
    hold_everywhere(usable);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
