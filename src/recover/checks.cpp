/*
 * Gives signed feeds one signature check and one spelling for digests. The key and the signature
 * are both decoded from base64 text, while the message is verified as the raw bytes received.
 * Digests come out as hex text, so they can be compared as strings.
 */
#include "src/recover/checks.h"

#include "kit/age/ed25519.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"
#include "kit/text/utf8.h"
#include "src/recover/b64.h"

namespace kestrin::recover {

bool ed25519_ok(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                std::string_view verify_key_b64) {
  const auto key = b64_decode(verify_key_b64);
  const std::string signature_text = vesk::kit::utf8::lossy(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  const auto sig = b64_decode(signature_text);
  // Text that is not base64 counts as a failed check, not as an error.
  if (!key || !sig) return false;
  return vesk::kit::age::ed25519_verify(*key, message, *sig);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex(vesk::kit::crypto::sha256(bytes)); }

std::string hex(std::span<const std::uint8_t> bytes) { return vesk::kit::crypto::to_hex(bytes); }

}  // namespace kestrin::recover
