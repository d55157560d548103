// Memory that held a secret is zeroed before it is given back: a credential, key, token or plaintext that crosses
// the library leaves no copy in a freed block. `Text` is the one wiping buffer of request and answer bodies: every
// block it lets go of (on growth, on release) is zeroed first.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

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
