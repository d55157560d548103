// Zeroes a byte argument of a callback method (or a text argument declared `secret`) once the shell has been
// handed its own copy: the library keeps no copy of what it gave the shell (a command to a card may carry a PIN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::kit::ffi {

class WipeOnReturn {
 public:
  explicit WipeOnReturn(std::vector<std::uint8_t>& bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}
  // A text argument declared secret (an identity line).
  explicit WipeOnReturn(std::string& text) noexcept
      : data_(reinterpret_cast<std::uint8_t*>(text.data())), size_(text.size()) {}
  ~WipeOnReturn() {
    volatile std::uint8_t* p = data_;
    for (std::size_t i = 0; i < size_; ++i) p[i] = 0;
  }
  WipeOnReturn(const WipeOnReturn&) = delete;
  WipeOnReturn& operator=(const WipeOnReturn&) = delete;

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace vesk::kit::ffi
