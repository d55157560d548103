// The secp256k1 shared secret that NIP-04 and NIP-44 build on.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vesk::kit::crypto {

// The x coordinate of secret times the peer's point (even y), unhashed.
// Throws KitError::Crypto "peer key must be 32 bytes", "peer key not on curve" or "bad secret key", in that order.
std::array<std::uint8_t, 32> shared_x(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer);

}  // namespace vesk::kit::crypto
