/*
 * Declares one-shot SHA-256 over bytes or text, returning the raw 32-byte digest.
 */
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::kit::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view text);

}  // namespace vesk::kit::crypto
