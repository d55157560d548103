// The checks every signed recovery feed goes through: signatures, digests and hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::recover {

// Whether `signature` (base64 text, read as UTF-8 with invalid sequences replaced) is a
// strict Ed25519 signature of `message` under `verify_key_b64`. Never fails.
bool ed25519_ok(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                std::string_view verify_key_b64);

// Lower-case hex of the SHA-256 digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Two lower-case hex digits a byte, in order.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrin::recover
