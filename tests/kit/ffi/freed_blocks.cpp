#include "tests/kit/ffi/freed_blocks.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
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
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_used{0};
std::atomic<std::size_t> g_blocks{0};
// Where each kept block starts in the arena, and its size, for counting the blocks that hold a secret.
constexpr std::size_t kStarts = 1u << 18;

// The blocks made during a watch and not yet freed: an open-addressed table of their addresses and sizes.
constexpr int kLiveBits = 20;
constexpr std::size_t kLiveSlots = std::size_t{1} << kLiveBits;
struct LiveBlock {
  std::uintptr_t block;  // 0: an empty slot
  std::size_t size;
};

// The watch's storage, mapped by the first watch and kept for the program's life (a hook may still be running on
// another thread as a watch ends). Mapped outside the heap and the program's data, the leak checker neither scans
// it (the addresses and bytes it keeps would hide a leak) nor pays for it in a test that never watches.
struct Storage {
  unsigned char arena[kArena];
  std::pair<std::size_t, std::size_t> starts[kStarts];
  LiveBlock live[kLiveSlots];
};
unsigned char* g_arena = nullptr;
std::pair<std::size_t, std::size_t>* g_starts = nullptr;
LiveBlock* g_live = nullptr;

void map_storage() {
  if (g_arena != nullptr) return;
  void* mapped = mmap(nullptr, sizeof(Storage), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (mapped == MAP_FAILED) throw std::runtime_error("no memory for the watch of freed blocks");
  auto* storage = static_cast<Storage*>(mapped);
  g_arena = storage->arena;
  g_starts = storage->starts;
  g_live = storage->live;
}

void keep(const volatile void* block, std::size_t size) noexcept {
  if (!g_watching.load(std::memory_order_acquire) || block == nullptr) return;
  const std::size_t index = g_blocks.fetch_add(1, std::memory_order_relaxed);
  const std::size_t at = g_used.fetch_add(size, std::memory_order_relaxed);
  if (at >= kArena || size > kArena - at) return;  // overflow: held() refuses to answer
  if (index < kStarts) g_starts[index] = {at, size};
  std::memcpy(g_arena + at, const_cast<const void*>(block), size);
}

// ---- the live blocks' table, under a spin lock (the allocator's hooks may not allocate or sleep)

std::size_t g_live_count = 0;
bool g_live_overflow = false;
std::atomic<bool> g_following{false};
std::atomic_flag g_live_lock = ATOMIC_FLAG_INIT;

class LiveLock {
 public:
  LiveLock() noexcept {
    while (g_live_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~LiveLock() { g_live_lock.clear(std::memory_order_release); }
  LiveLock(const LiveLock&) = delete;
  LiveLock& operator=(const LiveLock&) = delete;
};

std::size_t home_of(std::uintptr_t block) noexcept {
  return static_cast<std::size_t>(((block >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kLiveBits));
}

void follow(const volatile void* block, std::size_t size) noexcept {
  if (!g_watching.load(std::memory_order_acquire) || block == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const LiveLock lock;
  if (g_live_count >= kLiveSlots / 2) {
    g_live_overflow = true;
    return;
  }
  std::size_t at = home_of(address);
  while (g_live[at].block != 0 && g_live[at].block != address) at = (at + 1) & (kLiveSlots - 1);
  if (g_live[at].block == 0) ++g_live_count;
  g_live[at] = {address, size};
}

// Removed by shifting back the entries after it that probed past it, so that no lookup stops short.
void unfollow(const volatile void* block) noexcept {
  if (!g_following.load(std::memory_order_acquire) || block == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const LiveLock lock;
  std::size_t hole = home_of(address);
  while (g_live[hole].block != address) {
    if (g_live[hole].block == 0) return;  // made before the watch
    hole = (hole + 1) & (kLiveSlots - 1);
  }
  for (std::size_t next = (hole + 1) & (kLiveSlots - 1); g_live[next].block != 0; next = (next + 1) & (kLiveSlots - 1)) {
    const std::size_t home = home_of(g_live[next].block);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    g_live[hole] = g_live[next];
    hole = next;
  }
  g_live[hole] = {0, 0};
  --g_live_count;
}

void start_following() noexcept {
  const LiveLock lock;
  if (g_live_count != 0) std::memset(g_live, 0, sizeof(LiveBlock) * kLiveSlots);
  g_live_count = 0;
  g_live_overflow = false;
  g_following.store(true, std::memory_order_release);
}

}  // namespace

#ifdef KESTRIN_SANITIZER_HOOKS

namespace {
void on_malloc(const volatile void* block, std::size_t size) { follow(block, size); }
void on_free(const volatile void* block) {
  if (block == nullptr) return;
  unfollow(block);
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
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

// Every block made in this program passes here or through the aligned forms below: followed while watched.
extern "C" void* malloc(std::size_t size) noexcept {
  void* block = __libc_malloc(size);
  follow(block, size);
  return block;
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  follow(block, count * size);
  return block;
}

extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* block = __libc_memalign(alignment, size);
  follow(block, size);
  return block;
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

// Every release in this program passes here: kept while watched, zeroed always.
extern "C" void free(void* block) noexcept {
  if (block == nullptr) return;
  unfollow(block);
  const std::size_t size = malloc_usable_size(block);
  keep(block, size);
  // Zeroed a word at a time, not byte by byte: every release of the test program passes here.
  explicit_bzero(block, size);
  __libc_free(block);
}

// While followed, a block that moves on growth is released here too (the C library's own realloc frees the old
// one unseen), as the sanitizer's allocator does; otherwise the C library grows it in place where it can.
extern "C" void* realloc(void* block, std::size_t size) noexcept {
  if (!g_following.load(std::memory_order_acquire)) return __libc_realloc(block, size);
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t old_size = malloc_usable_size(block);
  if (size <= old_size) return block;
  void* moved = malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old_size);
  free(block);
  return moved;
}

#endif

namespace kestrin_test {

FreedBlocks::FreedBlocks() {
  if (g_watching.load() || g_following.load()) throw std::logic_error("one watch at a time");
  map_storage();
  g_used.store(0);
  g_blocks.store(0);
  start_following();
  g_watching.store(true, std::memory_order_release);
}

FreedBlocks::~FreedBlocks() {
  stop();
  g_following.store(false, std::memory_order_release);
}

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

std::size_t FreedBlocks::live_blocks_holding(std::span<const unsigned char> secret) const {
  if (secret.empty()) throw std::logic_error("an empty secret");
  const LiveLock lock;  // no block is freed while it is read
  if (g_live_overflow) throw std::runtime_error("the watch made more blocks than it can follow");
  std::size_t count = 0;
  for (const LiveBlock& live : std::span(g_live, kLiveSlots)) {
    if (live.block != 0 &&
        memmem(reinterpret_cast<const void*>(live.block), live.size, secret.data(), secret.size()) != nullptr) {
      ++count;
    }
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

// ---- the forms of a secret

namespace {

// The characters of well-formed UTF-8, or none.
std::optional<std::vector<char32_t>> utf8_chars(std::span<const unsigned char> bytes) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = bytes[i];
    int extra = 0;
    char32_t c = lead;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      c = lead & 0x07;
    } else if (lead >= 0x80) {
      return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= bytes.size() || (bytes[i + k] & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::vector<unsigned char> utf16_of(const std::vector<char32_t>& chars) {
  std::vector<unsigned char> out;
  const auto unit = [&](char32_t u) {
    out.push_back(static_cast<unsigned char>(u & 0xFF));
    out.push_back(static_cast<unsigned char>((u >> 8) & 0xFF));
  };
  for (char32_t c : chars) {
    if (c < 0x10000) {
      unit(c);
    } else {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::vector<unsigned char> utf32_of(const std::vector<char32_t>& chars) {
  std::vector<unsigned char> out;
  for (char32_t c : chars) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>((c >> shift) & 0xFF));
  }
  return out;
}

// The base64 characters that only the secret's own bytes decide when it sits `offset` bytes into a group of three
// of a longer text: those of its whole groups, past the bytes that share a group with what comes before.
std::string base64_inside(std::span<const unsigned char> secret, std::size_t offset) {
  const std::size_t skip = (3 - offset) % 3;
  if (secret.size() < skip + 3) return {};
  const auto whole = secret.subspan(skip, (secret.size() - skip) / 3 * 3);
  return vesk::kit::base64::encode_unpadded(whole);
}

// The URL-safe alphabet's text of a standard base64 text.
std::string url_safe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::vector<SecretForm> forms_of(std::span<const unsigned char> secret) {
  std::vector<SecretForm> forms{{"bytes", {secret.begin(), secret.end()}}};
  const auto add = [&](std::string name, std::vector<unsigned char> bytes) {
    const bool known = std::any_of(forms.begin(), forms.end(), [&](const SecretForm& f) { return f.bytes == bytes; });
    if (!known && !bytes.empty()) forms.push_back({std::move(name), std::move(bytes)});
  };
  const std::string base64 = vesk::kit::base64::encode_unpadded(secret);
  add("base64", bytes_of(base64));
  add("base64url", bytes_of(url_safe(base64)));
  constexpr std::size_t kLeastInside = 16;
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const std::string inside = base64_inside(secret, offset);
    if (inside.size() < kLeastInside) continue;
    const std::string place = " inside a text at byte " + std::to_string(offset) + " of 3";
    add("base64" + place, bytes_of(inside));
    add("base64url" + place, bytes_of(url_safe(inside)));
  }
  std::string hex = vesk::kit::crypto::to_hex(secret);
  add("hex", bytes_of(hex));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  add("HEX", bytes_of(hex));
  // A C string's terminator is no character of the text it ends.
  std::span<const unsigned char> text = secret;
  if (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
  const auto chars = utf8_chars(text);
  if (chars) {
    add("UTF-16", utf16_of(*chars));
    add("UTF-32", utf32_of(*chars));
  }
  if (!chars || std::any_of(text.begin(), text.end(), [](unsigned char b) { return b >= 0x80; })) {
    const std::vector<char32_t> bytewise(secret.begin(), secret.end());
    add("UTF-16 of the bytes", utf16_of(bytewise));
    add("UTF-32 of the bytes", utf32_of(bytewise));
  }
  return forms;
}

}  // namespace kestrin_test
