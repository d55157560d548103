// Zeroing a text or byte string that held a secret, spare capacity included: a trimmed, shrunk or case-folded copy
// keeps its old bytes past its size until the block is freed.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace vesk::kit::crypto {

inline void wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

inline void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

template <std::size_t N>
inline void wipe(std::array<std::uint8_t, N>& bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

inline void wipe(std::vector<std::string>& texts) noexcept {
  for (auto& text : texts) wipe(text);
}

// Wipes the strings it names when its scope ends, on every path out of it.
template <class... T>
class WipeAtExit {
 public:
  explicit WipeAtExit(T&... values) noexcept : values_(values...) {}
  ~WipeAtExit() {
    std::apply([](auto&... v) { (wipe(v), ...); }, values_);
  }
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;

 private:
  std::tuple<T&...> values_;
};

}  // namespace vesk::kit::crypto
