/*
 * Encrypts short texts into authenticated, padded payloads and opens them again. A pair of keys
 * gives one lasting conversation key; that key and a nonce give the cipher key, cipher nonce and
 * MAC key of a single message. Encrypt pads, encrypts, then authenticates, and decrypt goes the
 * other way, checking the MAC before it decrypts. Both work inside one buffer laid out as version,
 * nonce, ciphertext, MAC. The hex functions at the end wrap these routines.
 */
#include "kit/nostr/nip44.h"

#include <algorithm>
#include <bit>

#include <openssl/crypto.h>

#include "kit/crypto/base64.h"
#include "kit/crypto/ciphers.h"
#include "kit/ffi/codec.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/wipe.h"
#include "kit/crypto/hmac.h"
#include "kit/kit_error.h"
#include "kit/crypto/random.h"
#include "kit/text/utf8.h"
#include "kit/crypto/shared_x.h"

namespace vesk::kit {
namespace crypto::nip44 {
namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kMinPlaintext = 1;
constexpr std::size_t kMaxPlaintext = 65535;
constexpr std::size_t kMinPayload = 99;     // version, nonce, 2 + 32 padded bytes, MAC
constexpr std::size_t kMaxPayload = 65603;  // version, nonce, 2 + 65536 padded bytes, MAC

[[noreturn]] void fail(const char* detail) { throw KitError{KitError::Crypto{detail}}; }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

ConversationKey conversation_key(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer) {
  static constexpr std::string_view kSalt = "nip44-v2";
  auto shared = shared_x(secret, peer);
  // The salt is the HMAC key and the shared secret the message, which is the extract step of HKDF;
  // message_keys does the expand step.
  const auto key = hmac(bytes_of(kSalt), {shared});
  OPENSSL_cleanse(shared.data(), shared.size());
  return key;
}

MessageKeys message_keys(std::span<const std::uint8_t, 32> conversation_key, std::span<const std::uint8_t, 32> nonce) {
  // One 76-byte output is cut into 32 bytes of cipher key, 12 of cipher nonce and 32 of MAC key,
  // at offsets 0, 32 and 44.
  std::array<std::uint8_t, 76> okm{};
  hkdf_expand(conversation_key, nonce, okm);
  MessageKeys keys{};
  std::copy_n(okm.begin(), 32, keys.chacha_key.begin());
  std::copy_n(okm.begin() + 32, 12, keys.chacha_nonce.begin());
  std::copy_n(okm.begin() + 44, 32, keys.hmac_key.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return keys;
}

// Rounds up to a multiple of a chunk that grows with the text. For 33 the next power is 64, the
// chunk 32 and the result 64; for 257 they are 512, 64 and 320; 65535 gives 65536.
std::size_t padded_len(std::size_t n) {
  if (n <= 32) return 32;
  const std::size_t next_power = std::bit_ceil(n);  // smallest power of two >= n, i.e. > n - 1
  const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return (n + chunk - 1) / chunk * chunk;
}

std::string encrypt(std::string_view plaintext, std::span<const std::uint8_t, 32> conversation_key,
                    const std::optional<Nonce>& nonce) {
  // The length must fit the two-byte prefix, and decrypt refuses a prefix of zero.
  if (plaintext.size() < kMinPlaintext || plaintext.size() > kMaxPlaintext) fail("plaintext length");
  Nonce n{};
  if (nonce) {
    // A given nonce must not be used for two texts under one conversation key: the same pair gives
    // the same keystream.
    n = *nonce;
  } else {
    random_fill(n);
  }
  // One buffer: version, nonce, the padded plaintext encrypted in place, then the MAC.
  const std::size_t padded_size = 2 + padded_len(plaintext.size());
  // The zero fill supplies the padding. A 5-byte text pads to 32, so the buffer is 1 + 32 + 34 +
  // 32 = 99 bytes.
  std::vector<std::uint8_t> payload(1 + n.size() + padded_size + 32, 0);
  payload[0] = kVersion;
  std::copy(n.begin(), n.end(), payload.begin() + 1);
  const auto ciphertext = std::span(payload).subspan(1 + n.size(), padded_size);
  // The length goes in high byte first: 300 is stored as 1, 44.
  ciphertext[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  ciphertext[1] = static_cast<std::uint8_t>(plaintext.size() & 0xff);
  std::copy(plaintext.begin(), plaintext.end(), ciphertext.begin() + 2);

  const auto keys = message_keys(conversation_key, n);
  chacha20(keys.chacha_key, keys.chacha_nonce, ciphertext);
  // The MAC covers the nonce and the ciphertext, so it has to follow the in-place encryption.
  const auto mac = hmac(keys.hmac_key, {n, ciphertext});
  std::copy(mac.begin(), mac.end(), payload.end() - 32);
  return base64::encode(payload);
}

std::string decrypt(std::string_view payload, std::span<const std::uint8_t, 32> conversation_key) {
  // A leading '#' is no base64 character; testing it first gives it the version error instead of
  // "invalid base64".
  if (payload.empty() || payload.front() == '#') fail("unsupported encryption version");
  // One buffer from start to end: decoded, decrypted in place, then cut to the plaintext.
  auto decoded = base64::decode_to_string(payload);
  if (!decoded) fail("invalid base64");
  std::string& data = *decoded;
  // The size test comes first because the fixed offsets below rely on it: 99 bytes leave 34 for
  // the ciphertext, enough for the length prefix.
  if (data.size() < kMinPayload || data.size() > kMaxPayload || data[0] != kVersion) fail("invalid payload");

  const std::span<std::uint8_t> all(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
  const auto nonce = all.subspan<1, 32>();
  const auto ciphertext = all.subspan(33, data.size() - 33 - 32);
  const auto received_mac = all.last(32);

  const auto keys = message_keys(conversation_key, nonce);
  const auto mac = hmac(keys.hmac_key, {nonce, ciphertext});
  // A wrong key or a changed byte ends here, before anything is decrypted. The comparison's time
  // must not tell how many bytes matched.
  if (!equal_constant_time(mac, received_mac)) fail("invalid MAC");

  chacha20(keys.chacha_key, keys.chacha_nonce, ciphertext);  // now the padded plaintext
  const std::size_t n = (static_cast<std::size_t>(ciphertext[0]) << 8) | ciphertext[1];
  // The prefix must explain the whole size: a length of 40 pads to 64 and so needs exactly 66
  // bytes here.
  if (n == 0 || ciphertext.size() != 2 + padded_len(n)) fail("invalid padding");
  // The spans above point into the moved string and must not be used from here on.
  std::string plaintext = std::move(data);
  // Drops version, nonce and length prefix; the resize then cuts off padding and MAC.
  plaintext.erase(0, 33 + 2);
  plaintext.resize(n);
  if (!utf8::is_valid(plaintext)) {
    wipe(plaintext);
    fail("invalid utf-8");
  }
  return plaintext;
}

}  // namespace crypto::nip44

namespace {

std::array<std::uint8_t, 32> conversation_key_from_hex(const std::string& hex) {
  auto bytes = crypto::from_hex(hex);
  const crypto::WipeAtExit wipe_bytes(bytes);
  // The copy below fills a 32-byte array, so a longer input would run past its end.
  if (bytes.size() != 32) throw KitError{KitError::InvalidInput{"expected 32 bytes of hex"}};
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

std::string nip44_conversation_key_hex(const std::string& secret_hex, const std::string& peer_pubkey_hex) {
  auto secret = crypto::from_hex(secret_hex);
  const crypto::WipeAtExit wipe_secret(secret);
  const auto peer = crypto::from_hex(peer_pubkey_hex);
  auto key = crypto::nip44::conversation_key(secret, peer);
  std::string hex = crypto::to_hex(key);
  OPENSSL_cleanse(key.data(), key.size());
  return hex;
}

std::string nip44_encrypt(const std::string& plaintext, const std::string& conversation_key_hex) {
  return crypto::nip44::encrypt(plaintext, conversation_key_from_hex(conversation_key_hex));
}

std::string nip44_decrypt(const std::string& payload, const std::string& conversation_key_hex) {
  return crypto::nip44::decrypt(payload, conversation_key_from_hex(conversation_key_hex));
}

}  // namespace vesk::kit
