/*
 * Draws 16 random bytes, stamps the version and variant bits, and prints them as hyphenated hex.
 */
#include "kit/crypto/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "kit/process/openssl_gate.h"

namespace vesk::kit {

std::string uuid_v4() {
  const vesk::kit::OpensslTurn openssl_turn;
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("random number generator failed");
  // Keeps the low four bits: 0xAB becomes 0x4B, leaving 122 random bits in all.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 digits and 4 hyphens.
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace vesk::kit
