#pragma once
// BIP-340 keys and signatures over secp256k1.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vesk::kit::crypto {

using SecretKey = std::array<std::uint8_t, 32>;
using XOnlyKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Exactly 32 bytes, non-zero and below the group order.
bool is_valid_secret(std::span<const std::uint8_t> secret);

// Fresh OS randomness, drawn again until it is a valid secret.
SecretKey random_secret();

// Throws KitError::Crypto "bad secret key".
XOnlyKey x_only_public_key(std::span<const std::uint8_t> secret);

// Signs `message` as it is. Without `aux`, 32 fresh random bytes are used.
// Throws KitError::Crypto "bad secret key" or "signing failed".
Signature schnorr_sign(std::span<const std::uint8_t> message, std::span<const std::uint8_t> secret,
                       const std::optional<std::array<std::uint8_t, 32>>& aux = std::nullopt);

// Any malformed key or signature gives false.
bool schnorr_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> pubkey,
                    std::span<const std::uint8_t> signature);

}  // namespace vesk::kit::crypto
