/*
 * Seals a recording into one self-contained payload and opens it again. The payload carries its
 * nonce in front, so voice_open needs only the payload and the key text that voice_seal returned
 * beside it.
 */
#include "kit/nostr/voice.h"

#include <openssl/crypto.h>

#include <array>

#include "kit/crypto/base64.h"
#include "kit/crypto/ciphers.h"
#include "kit/kit_error.h"
#include "kit/crypto/random.h"
#include "kit/text/unicode.h"

namespace vesk::kit::voice {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kKeySize = 32;

[[noreturn]] void fail(const char* detail) { throw KitError{KitError::Crypto{detail}}; }

}  // namespace

SealedVoice voice_seal(const std::vector<std::uint8_t>& audio) {
  std::array<std::uint8_t, kKeySize> key{};
  std::array<std::uint8_t, kNonceSize> nonce{};
  crypto::random_fill(key);
  crypto::random_fill(nonce);
  // The key is used for this one recording, so a nonce cannot repeat under it, which GCM depends
  // on.
  const auto sealed = crypto::aes256_gcm_seal(key, nonce, audio);
  SealedVoice out;
  out.payload.reserve(nonce.size() + sealed.size());
  out.payload.assign(nonce.begin(), nonce.end());
  out.payload.insert(out.payload.end(), sealed.begin(), sealed.end());
  out.key_b64 = base64::encode(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::vector<std::uint8_t> voice_open(const std::vector<std::uint8_t>& payload, const std::string& key_b64) {
  auto key = base64::decode(unicode::trim(key_b64));
  if (!key || key->size() != kKeySize) fail("a voice key is 32 bytes of base64");
  // The least is 12 + 16 = 28 bytes, which is what an empty recording seals to. The check must
  // precede first() and subspan(), which do not check their bounds.
  if (payload.size() < kNonceSize + crypto::kGcmTagSize) fail("voice payload too short");
  const std::span<const std::uint8_t> all(payload);
  auto audio = crypto::aes256_gcm_open(std::span<const std::uint8_t, kKeySize>(key->data(), kKeySize),
                                       all.first<kNonceSize>(), all.subspan(kNonceSize));
  // Wiped before the result is looked at, so that a failed authentication leaves no decoded key
  // either.
  OPENSSL_cleanse(key->data(), key->size());
  if (!audio) fail("voice payload failed authentication");
  return std::move(*audio);
}

}  // namespace vesk::kit::voice
