/*
 * Hashes bytes or text in one call under an OpensslTurn; text is hashed as its raw bytes, without
 * a terminator.
 */
#include "kit/crypto/sha256.h"

#include <openssl/sha.h>

#include "kit/process/openssl_gate.h"

namespace vesk::kit::crypto {

Digest sha256(std::span<const std::uint8_t> bytes) {
  const OpensslTurn openssl_turn;
  Digest out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vesk::kit::crypto
