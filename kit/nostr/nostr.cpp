/*
 * Signs and checks events and makes keys for callers that hold a secret as hex text. Each function
 * that takes a secret decodes it into a local buffer, guarded by a wipe, and leaves the
 * cryptography to the crypto helpers.
 */
#include "kit/nostr/nostr.h"

#include <openssl/crypto.h>

#include <vector>

#include "kit/nostr/events.h"
#include "kit/crypto/hex.h"
#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/crypto/schnorr.h"
#include "kit/crypto/wipe.h"

namespace vesk::kit::nostr {

std::string sign_event(const std::string& secret_hex, std::int64_t created_at, std::uint32_t kind, std::string tags_json,
                       std::string content) {
  json::Value tags = json::parse(tags_json);
  std::vector<std::uint8_t> secret = crypto::from_hex(secret_hex);
  // Declared before the first step that can throw once the secret is decoded, so that the refusal
  // below wipes it too.
  const crypto::WipeAtExit wipe_secret(secret);
  // Refused rather than signed into an event that no verifier accepts.
  if (!crypto::events::are_tags(tags)) throw KitError{KitError::InvalidInput{"unsigned event has bad tags"}};
  return crypto::events::sign(secret, created_at, kind, tags, content);
}

bool verify_event(std::string event_json) {
  try {
    return crypto::events::verify_value(json::parse(event_json));
  } catch (const KitError&) {
    return false;  // not JSON
  }
}

std::string public_key_hex(const std::string& secret_hex) {
  std::vector<std::uint8_t> secret = crypto::from_hex(secret_hex);
  const crypto::WipeAtExit wipe_secret(secret);
  return crypto::to_hex(crypto::x_only_public_key(secret));
}

std::string random_secret_hex() {
  crypto::SecretKey secret = crypto::random_secret();
  std::string hex = crypto::to_hex(secret);
  // Only the binary copy is wiped; the returned hex is still the secret, and the caller's to
  // protect.
  OPENSSL_cleanse(secret.data(), secret.size());
  return hex;
}

}  // namespace vesk::kit::nostr
