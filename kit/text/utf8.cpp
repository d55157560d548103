#include "kit/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace vesk::kit::utf8 {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of
// the maximal invalid subpart to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned d = b(i + k);
    unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (d < min || d > max) {
      bad = k;
      return 0;
    }
  }
  return len;
}

// Whether the eight bytes at `i` are all ASCII: runs of ASCII are passed over
// a word at a time.
bool eight_ascii_at(std::string_view s, std::size_t i) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, s.data() + i, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

}  // namespace

std::size_t first_invalid(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size() && eight_ascii_at(bytes, i)) i += 8;
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // the ASCII tail of a short text
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return i;
    i += len;
  }
  return bytes.size();
}

std::string lossy(std::string_view bytes) {
  // Sized before it is filled: text that grew would leave copies of a plaintext in the blocks it moved out of.
  std::size_t size = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    size += len > 0 ? len : replacement.size();
    i += len > 0 ? len : bad;
  }
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = sequence_at(bytes, i, bad);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(replacement);
      i += bad;
    }
  }
  return out;
}

}  // namespace vesk::kit::utf8
