// What every target shares: the input as text or bytes, and a way to say that
// an input broke a rule the target checks (the fuzzer then keeps it as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace kestrin_fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// Calls `use` with a copy of `bytes` that is freed as soon as it returns, so a callee still reading the
// caller's bytes after the call is caught by the sanitizers.
template <typename Use>
auto with_bytes_for_the_call(std::span<const std::uint8_t> bytes, Use use) {
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return use(std::span<const std::uint8_t>(copy));
}

[[noreturn]] inline void broken(const char* rule) {
  std::fprintf(stderr, "rule broken: %s\n", rule);
  std::abort();
}

}  // namespace kestrin_fuzz
