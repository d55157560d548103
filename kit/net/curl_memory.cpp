/*
 * Gives curl an allocator that zeroes blocks before freeing them, and detects whether curl is
 * using it. The allocating functions raise one shared counter; the check has curl make a small
 * allocation and looks for a change in that counter. Setting up ends with this check, and the
 * later repair begins with it, so neither relies on curl's return code alone.
 */
#include "kit/net/curl_memory.h"

#include <curl/curl.h>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit/wiped.h"

namespace vesk::kit::http::curl_memory {
namespace {

std::atomic<std::uint64_t> allocations{0};

void* allocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}

void release(void* data) {
  if (data == nullptr) return;
  // Covers the whole usable block, which malloc may have made larger than the size asked for.
  vesk::kit::wiped::zero(data, usable_size(data));
  std::free(data);
}

// Never realloc: the old block would go back unzeroed.
void* resize(void* data, std::size_t size) {
  if (data == nullptr) return allocate(size);
  void* moved = allocate(size);
  // As with realloc, a failure leaves the old block intact and still the caller's.
  if (moved == nullptr) return nullptr;
  // Shrinking to 40 bytes copies 40; growing copies only what the old block can hold.
  std::memcpy(moved, data, std::min(size, usable_size(data)));
  release(data);
  return moved;
}

char* duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(allocate(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::calloc(count, size);
}

}  // namespace

std::size_t usable_size(void* block) {
  if (block == nullptr) return 0;
#if defined(__APPLE__)
  return malloc_size(block);
#else
  return malloc_usable_size(block);
#endif
}

bool install() {
  // curl also answers CURLE_OK when it was already set up and ignored these functions, so the
  // probe decides.
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, allocate, release, resize, duplicate, allocate_zeroed) ==
         CURLE_OK && live();
}

bool live() {
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  char* probe = curl_easy_escape(nullptr, "k", 1);
  if (probe == nullptr) return false;
  curl_free(probe);
  return allocations.load(std::memory_order_relaxed) != before;
}

bool keep_zeroing() {
  if (live()) return true;
  // With no set-up at this moment this sets the functions and holds one set-up for the library; otherwise it only
  // counts one more, which the clean-up below gives back.
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, allocate, release, resize, duplicate, allocate_zeroed) != CURLE_OK) {
    return false;
  }
  if (live()) return true;
  curl_global_cleanup();
  return false;
}

}  // namespace vesk::kit::http::curl_memory
