// The keyed primitives of the age format: HKDF, HMAC, ChaCha20-Poly1305 and X25519.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kit/age/secret.h"
#include "kit/kit_error.h"

namespace vesk::kit::age {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

KitError age_err(std::string_view detail);

// HKDF-SHA256: extract with the salt, expand with the info into out (at most 32 bytes are ever asked for).
void hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info,
          std::span<std::uint8_t> out);
SecretBytes hkdf32(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info);

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// ChaCha20-Poly1305 without associated data. Throws "short ciphertext" below 16 bytes and
// "age authentication failed" when the tag does not match.
SecretBytes chacha_poly_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> ciphertext);

// One key, many nonces: the payload's chunks are opened with one cipher context.
class ChaChaPolyOpener {
 public:
  explicit ChaChaPolyOpener(std::span<const std::uint8_t> key);
  ~ChaChaPolyOpener();
  ChaChaPolyOpener(const ChaChaPolyOpener&) = delete;
  ChaChaPolyOpener& operator=(const ChaChaPolyOpener&) = delete;

  // Decrypts ciphertext (with its 16-byte tag at the end) into out, which holds size - 16 bytes.
  // False when the tag does not match.
  bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> ciphertext,
            std::uint8_t* out);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// RFC 7748 X25519 with a clamped scalar. A low-order u gives the all-zero result.
Key32 x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> u);

}  // namespace vesk::kit::age
