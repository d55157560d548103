/*
 * Turns an unsigned event's JSON into a signed one with a key held on this device. DeviceKey keeps
 * the secret and its public key and passes events to sign_locally, which checks each field before
 * signing. DeviceKeySigner puts the same key behind the NostrSigner interface and holds a
 * reference to it, so the key outlives every handle but the signer's own.
 */
#include "kit/nostr/signer.h"

#include <openssl/crypto.h>

#include <limits>

#include "kit/nostr/bech32.h"
#include "kit/nostr/events.h"
#include "kit/crypto/hex.h"
#include "kit/json/value.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace vesk::kit {

namespace signer {

std::string sign_locally(std::span<const std::uint8_t> secret, std::string_view unsigned_event_json) {
  json::Value event = json::parse(unsigned_event_json);
  const json::Value* created_at = event.find("created_at");
  auto created = created_at ? created_at->as_i64() : std::nullopt;
  if (!created) throw KitError{KitError::InvalidInput{"unsigned event has no created_at"}};
  const json::Value* kind = event.find("kind");
  auto kind_value = kind ? kind->as_u64() : std::nullopt;
  // The range is checked before the cast below, which would turn a kind of 4294967296 into 0 and
  // sign a different event.
  if (!kind_value || *kind_value > std::numeric_limits<std::uint32_t>::max()) {
    throw KitError{KitError::InvalidInput{"unsigned event has no kind"}};
  }
  // Refused here rather than signed into an event that no verifier accepts.
  const json::Value* tags = event.find("tags");
  if (tags && !crypto::events::are_tags(*tags)) throw KitError{KitError::InvalidInput{"unsigned event has bad tags"}};
  const json::Value* content = event.find("content");
  const std::string* content_text = content ? content->if_string() : nullptr;
  // Only a missing content becomes the empty text; one that is present but not a string is
  // refused, so that nothing the caller wrote is dropped silently.
  if (content && !content_text) throw KitError{KitError::InvalidInput{"unsigned event has bad content"}};
  return crypto::events::sign(secret, *created, static_cast<std::uint32_t>(*kind_value),
                              tags ? *tags : json::Value::array(), content_text ? *content_text : "");
}

}  // namespace signer

namespace {

class DeviceKeySigner final : public NostrSigner {
 public:
  explicit DeviceKeySigner(ffi::Ref<DeviceKey> key) : key_(std::move(key)) {}
  std::string pubkey() override { return key_->pubkey_hex(); }
  std::string sign_event(std::string unsigned_event_json) override { return key_->sign_event(unsigned_event_json); }

 private:
  ffi::Ref<DeviceKey> key_;
};

}  // namespace

ffi::Ref<DeviceKey> DeviceKey::generate() { return ffi::make_ref<DeviceKey>(crypto::random_secret()); }

// `hex` is taken by value, so this function has a copy of its own to wipe.
ffi::Ref<DeviceKey> DeviceKey::from_hex(std::string hex) {
  std::vector<std::uint8_t> bytes = crypto::from_hex(unicode::trim(hex));
  crypto::SecretKey secret{};
  // The outcome is kept in a flag and thrown only after both buffers are wiped; throwing here
  // would leave the bytes of a key of the wrong length in memory.
  bool right_length = bytes.size() == secret.size();
  if (right_length) std::copy(bytes.begin(), bytes.end(), secret.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!right_length) throw KitError{KitError::InvalidInput{"device key must be 32 bytes"}};
  auto key = ffi::make_ref<DeviceKey>(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

// Deriving the public key also tests the secret: an invalid one throws here, so no DeviceKey
// exists without a matching pubkey_hex_.
DeviceKey::DeviceKey(const crypto::SecretKey& secret)
    : secret_(secret), pubkey_hex_(crypto::to_hex(crypto::x_only_public_key(secret))) {}

DeviceKey::~DeviceKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string DeviceKey::npub() const { return bech32::npub_of(pubkey_hex_); }

std::string DeviceKey::secret_hex() const { return crypto::to_hex(secret_); }

std::string DeviceKey::sign_event(std::string_view unsigned_event_json) const {
  return signer::sign_locally(secret_, unsigned_event_json);
}

std::shared_ptr<NostrSigner> DeviceKey::signer() {
  // The adopted Ref takes over the reference added here; without it, the signer's end would
  // release one that belongs to another holder.
  retain();
  return std::make_shared<DeviceKeySigner>(ffi::Ref<DeviceKey>::adopt(this));
}

}  // namespace vesk::kit
