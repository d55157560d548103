// NIP-44 version 2: ChaCha20 with HMAC-SHA256 and length-hiding padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::kit {
namespace crypto::nip44 {

using ConversationKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;

struct MessageKeys {
  std::array<std::uint8_t, 32> chacha_key;
  std::array<std::uint8_t, 12> chacha_nonce;
  std::array<std::uint8_t, 32> hmac_key;
};

// Same for both sides of a pair of keys; errors of crypto::shared_x.
ConversationKey conversation_key(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer);

MessageKeys message_keys(std::span<const std::uint8_t, 32> conversation_key, std::span<const std::uint8_t, 32> nonce);

// Padded length of a plaintext of n bytes (n >= 1).
std::size_t padded_len(std::size_t n);

// Payload text; a fresh random nonce unless one is given. Throws KitError::Crypto "plaintext length".
std::string encrypt(std::string_view plaintext, std::span<const std::uint8_t, 32> conversation_key,
                    const std::optional<Nonce>& nonce = std::nullopt);

// Plaintext of a payload text; throws KitError::Crypto with the reason.
std::string decrypt(std::string_view payload, std::span<const std::uint8_t, 32> conversation_key);

}  // namespace crypto::nip44

// Exports: hex arguments decoded with crypto::from_hex first.
std::string nip44_conversation_key_hex(const std::string& secret_hex, const std::string& peer_pubkey_hex);
// The key must be 32 bytes of hex ("expected 32 bytes of hex"); a fresh random nonce.
std::string nip44_encrypt(const std::string& plaintext, const std::string& conversation_key_hex);
std::string nip44_decrypt(const std::string& payload, const std::string& conversation_key_hex);

}  // namespace vesk::kit
