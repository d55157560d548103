// HMAC-SHA256 and HKDF-SHA256 expansion over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <openssl/types.h>

namespace vesk::kit::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;

// HMAC-SHA256 under `key` of the parts, concatenated in order.
Bytes32 hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

// OpenSSL's HKDF, fetched once for the process.
EVP_KDF* hkdf_algorithm();

// HKDF-SHA256 expansion of `prk` with `info` into `out` (at most 255 blocks).
void hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Equality of two byte strings of the same length that looks at every byte.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vesk::kit::crypto
