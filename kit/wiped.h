// Memory that held a secret is zeroed before it is given back: a credential, key, token or plaintext that crosses
// the library leaves no copy in a freed block. `Text` is the one wiping buffer of request and answer bodies: every
// block it lets go of (on growth, on release) is zeroed first.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::kit::wiped {

// Zeroes bytes so that the stores survive the memory being freed right after.
inline void zero(void* data, std::size_t size) noexcept {
  if (size == 0) return;
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// A std::string's whole storage, spare capacity included, then emptied.
inline void zero(std::string& text) noexcept {
  zero(text.data(), text.capacity());
  text.clear();
}

inline void zero(std::vector<std::uint8_t>& bytes) noexcept {
  zero(bytes.data(), bytes.capacity());
  bytes.clear();
}

namespace detail {

// Moves the buffer to a block with room for `more` (twice its room, or what it needs), zeroing the one it leaves.
// Copies go through data and size: libstdc++ inserts a range into a string through a temporary copy of it.
template <class Buffer>
void make_room(Buffer& buffer, std::size_t more) {
  if (more <= buffer.capacity() - buffer.size()) return;
  Buffer grown;
  grown.reserve(std::max(buffer.size() + more, 2 * buffer.capacity()));
  grown.resize(buffer.size());
  if (!buffer.empty()) std::memcpy(grown.data(), buffer.data(), buffer.size());
  zero(buffer);
  buffer.swap(grown);
}

}  // namespace detail

// Appends to a text or a byte string without leaving what it held in a block it grows out of: it moves to a block
// of twice its room (or what it needs), and the block it leaves is zeroed before it is given back. For readers that
// put a secret together piece by piece (a pipe's lines, a file's chunks).
inline void append(std::string& text, std::string_view more) {
  detail::make_room(text, more.size());
  text.append(more.data(), more.size());
}

inline void append(std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> more) {
  detail::make_room(bytes, more.size());
  const std::size_t had = bytes.size();
  bytes.resize(had + more.size());
  if (!more.empty()) std::memcpy(bytes.data() + had, more.data(), more.size());
}

// A fixed-size secret (a key, a seed) that zeroes itself wherever a copy of it ends: on a stack, inside an object
// freed later, or left behind in what it was moved from (moving an array copies it).
template <std::size_t N>
struct Array : std::array<std::uint8_t, N> {
  ~Array() { zero(this->data(), N); }
};

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* block, std::size_t n) noexcept {
    zero(block, n * sizeof(T));
    std::allocator<T>().deallocate(block, n);
  }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// A text's inline bytes too (a short text never reaches the allocator).
inline void zero(Text& text) noexcept {
  zero(text.data(), text.capacity());
  text.clear();
}

}  // namespace vesk::kit::wiped
