/*
 * Ties a stick's Ed25519 key to an image hash in three steps: an unsigned certificate event, a
 * binary record of seed and certificate, and a check that a stick answers with the certified key.
 * Data flows from the seed to its public hex, then the unsigned certificate, the signed one and
 * the record, and no state is kept between calls. The stick_ functions at the end wrap stick_key,
 * the event helpers and the image code, and the two that parse JSON turn its errors into
 * KestrinError or false. Those that take the seed by value wipe their copy, on a throw too.
 */
#include "src/rescue/stick_key.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kit/age/ed25519.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"
#include "src/error.h"
#include "src/rescue/e2e.h"
#include "src/rescue/signed_events.h"

namespace kestrin {
namespace stick_key {
namespace {

using vesk::kit::json::Value;

constexpr std::string_view kSeedWhat = "the stick seed";
// Its eight characters, with no terminator, are part of the fixed 20 bytes around the JSON.
constexpr std::string_view kMagic = "VESKCFG1";

// Wipes a string or byte vector holding key material when it goes out of scope.
template <typename Buffer>
class Wiped {
 public:
  // Keeps a reference, so the buffer must be declared before the guard and outlive it.
  explicit Wiped(Buffer& buffer) : buffer_(buffer) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

 private:
  Buffer& buffer_;
};

// Capitals are refused, so input that may carry them goes through ascii_lower first.
bool lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Changes A to Z alone, whatever the locale; other bytes pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Least significant byte first: 600 (0x258) becomes 58 02 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Layout: magic (8 bytes), the number 1 (4), JSON length (4), JSON, CRC-32 (4). A 600-byte JSON
// gives a 620-byte record with the checksum at offset 616.
std::vector<std::uint8_t> record(std::span<const std::uint8_t> seed, const Value& cert) {
  const auto key = rescue::key32(seed, kSeedWhat);
  std::string secret_hex = vesk::kit::crypto::to_hex(key);
  const Wiped wipe_hex(secret_hex);
  Value stick = Value::object();
  stick.set("cert", cert);
  stick.set("secret", secret_hex);
  Value root = Value::object();
  root.set("stick", std::move(stick));
  std::string json = vesk::kit::json::dump(root);
  const Wiped wipe_json(json);
  // The tree holds its own copy of the hex: wipe it in place before `root` frees it.
  auto* held = const_cast<std::string*>(root.if_object()->at("stick").if_object()->at("secret").if_string());
  // Done before the size check, so that its throw leaves no hex in the tree either. The JSON text
  // has already been dumped and is not affected.
  OPENSSL_cleanse(held->data(), held->size());
  // The limit covers the JSON alone, so the longest record is 4116 bytes.
  if (json.size() > kMaxJson) throw KestrinError{KestrinError::InvalidInput{"the stick record is too large"}};
  std::vector<std::uint8_t> out;
  // With the full size reserved, the vector never reallocates and leaves no part of the secret in
  // a freed block.
  out.reserve(20 + json.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  const auto* json_bytes = reinterpret_cast<const Bytef*>(json.data());
  // The inner call yields zlib's starting value. The sum covers the JSON but not the magic or the
  // two numbers before it.
  put_u32(out, static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), json_bytes, static_cast<uInt>(json.size()))));
  return out;
}

// The order matters: verifies_host matches these tags by position.
Value cert_tags(std::string_view stick_pub, std::string_view image_sha256) {
  return rescue::tag_array({{"purpose", std::string(kPurpose)},
                            {"stick", std::string(stick_pub)},
                            {"image", std::string(image_sha256)}});
}

std::string unsigned_cert(std::string_view pubkey, std::string_view stick_pub, std::string_view image_sha256,
                          std::int64_t created_at) {
  // Only the image hash is lowered; a stick key with capitals is refused below. The pubkey goes in
  // as given and must be lower case, because verifies_host compares it with a lowered identity.
  const std::string image = ascii_lower(image_sha256);
  if (!lower_hex64(stick_pub) || !lower_hex64(image)) {
    throw KestrinError{KestrinError::InvalidInput{"stick key and image hash must be 64 lowercase hex"}};
  }
  Value event = Value::object();
  event.set("content", "");
  event.set("created_at", Value(static_cast<long long>(created_at)));
  event.set("kind", Value(kCertKind));
  event.set("pubkey", std::string(pubkey));
  event.set("tags", cert_tags(stick_pub, image));
  return vesk::kit::json::dump(event);
}

// Two proofs must hold: the owner's event over the stick key, and the stick key's signature over
// eph. The form checks come first, and any mismatch gives false.
bool verifies_host(const Value& stick, std::string_view eph, std::string_view identity) {
  const std::string eph_lower = ascii_lower(vesk::kit::unicode::trim(eph));
  if (!lower_hex64(eph_lower)) return false;
  const Value* cert = stick.find("cert");
  if (cert == nullptr || !cert->is_object()) return false;
  const Value* kind = cert->find("kind");
  if (kind == nullptr || kind->as_i64() != std::optional<std::int64_t>(kCertKind)) return false;
  const Value* pubkey = cert->find("pubkey");
  if (pubkey == nullptr || pubkey->if_string() == nullptr || *pubkey->if_string() != ascii_lower(identity)) {
    return false;
  }
  const Value* tags_value = cert->find("tags");
  const vesk::kit::json::Array* tags = tags_value == nullptr ? nullptr : tags_value->if_array();
  // Exactly three tags, so an extra or repeated one fails and the positions below are fixed.
  if (tags == nullptr || tags->size() != 3) return false;
  constexpr std::array<std::string_view, 3> kNames = {"purpose", "stick", "image"};
  // Views into strings owned by `stick`, valid for the whole call.
  std::array<std::string_view, 3> values;
  for (std::size_t i = 0; i < 3; ++i) {
    const vesk::kit::json::Array* tag = (*tags)[i].if_array();
    if (tag == nullptr || tag->size() != 2 || (*tag)[0].if_string() == nullptr || (*tag)[1].if_string() == nullptr) {
      return false;
    }
    if (*(*tag)[0].if_string() != kNames[i]) return false;
    values[i] = *(*tag)[1].if_string();
  }
  if (values[0] != kPurpose || !lower_hex64(values[1]) || !lower_hex64(values[2])) return false;
  // Runs before the stick key named in the tags is used for anything.
  if (!rescue::verifies_as(*cert, kCertKind)) return false;
  const Value* sig_value = stick.find("sig");
  if (sig_value == nullptr || sig_value->if_string() == nullptr) return false;
  const auto sig = vesk::kit::base64::decode(vesk::kit::unicode::trim(*sig_value->if_string()));
  if (!sig) return false;
  const std::vector<std::uint8_t> stick_key = vesk::kit::crypto::from_hex(values[1]);
  // The signed message holds eph as lowercase hex text, not raw bytes: 19 + 1 + 64 = 84 bytes.
  const std::string message = std::string(kPurpose) + "|" + eph_lower;
  return vesk::kit::age::ed25519_verify(
      stick_key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), *sig);
}

}  // namespace stick_key

std::vector<std::uint8_t> stick_new_seed() { return rescue_e2e::new_secret(); }

std::string stick_public_hex(std::vector<std::uint8_t> seed) {
  const stick_key::Wiped wipe_seed(seed);
  return vesk::kit::crypto::to_hex(vesk::kit::age::ed25519_public_key(rescue::key32(seed, "the stick seed")));
}

std::string stick_unsigned_cert(std::string pubkey, std::string stick_pub_hex, std::string image_sha256,
                                std::int64_t created_at) {
  return stick_key::unsigned_cert(pubkey, stick_pub_hex, image_sha256, created_at);
}

std::string stick_check_signed_cert(std::string signed_json, std::string unsigned_json) {
  const auto checked = rescue::check_signed_event(signed_json, unsigned_json, stick_key::kCertKind,
                                                  "stick certificate", "");
  // Returns a fresh dump of the checked event, so spacing may differ from signed_json.
  return vesk::kit::json::dump(checked);
}

std::vector<std::uint8_t> stick_record(std::vector<std::uint8_t> seed, std::string cert_json) {
  const stick_key::Wiped wipe_seed(seed);
  // The result is dropped: a seed that key32 refuses is reported before a malformed certificate.
  rescue::key32(seed, "the stick seed");
  vesk::kit::json::Value cert;
  try {
    cert = vesk::kit::json::parse(cert_json);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  return stick_key::record(seed, cert);
}

// True means the partition is usable, not that it is empty; stick_patch_for can still return
// nothing.
bool stick_has_cfg(std::string image_path) { return stick_key::locate_cfg(image_path).has_value(); }

// Gives no patch when the partition is missing or shorter than the record, or when the bytes to be
// covered cannot be read or are not all zero.
std::optional<StickPatch> stick_patch_for(std::string image_path, const std::vector<std::uint8_t>& record) {
  return stick_key::patch_for(image_path, record);
}

std::string stick_composed_sha256(std::string image_path, const std::optional<StickPatch>& patch) {
  return stick_key::composed_sha256(image_path, patch);
}

bool stick_verifies_host(std::optional<std::string> stick_json, std::string eph_hex,
                         std::optional<std::string> identity_pubkey) {
  if (!stick_json || !identity_pubkey || vesk::kit::unicode::trim(*identity_pubkey).empty()) return false;
  try {
    return stick_key::verifies_host(vesk::kit::json::parse(*stick_json), eph_hex, *identity_pubkey);
  } catch (const vesk::kit::KitError&) {
    return false;
  }
}

}  // namespace kestrin
