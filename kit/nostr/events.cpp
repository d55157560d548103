/*
 * Builds, signs and checks Nostr events. One serialisation of the fields is hashed to give the id,
 * and both signing and checking go through it, so a change there alters the ids and breaks
 * signatures already made. Signing writes the finished event as JSON; checking a JSON value first
 * pulls out typed fields, then recomputes the id and tests the signature over it.
 */
#include "kit/nostr/events.h"

#include <algorithm>
#include <limits>

#include "kit/crypto/hex.h"
#include "kit/json/writer.h"
#include "kit/kit_error.h"
#include "kit/crypto/schnorr.h"
#include "kit/crypto/sha256.h"

namespace vesk::kit::crypto::events {
namespace {

// Refuses a number that does not fit instead of cutting it: 4294967296 would otherwise become kind
// 0.
std::optional<std::uint32_t> as_kind(const json::Value& v) {
  auto n = v.as_u64();
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

// An empty list passes, and so does an empty tag; a number inside a tag does not.
bool are_tags(const json::Value& tags) {
  const json::Array* list = tags.if_array();
  if (list == nullptr) return false;
  return std::all_of(list->begin(), list->end(), [](const json::Value& tag) {
    const json::Array* items = tag.if_array();
    return items != nullptr &&
           std::all_of(items->begin(), items->end(), [](const json::Value& item) { return item.is_string(); });
  });
}

// The id depends on this exact order and on the leading 0, so both sides must write the array the
// same way.
std::string serialise(std::string_view pubkey, std::int64_t created_at, std::uint32_t kind,
                      const json::Value& tags, std::string_view content) {
  json::Writer w;
  w.begin_array();
  w.i64(0);
  w.string(pubkey);
  w.i64(created_at);
  w.u64(kind);
  w.value(tags);
  w.string(content);
  w.end_array();
  return w.take();
}

std::string id(std::string_view pubkey, std::int64_t created_at, std::uint32_t kind, const json::Value& tags,
               std::string_view content) {
  return to_hex(sha256(serialise(pubkey, created_at, kind, tags, content)));
}

std::string sign(std::span<const std::uint8_t> secret, std::int64_t created_at, std::uint32_t kind,
                 const json::Value& tags, std::string_view content) {
  // Derived from the secret, so the event cannot name a key other than the one that signs it.
  std::string pubkey = to_hex(x_only_public_key(secret));
  std::string event_id = id(pubkey, created_at, kind, tags, content);
  // The signature covers the hash bytes, not their hex digits.
  Signature sig = schnorr_sign(from_hex(event_id), secret);
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string(event_id);
  w.key("pubkey");
  w.string(pubkey);
  w.key("created_at");
  w.i64(created_at);
  w.key("kind");
  w.u64(kind);
  w.key("tags");
  w.value(tags);
  w.key("content");
  w.string(content);
  w.key("sig");
  w.string(to_hex(sig));
  w.end_object();
  return w.take();
}

bool verify(std::string_view pubkey, std::int64_t created_at, std::uint32_t kind, const json::Value& tags,
            std::string_view content, std::string_view event_id, std::string_view sig) {
  // The signature covers only the id, so without this test altered content would pass with an old
  // id and signature. The comparison is of text: an id with upper-case hex letters is refused.
  if (id(pubkey, created_at, kind, tags, content) != event_id) return false;
  try {
    return schnorr_verify(from_hex(event_id), from_hex(pubkey), from_hex(sig));
  } catch (const KitError&) {
    return false;  // not hex
  }
}

// Gives nothing when a needed member is missing or of the wrong type; other members are ignored.
// The id and signature are not tested until verify.
std::optional<Parsed> Parsed::from_value(const json::Value& value) {
  const std::string* event_id = string_member(value, "id");
  const std::string* pubkey = string_member(value, "pubkey");
  const std::string* content = string_member(value, "content");
  const std::string* sig = string_member(value, "sig");
  const json::Value* created_at = value.find("created_at");
  const json::Value* kind = value.find("kind");
  const json::Value* tags = value.find("tags");
  if (!event_id || !pubkey || !content || !sig || !created_at || !kind || !tags || !tags->is_array()) {
    return std::nullopt;
  }
  auto created = created_at->as_i64();
  auto kind_value = as_kind(*kind);
  if (!created || !kind_value) return std::nullopt;
  return Parsed{*event_id, *pubkey, *created, *kind_value, *tags, *content, *sig};
}

bool Parsed::verify() const { return events::verify(pubkey, created_at, kind, tags, content, id, sig); }

// False stands for a malformed event as well as for a wrong id or signature.
bool verify_value(const json::Value& value) {
  auto parsed = Parsed::from_value(value);
  return parsed && parsed->verify();
}

}  // namespace vesk::kit::crypto::events
