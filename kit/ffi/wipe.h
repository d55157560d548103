// Zeroes a byte argument of a callback method once the shell has been handed its own copy: the library keeps
// no copy of what it gave the shell (a command to a card may carry a PIN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::kit::ffi {

class WipeOnReturn {
 public:
  explicit WipeOnReturn(std::vector<std::uint8_t>& bytes) noexcept : bytes_(bytes) {}
  ~WipeOnReturn() {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }
  WipeOnReturn(const WipeOnReturn&) = delete;
  WipeOnReturn& operator=(const WipeOnReturn&) = delete;

 private:
  std::vector<std::uint8_t>& bytes_;
};

}  // namespace vesk::kit::ffi
