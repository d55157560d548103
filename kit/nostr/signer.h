#pragma once
// The one interface through which the library gets Nostr events signed, and
// this install's device key, which is itself a signer.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/ffi/object.h"
#include "kit/crypto/schnorr.h"
#include "kit/nostr/signer.api.h"

namespace vesk::kit {

namespace signer {

// Signs an unsigned event JSON with `secret`: created_at and kind are
// required, tags (an array of arrays of strings) default to [] and content (a
// string) to "", and any pubkey, id or sig in the input is ignored. Throws
// KitError::Json for text that is not JSON, KitError::InvalidInput "unsigned
// event has no created_at" / "... no kind" / "... bad tags" / "... bad
// content", in that order, and the signing errors.
std::string sign_locally(std::span<const std::uint8_t> secret, std::string_view unsigned_event_json);

}  // namespace signer

class DeviceKey : public ffi::Object {
 public:
  static ffi::Ref<DeviceKey> generate();
  // Trimmed, then hex ("odd hex length", "bad hex"), then 32 bytes ("device
  // key must be 32 bytes"), then a valid key (KitError::Crypto "bad secret key").
  static ffi::Ref<DeviceKey> from_hex(std::string hex);

  explicit DeviceKey(const crypto::SecretKey& secret);
  ~DeviceKey() override;

  std::string npub() const;
  std::string secret_hex() const;
  const std::string& pubkey_hex() const { return pubkey_hex_; }
  std::string sign_event(std::string_view unsigned_event_json) const;
  std::shared_ptr<NostrSigner> signer();

 private:
  crypto::SecretKey secret_;
  std::string pubkey_hex_;
};

}  // namespace vesk::kit
