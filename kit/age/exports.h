// The age, Ed25519 and P-256 functions as the shells call them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/age/age.api.h"

namespace vesk::kit::ffi_io {

using Bytes = std::vector<std::uint8_t>;

// A 32-byte seed, or KitError::InvalidInput "an ed25519 seed must be 32 bytes".
std::array<std::uint8_t, 32> arr(const Bytes& bytes);

Bytes age_decrypt(Bytes file, std::string identity);
Bytes age_decrypt_passphrase(Bytes file, std::string passphrase);
// recipient is the 65-byte uncompressed point. ecdh must return exactly 32 bytes, or decryption
// fails with an error.
Bytes age_decrypt_piv_p256(Bytes file, Bytes recipient, std::shared_ptr<PivEcdh> ecdh);
AgePluginOpen age_decrypt_with_plugin(Bytes file, std::string plugin_path, const std::string& identity,
                                      std::shared_ptr<AgePluginUi> ui);
std::optional<std::string> age_find_identity(const std::string& text);
std::vector<AgeStanza> age_stanzas(Bytes file);
// Throws KitError::InvalidInput unless slot is 1 to 20 and tag is 4 bytes.
std::string age_yubikey_identity(std::uint32_t serial, std::uint8_t slot, Bytes tag);
std::optional<Bytes> age_yubikey_tag(std::vector<AgeStanza> stanzas);
Bytes ed25519_public_key(Bytes seed);
Bytes ed25519_sign(Bytes seed, Bytes message);
// Wrong sizes answer false here, whereas a wrong seed size throws in the two functions above.
bool ed25519_verify(Bytes public_key, Bytes message, Bytes sig);
Bytes piv_p256_compress(Bytes uncompressed);
Bytes piv_p256_decompress(Bytes compressed);
// A malformed recipient answers false instead of throwing.
bool piv_p256_is_for(std::vector<AgeStanza> stanzas, Bytes recipient);
// The first 4 bytes of SHA-256 over the compressed point, not over the 65 bytes passed in.
Bytes piv_p256_tag(Bytes uncompressed);

}  // namespace vesk::kit::ffi_io
