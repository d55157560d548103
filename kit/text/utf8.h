#pragma once
// UTF-8 well-formedness and lossy reading: the one decoder every reader of outside text uses.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::kit::utf8 {

// The position of the first byte that does not begin a well-formed sequence; bytes.size() when all are.
std::size_t first_invalid(std::string_view bytes) noexcept;
inline bool is_valid(std::string_view bytes) noexcept {
  // A short text of ASCII alone (the commonest line) is told without the call.
  if (bytes.size() <= 16) {
    unsigned char any = 0;
    for (const char c : bytes) any = static_cast<unsigned char>(any | static_cast<unsigned char>(c));
    if (any < 0x80) return true;
  }
  return first_invalid(bytes) == bytes.size();
}

// The bytes read as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace vesk::kit::utf8
