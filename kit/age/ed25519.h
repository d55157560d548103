// Ed25519 (RFC 8032, plain, no pre-hash or context) with strict verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vesk::kit::age {

std::array<std::uint8_t, 64> ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message);
std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed);

// Never fails: a key or signature of the wrong size, a key off the curve, a small-order key or R,
// s at or above the group order, or a failing equation all answer false.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace vesk::kit::age
