/*
 * Adapts the age, Ed25519 and P-256 functions to the argument types the shells use. Byte vectors
 * come in by value, fixed-size arrays go back as vectors, and shared callback objects are wrapped
 * in lambdas or passed on by reference. The work itself is done in the age namespace; what is
 * added here is the seed length check and the wiping of secret arguments.
 */
#include "kit/age/exports.h"

#include <openssl/crypto.h>

#include "kit/age/ed25519.h"
#include "kit/age/piv_p256.h"
#include "kit/age/plugin_process.h"
#include "kit/age/scrypt.h"
#include "kit/age/x25519.h"

namespace vesk::kit::ffi_io {
namespace {

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& fixed) {
  return Bytes(fixed.begin(), fixed.end());
}

// The shell's copies of secrets passed by value go away wiped.
struct WipeOnExit {
  // A reference, so the destructor wipes the parameter itself and not another copy.
  std::string& text;
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

// The size check must come before the copy: a longer input would run past the 32-byte array, and a
// shorter one would leave zeros at its end.
std::array<std::uint8_t, 32> arr(const Bytes& bytes) {
  if (bytes.size() != 32) throw KitError{KitError::InvalidInput{"an ed25519 seed must be 32 bytes"}};
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Bytes age_decrypt(Bytes file, std::string identity) {
  // Set up before the call, so the identity is wiped when decryption throws too.
  const WipeOnExit wipe{identity};
  return age::decrypt(std::move(file), identity);
}

Bytes age_decrypt_passphrase(Bytes file, std::string passphrase) {
  const WipeOnExit wipe{passphrase};
  return age::decrypt_passphrase(std::move(file), passphrase);
}

Bytes age_decrypt_piv_p256(Bytes file, Bytes recipient, std::shared_ptr<PivEcdh> ecdh) {
  // Both lambdas capture by reference, so they may run only while this call is active. The inner
  // one copies the point into the vector the shell's callback takes.
  return age::decrypt_with(std::move(file), [&](const std::vector<AgeStanza>& stanzas) {
    return age::piv_p256::unwrap(stanzas, recipient, [&](std::span<const std::uint8_t> point) {
      return ecdh->ecdh(Bytes(point.begin(), point.end()));
    });
  });
}

AgePluginOpen age_decrypt_with_plugin(Bytes file, std::string plugin_path, const std::string& identity,
                                      std::shared_ptr<AgePluginUi> ui) {
  return age::decrypt_with_plugin(file, plugin_path, identity, *ui);
}

std::optional<std::string> age_find_identity(const std::string& text) { return age::find_identity(text); }

std::vector<AgeStanza> age_stanzas(Bytes file) { return age::stanzas(file); }

std::string age_yubikey_identity(std::uint32_t serial, std::uint8_t slot, Bytes tag) {
  return age::yubikey_identity(serial, slot, tag);
}

// Empty in two cases: there is no piv-p256 stanza, or the first one's tag does not decode to 4
// bytes.
std::optional<Bytes> age_yubikey_tag(std::vector<AgeStanza> stanzas) {
  const auto tag = age::yubikey_tag(stanzas);
  if (!tag) return std::nullopt;
  return to_bytes(*tag);
}

Bytes ed25519_public_key(Bytes seed) {
  auto key = arr(seed);
  const auto public_key = age::ed25519_public_key(key);
  // arr made a second copy of the seed, so the array and the parameter both need wiping.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(seed.data(), seed.size());
  return to_bytes(public_key);
}

Bytes ed25519_sign(Bytes seed, Bytes message) {
  auto key = arr(seed);
  const auto signature = age::ed25519_sign(key, message);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(seed.data(), seed.size());
  return to_bytes(signature);
}

bool ed25519_verify(Bytes public_key, Bytes message, Bytes sig) {
  return age::ed25519_verify(public_key, message, sig);
}

Bytes piv_p256_compress(Bytes uncompressed) { return to_bytes(age::piv_p256::compress(uncompressed)); }
Bytes piv_p256_decompress(Bytes compressed) { return to_bytes(age::piv_p256::decompress(compressed)); }
bool piv_p256_is_for(std::vector<AgeStanza> stanzas, Bytes recipient) {
  return age::piv_p256::is_for(stanzas, recipient);
}
Bytes piv_p256_tag(Bytes uncompressed) { return to_bytes(age::piv_p256::tag(uncompressed)); }

}  // namespace vesk::kit::ffi_io
