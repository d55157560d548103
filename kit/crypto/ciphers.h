// The symmetric ciphers of the kit's Nostr, voice and sealed-channel formats, over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk::kit::crypto {

// ChaCha20 (RFC 8439 layout, block counter 0) over `data`, in place; encrypting and decrypting are the same.
void chacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
              std::span<std::uint8_t> data);

// AES-256-CBC with PKCS#7 padding.
std::vector<std::uint8_t> aes256_cbc_encrypt(std::span<const std::uint8_t, 32> key,
                                             std::span<const std::uint8_t, 16> iv,
                                             std::span<const std::uint8_t> plaintext);
// Nothing when the length is not a whole number of blocks (at least one) or the padding is wrong.
std::optional<std::vector<std::uint8_t>> aes256_cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                                            std::span<const std::uint8_t, 16> iv,
                                                            std::span<const std::uint8_t> ciphertext);

inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM without associated data: the ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> aes256_gcm_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, 12> nonce,
                                          std::span<const std::uint8_t> plaintext);
// Nothing when the tag does not match (or the input is shorter than a tag).
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         std::span<const std::uint8_t> sealed);

inline constexpr std::size_t kPolyTagSize = 16;

// ChaCha20-Poly1305 (RFC 8439) without associated data: the ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> chacha20_poly1305_seal(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t, 12> nonce,
                                                 std::span<const std::uint8_t> plaintext);
// Nothing when the tag does not match (or the input is shorter than a tag).
std::optional<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<const std::uint8_t, 32> key,
                                                                std::span<const std::uint8_t, 12> nonce,
                                                                std::span<const std::uint8_t> sealed);

}  // namespace vesk::kit::crypto
