/*
 * Turns the card's flat bytes into a map from tag to value, and one tag with its value into such
 * bytes. Both directions share the same length forms, and neither keeps anything between calls.
 */
#include "src/signing/piv_tlv.h"

#include "kit/crypto/wipe.h"

namespace kestrin::piv::tlv {

Map parse(std::span<const std::uint8_t> bytes) {
  Map out;
  std::size_t at = 0;
  // `at` stays within the input, so this unsigned subtraction and those below cannot wrap.
  while (bytes.size() - at >= 2) {
    const std::uint8_t tag = bytes[at];
    const std::uint8_t first = bytes[at + 1];
    at += 2;
    std::size_t length = first;
    if (first == 0x81) {
      if (bytes.size() - at < 1) break;
      length = bytes[at];
      at += 1;
    } else if (first == 0x82) {
      if (bytes.size() - at < 2) break;
      // High byte first: 0x82 0x01 0x2C reads as 1 * 256 + 44 = 300.
      length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
      at += 2;
    }
    if (bytes.size() - at < length) break;
    Bytes& value = out[tag];
    vesk::kit::crypto::wipe(value);  // a repeated tag's earlier value may be a card's secret
    value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

Bytes encode(std::uint8_t tag, std::span<const std::uint8_t> value) {
  Bytes out{tag};
  const std::size_t n = value.size();
  // The shortest form wins: 200 bytes are announced as 0x81 0xC8, 300 as 0x82 0x01 0x2C.
  if (n <= 127) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 255) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace kestrin::piv::tlv
