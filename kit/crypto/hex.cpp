/*
 * Converts bytes to lower-case hex and back, taking either letter case on input and refusing the
 * whole text for one bad digit.
 */
#include "kit/crypto/hex.h"

#include "kit/crypto/wipe.h"
#include "kit/kit_error.h"

namespace vesk::kit::crypto {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xa7 becomes "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw KitError{KitError::InvalidInput{"odd hex length"}};
  std::vector<std::uint8_t> out;
  // Reserving the full size also prevents reallocation, which would leave earlier digits in freed
  // buffers that the wipe below cannot reach.
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      wipe(out);  // the digits read so far may be part of a key
      throw KitError{KitError::InvalidInput{"bad hex"}};
    }
    // For "a7" this is 10 << 4 | 7, or 167.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace vesk::kit::crypto
