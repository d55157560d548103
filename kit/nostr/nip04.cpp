/*
 * Encrypts and decrypts text between two key holders with AES-256-CBC, the key being the secret
 * both sides derive from their own secret and the other's public key. A message carries its
 * ciphertext and IV as two base64 texts around a marker, which decrypt splits again. The hex
 * functions at the end decode their keys and call the same two routines.
 */
#include "kit/nostr/nip04.h"

#include <openssl/crypto.h>

#include <array>

#include "kit/crypto/base64.h"
#include "kit/crypto/ciphers.h"
#include "kit/ffi/codec.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/wipe.h"
#include "kit/kit_error.h"
#include "kit/crypto/random.h"
#include "kit/text/utf8.h"
#include "kit/crypto/shared_x.h"

namespace vesk::kit {
namespace crypto::nip04 {
namespace {

constexpr std::string_view kIvMarker = "?iv=";

[[noreturn]] void fail(const char* detail) { throw KitError{KitError::Crypto{detail}}; }

// The shared secret is the AES key; wiped once the cipher is done with it.
struct AesKey {
  std::array<std::uint8_t, 32> bytes;
  ~AesKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string encrypt(std::string_view plaintext, std::span<const std::uint8_t> secret,
                    std::span<const std::uint8_t> peer) {
  const AesKey key{shared_x(secret, peer)};
  std::array<std::uint8_t, 16> iv{};
  random_fill(iv);
  const auto ciphertext = aes256_cbc_encrypt(key.bytes, iv, bytes_of(plaintext));
  return base64::encode(ciphertext) + std::string(kIvMarker) + base64::encode(iv);
}

std::string decrypt(std::string_view message, std::span<const std::uint8_t> secret,
                    std::span<const std::uint8_t> peer) {
  // The standard base64 alphabet has no question mark, so the marker cannot occur inside the
  // ciphertext text.
  const auto marker = message.find(kIvMarker);
  if (marker == std::string_view::npos) fail("not NIP-04");
  const auto ciphertext = base64::decode(message.substr(0, marker));
  if (!ciphertext) fail("invalid base64");
  const auto iv = base64::decode(message.substr(marker + kIvMarker.size()));
  // The cipher call below takes a span of exactly 16 bytes, so the size must be checked before it
  // is built.
  if (!iv || iv->size() != 16) fail("invalid iv");
  // Derived only after the message's form has passed, which keeps the order of errors the header
  // promises.
  const AesKey key{shared_x(secret, peer)};
  auto plaintext = aes256_cbc_decrypt(key.bytes, std::span<const std::uint8_t, 16>(iv->data(), 16), *ciphertext);
  if (!plaintext) fail("bad padding");
  const WipeAtExit wipe_plaintext(*plaintext);
  std::string text(plaintext->begin(), plaintext->end());
  if (!utf8::is_valid(text)) {
    // This string is a second copy that the guard on the decrypted bytes does not cover, so it is
    // wiped before the throw.
    wipe(text);
    fail("invalid utf-8");
  }
  return text;
}

}  // namespace crypto::nip04

std::string nip04_encrypt(const std::string& plaintext, const std::string& secret_hex,
                          const std::string& peer_pubkey_hex) {
  auto secret = crypto::from_hex(secret_hex);
  // The guard also wipes the secret when decoding the peer key or the cipher throws.
  const crypto::WipeAtExit wipe_secret(secret);
  const auto peer = crypto::from_hex(peer_pubkey_hex);
  return crypto::nip04::encrypt(plaintext, secret, peer);
}

std::string nip04_decrypt(const std::string& content, const std::string& secret_hex,
                          const std::string& peer_pubkey_hex) {
  auto secret = crypto::from_hex(secret_hex);
  const crypto::WipeAtExit wipe_secret(secret);
  const auto peer = crypto::from_hex(peer_pubkey_hex);
  return crypto::nip04::decrypt(content, secret, peer);
}

}  // namespace vesk::kit
