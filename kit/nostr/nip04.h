// NIP-04: AES-256-CBC under the raw secp256k1 shared secret.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::kit {
namespace crypto::nip04 {

// "<base64 ciphertext>?iv=<base64 iv>" under a fresh IV; errors of crypto::shared_x.
std::string encrypt(std::string_view plaintext, std::span<const std::uint8_t> secret,
                    std::span<const std::uint8_t> peer);

// Throws KitError::Crypto "not NIP-04", "invalid base64", "invalid iv", the errors of crypto::shared_x,
// "bad padding" or "invalid utf-8", the first that applies.
std::string decrypt(std::string_view message, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer);

}  // namespace crypto::nip04

// Exports: hex arguments decoded first (secret, then peer key).
std::string nip04_encrypt(const std::string& plaintext, const std::string& secret_hex,
                          const std::string& peer_pubkey_hex);
std::string nip04_decrypt(const std::string& content, const std::string& secret_hex,
                          const std::string& peer_pubkey_hex);

}  // namespace vesk::kit
