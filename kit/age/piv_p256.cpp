/*
 * Finds and opens stanzas wrapped for a P-256 key whose private half stays elsewhere. The
 * recipient's point is compressed and hashed to a 4-byte tag, the tag selects a stanza, and that
 * stanza's ephemeral point goes to the ecdh callback. HKDF then turns the shared secret into the
 * key that opens the body. The last two functions serve the plugin route: one reads a file's tag,
 * the other builds the identity string from it.
 */
#include "kit/age/piv_p256.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "kit/age/primitives.h"
#include "kit/nostr/bech32.h"
#include "kit/crypto/sha256.h"
#include "kit/process/openssl_gate.h"

namespace vesk::kit::age::piv_p256 {
namespace {

constexpr std::string_view kStanzaTag = "piv-p256";
// The nonce can be constant because the wrap key changes with the ephemeral point.
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

struct EcDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};

// Checks the form only; whether the point lies on the curve is not tested here.
void check_uncompressed(std::span<const std::uint8_t> point) {
  if (point.size() != 65 || point[0] != 0x04) throw bad("an uncompressed P-256 point is 65 bytes starting 04");
}

// Reads args[0] without a check, so the stanza must have passed is_piv_stanza first.
std::optional<Tag> stanza_tag(const AgeStanza& stanza) {
  const auto decoded = decode_base64(stanza.args[0]);
  if (!decoded || decoded->size() != 4) return std::nullopt;
  Tag out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

bool is_piv_stanza(const AgeStanza& stanza) { return stanza.tag == kStanzaTag && stanza.args.size() == 2; }

}  // namespace

KitError bad(std::string_view detail) { return KitError{KitError::InvalidInput{std::string(detail)}}; }

Compressed compress(std::span<const std::uint8_t> uncompressed) {
  check_uncompressed(uncompressed);
  Compressed out{};
  // The prefix records whether Y is odd, which the last byte of Y at index 64 tells: a final 0x07
  // gives 03, a final 0x08 gives 02.
  out[0] = (uncompressed[64] & 1) != 0 ? 0x03 : 0x02;
  std::copy(uncompressed.begin() + 1, uncompressed.begin() + 33, out.begin() + 1);
  return out;
}

Uncompressed decompress(std::span<const std::uint8_t> compressed) {
  if (compressed.size() != 33 || (compressed[0] != 0x02 && compressed[0] != 0x03))
    throw bad("a compressed P-256 point is 33 bytes starting 02 or 03");
  // Declared first, so it is destroyed last, after the point and the group are freed.
  const OpensslTurn openssl_turn;
  std::unique_ptr<EC_GROUP, EcDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) throw std::runtime_error("age: internal error: P-256 group");
  std::unique_ptr<EC_POINT, EcDeleter> point(EC_POINT_new(group.get()));
  if (!point) throw std::runtime_error("age: internal error: P-256 point");
  if (EC_POINT_oct2point(group.get(), point.get(), compressed.data(), compressed.size(), nullptr) != 1) {
    // The failed decode leaves an entry in the thread's OpenSSL error queue, which later code
    // could take for its own failure.
    ERR_clear_error();
    throw bad("not a P-256 point");
  }
  Uncompressed out{};
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      out.size())
    throw std::runtime_error("age: internal error: P-256 encoding");
  return out;
}

Tag tag(std::span<const std::uint8_t> uncompressed) {
  const Compressed point = compress(uncompressed);
  const auto digest = crypto::sha256(point);
  Tag out{};
  std::copy(digest.begin(), digest.begin() + 4, out.begin());
  return out;
}

std::optional<AgeStanza> stanza_for(const std::vector<AgeStanza>& stanzas, std::span<const std::uint8_t> recipient) {
  // Computed before the loop, so a malformed recipient throws even when there are no stanzas.
  const Tag wanted = tag(recipient);
  for (const AgeStanza& stanza : stanzas) {
    // The order matters, as stanza_tag relies on the argument count. An undecodable tag is empty
    // and never equals the wanted one, so that stanza is skipped.
    if (is_piv_stanza(stanza) && stanza_tag(stanza) == wanted) return stanza;
  }
  return std::nullopt;
}

bool is_for(const std::vector<AgeStanza>& stanzas, std::span<const std::uint8_t> recipient) {
  try {
    return stanza_for(stanzas, recipient).has_value();
  } catch (const KitError&) {
    return false;
  }
}

std::optional<SecretBytes> unwrap(const std::vector<AgeStanza>& stanzas, std::span<const std::uint8_t> recipient,
                                  const Ecdh& ecdh) {
  const auto stanza = stanza_for(stanzas, recipient);
  if (!stanza) return std::nullopt;
  const auto ephemeral = decode_base64(stanza->args[1]);
  // Checked before ecdh is called, so a damaged stanza never reaches the key holder. The 32 bytes
  // are a 16-byte file key and its 16-byte Poly1305 tag.
  if (!ephemeral || ephemeral->size() != 33 || stanza->body.size() != 32) throw age_err("damaged piv-p256 stanza");
  const Uncompressed point = decompress(*ephemeral);
  SecretBytes shared(ecdh(point));
  if (shared.size() != 32)
    throw age_err("the YubiKey returned a " + std::to_string(shared.size()) + "-byte secret, not 32");

  // The salt is the ephemeral point, then the recipient's, both compressed, 66 bytes in all;
  // another order or encoding would give a different key.
  std::vector<std::uint8_t> salt(ephemeral->begin(), ephemeral->end());
  const Compressed own = compress(recipient);
  salt.insert(salt.end(), own.begin(), own.end());
  const SecretBytes wrap_key = hkdf32(shared.span(), salt, kStanzaTag);
  shared.wipe();
  return chacha_poly_open(wrap_key.span(), kZeroNonce, stanza->body);
}

}  // namespace vesk::kit::age::piv_p256

namespace vesk::kit::age {

std::optional<piv_p256::Tag> yubikey_tag(const std::vector<AgeStanza>& stanzas) {
  const auto first = std::find_if(stanzas.begin(), stanzas.end(), piv_p256::is_piv_stanza);
  if (first == stanzas.end()) return std::nullopt;
  // Only the first piv-p256 stanza counts: if its tag is unreadable, later ones are not tried.
  return piv_p256::stanza_tag(*first);
}

std::string yubikey_identity(std::uint32_t serial, std::uint8_t slot, std::span<const std::uint8_t> tag) {
  if (slot < 1 || slot > 20) throw piv_p256::bad("a YubiKey retired slot is 1-20");
  if (tag.size() != 4) throw piv_p256::bad("a piv-p256 tag is 4 bytes");
  std::vector<std::uint8_t> data;
  // Little-endian: serial 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
  // Maps the retired slot to its PIV key reference: slot 1 gives 0x82, slot 20 gives 0x95.
  data.push_back(static_cast<std::uint8_t>(0x81 + slot));
  data.insert(data.end(), tag.begin(), tag.end());
  std::string text = bech32::encode("age-plugin-yubikey-", data);
  // Runs after encoding so the prefix and data change together, since Bech32 forbids mixed case.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

}  // namespace vesk::kit::age
