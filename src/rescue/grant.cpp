/*
 * Prepares a rescue grant for a signer and checks what comes back. A caller makes a secret,
 * derives its public half and the pairing code, and puts both with the server's eph and host into
 * an unsigned event; that same text is needed again to check the signed answer. Nothing is kept
 * between calls, so the caller must hold on to the secret and the unsigned event.
 */
#include "src/rescue/grant.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>

#include "kit/age/primitives.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"
#include "kit/json/json.h"
#include "src/error.h"
#include "src/rescue/e2e.h"
#include "src/rescue/signed_events.h"

namespace kestrin::rescue {

using vesk::kit::json::Value;

std::string pairing_code(std::string_view eph_hex) {
  const rescue_e2e::Key eph = rescue_e2e::hex32(eph_hex, "eph");
  const auto digest = vesk::kit::crypto::sha256(eph);
  // The hash is over the decoded bytes, so letter case and surrounding white space in the hex do
  // not change the code. Digest bytes 00 0f 42 41 give 1000001, which modulo 1000000 is 1 and
  // prints as "000001".
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::array<char, 8> code{};
  std::snprintf(code.data(), code.size(), "%06u", static_cast<unsigned>(n % 1'000'000));
  return std::string(code.data());
}

Value grant_tags(std::string_view eph, std::string_view code, std::string_view host, std::string_view e2e,
                 std::int64_t expires_at) {
  return tag_array({{"purpose", "vesk-rescue-grant/1"},
                    {"eph", std::string(eph)},
                    {"code", std::string(code)},
                    {"host", std::string(host)},
                    {"e2e", std::string(e2e)},
                    {"expiration", std::to_string(expires_at)}});
}

std::string unsigned_grant(std::string_view pubkey, std::string_view eph, std::string_view code, std::string_view host,
                           std::string_view e2e, std::int64_t created_at, std::int64_t expires_at) {
  // Checked before the event is built, because host goes into the readable content as well as into
  // its tag.
  for (const std::string_view value : {eph, code, host, e2e}) {
    if (!printable(value)) throw KestrinError{KestrinError::InvalidInput{"grant values must be printable ASCII"}};
  }
  Value event = Value::object();
  event.set("content", "Open a rescue terminal on " + std::string(host));
  event.set("created_at", created_at);
  event.set("kind", kGrantKind);
  event.set("pubkey", pubkey);
  event.set("tags", grant_tags(eph, code, host, e2e, expires_at));
  return vesk::kit::json::dump(event);  // members in byte order of their keys: content ... tags
}

std::int64_t rescue_grant_ttl_secs() { return kGrantTtlSecs; }

std::vector<std::uint8_t> rescue_new_secret() { return rescue_e2e::new_secret(); }

std::string rescue_public_hex(std::vector<std::uint8_t> secret) {
  // Clears this function's own copy of the secret, also when key32 throws; the caller's copy is
  // the caller's to wipe.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } const wipe{secret};
  // The X25519 base point, u = 9 in little-endian; multiplying it by the secret gives the public
  // key.
  static constexpr std::array<std::uint8_t, 32> kBasePoint = {9};
  const auto key = key32(secret, "the channel secret");
  return vesk::kit::crypto::to_hex(vesk::kit::age::x25519(key, kBasePoint));
}

std::string rescue_pairing_code(std::string eph_hex) { return pairing_code(eph_hex); }

std::string rescue_unsigned_grant(std::string pubkey, std::string eph_hex, std::string code, std::string fp,
                                  std::string e2e_hex, std::int64_t created_at, std::int64_t expires_at) {
  // fp is passed as the host, so it is what both the content line and the host tag carry.
  return unsigned_grant(pubkey, eph_hex, code, fp, e2e_hex, created_at, expires_at);
}

std::string rescue_check_signed_grant(std::string signed_json, std::string unsigned_json) {
  return vesk::kit::json::dump(check_signed_event(signed_json, unsigned_json, kGrantKind, "grant", " Not sent."));
}

}  // namespace kestrin::rescue
