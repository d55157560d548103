#include "tests/kit/ffi/freed_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tests/support/sanitizers.h"

#if KESTRIN_TEST_SANITIZED
#define KESTRIN_SANITIZER_HOOKS 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTRIN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRIN_THREAD_SANITIZER 1
#endif
#endif

#ifdef KESTRIN_SANITIZER_HOOKS
// The sanitizer runtimes' allocator hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block);
#endif

namespace {

constexpr std::size_t kArena = 32u << 20;
alignas(64) unsigned char g_arena[kArena];
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_used{0};
std::atomic<std::size_t> g_blocks{0};
// Where each kept block starts in the arena, and its size, for counting the blocks that hold a secret.
constexpr std::size_t kStarts = 1u << 18;
std::pair<std::size_t, std::size_t> g_starts[kStarts];

void keep(const volatile void* block, std::size_t size) noexcept {
  if (!g_watching.load(std::memory_order_acquire) || block == nullptr) return;
  const std::size_t index = g_blocks.fetch_add(1, std::memory_order_relaxed);
  const std::size_t at = g_used.fetch_add(size, std::memory_order_relaxed);
  if (at >= kArena || size > kArena - at) return;  // overflow: held() refuses to answer
  if (index < kStarts) g_starts[index] = {at, size};
  std::memcpy(g_arena + at, const_cast<const void*>(block), size);
}

}  // namespace

#ifdef KESTRIN_SANITIZER_HOOKS

namespace {
void on_malloc(const volatile void*, std::size_t) {}
void on_free(const volatile void* block) {
  if (block == nullptr) return;
  const std::size_t size = __sanitizer_get_allocated_size(block);
  keep(block, size);
  // The hook runs before the block is released: it is still the program's to write.
  explicit_bzero(const_cast<void*>(block), size);
}
const int g_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace

#else

extern "C" void __libc_free(void*);
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

// Every release in this program passes here: kept while watched, zeroed always.
extern "C" void free(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t size = malloc_usable_size(block);
  keep(block, size);
  // Zeroed a word at a time, not byte by byte: every release of the test program passes here.
  explicit_bzero(block, size);
  __libc_free(block);
}

// While watched, a block that moves on growth is released here too (the C library's own realloc frees the old
// one unseen), as the sanitizer's allocator does; unwatched, the C library grows it in place where it can.
extern "C" void* realloc(void* block, std::size_t size) noexcept {
  if (!g_watching.load(std::memory_order_acquire)) return __libc_realloc(block, size);
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t old_size = malloc_usable_size(block);
  if (size <= old_size) return block;
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old_size);
  free(block);
  return moved;
}

#endif

namespace kestrin_test {

FreedBlocks::FreedBlocks() {
  if (g_watching.load()) throw std::logic_error("one watch at a time");
  g_used.store(0);
  g_blocks.store(0);
  g_watching.store(true, std::memory_order_release);
}

FreedBlocks::~FreedBlocks() { stop(); }

void FreedBlocks::stop() { g_watching.store(false, std::memory_order_release); }

bool FreedBlocks::held(std::span<const unsigned char> secret) const {
  const std::size_t used = g_used.load();
  if (used > kArena) throw std::runtime_error("the watch saw more freed bytes than it can keep");
  if (secret.empty()) throw std::logic_error("an empty secret");
  return memmem(g_arena, used, secret.data(), secret.size()) != nullptr;
}

bool FreedBlocks::held(std::string_view secret) const {
  return held(std::span(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()));
}

std::size_t FreedBlocks::blocks() const { return g_blocks.load(); }

std::size_t FreedBlocks::blocks_holding(std::span<const unsigned char> secret) const {
  const std::size_t kept = std::min(g_blocks.load(), kStarts);
  std::size_t count = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const auto [at, size] = g_starts[i];
    if (at + size <= kArena && memmem(g_arena + at, size, secret.data(), secret.size()) != nullptr) ++count;
  }
  return count;
}

bool FreedBlocks::available() {
#ifdef KESTRIN_THREAD_SANITIZER
  return false;
#else
  return true;
#endif
}

}  // namespace kestrin_test
