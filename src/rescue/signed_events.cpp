/*
 * Checks what a signer hands back before the rest of the program uses it. check_signed_event
 * parses the answer, compares it member by member with the event that was sent for signing, and
 * then has verifies_as test the id and signature, so a valid signature over altered content is
 * still refused. The smaller helpers build tags and test text and key sizes. Nothing here keeps
 * state between calls.
 */
#include "src/rescue/signed_events.h"

#include <array>
#include <optional>
#include <string>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/nostr/events.h"
#include "src/error.h"

namespace kestrin::rescue {
namespace {

using vesk::kit::json::Value;

// Null both for a missing member and for one that is not a string. The pointer leads into `event`,
// which must outlive it.
const std::string* text_member(const Value& event, std::string_view name) {
  const Value* member = event.find(name);
  return member == nullptr ? nullptr : member->if_string();
}

std::string_view text_or_empty(const Value& event, std::string_view name) {
  const std::string* text = text_member(event, name);
  return text == nullptr ? std::string_view{} : std::string_view(*text);
}

[[noreturn]] void refuse(std::string detail) { throw KestrinError{KestrinError::Other{std::move(detail)}}; }

// Turns a parse failure into none, so that the caller can refuse a bad signer's answer in its own
// words.
std::optional<Value> parse_or_none(std::string_view text) {
  try {
    return vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

}  // namespace

bool printable(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up positive where char is signed. They are above 0x7e, so any
    // non-ASCII UTF-8 text is refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

bool rescue_printable(std::string s) { return printable(s); }

Value tag_array(const std::vector<std::pair<std::string, std::string>>& tags) {
  Value out = Value::array();
  for (const auto& [name, value] : tags) {
    Value tag = Value::array();
    tag.push(name);
    tag.push(value);
    out.push(std::move(tag));
  }
  return out;
}

bool verifies_as(const Value& event, std::uint32_t kind) {
  const std::string* pubkey = text_member(event, "pubkey");
  const std::string* content = text_member(event, "content");
  const Value* tags = event.find("tags");
  if (pubkey == nullptr || content == nullptr || tags == nullptr) return false;
  const Value* created_at_member = event.find("created_at");
  if (created_at_member == nullptr) return false;
  // NIP-01 hashes the time as an integer, so a created_at that does not read as one cannot be
  // checked.
  const std::optional<std::int64_t> created_at = created_at_member->as_i64();
  if (!created_at) return false;
  return vesk::kit::crypto::events::verify(*pubkey, *created_at, kind, *tags, *content,
                                           text_or_empty(event, "id"), text_or_empty(event, "sig"));
}

Value check_signed_event(std::string_view signed_json, std::string_view unsigned_json, std::uint32_t kind,
                         std::string_view what, std::string_view after) {
  std::optional<Value> signed_event = parse_or_none(signed_json);
  if (!signed_event || !signed_event->is_object()) refuse("The signer returned something that is not an event.");
  Value unsigned_event;
  try {
    unsigned_event = vesk::kit::json::parse(unsigned_json);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  // "id" and "sig" are not compared, because signing is what supplies them; verifies_as covers
  // them afterwards.
  static constexpr std::array<std::string_view, 5> kCompared = {"pubkey", "created_at", "kind", "tags", "content"};
  for (const std::string_view name : kCompared) {
    const Value* mine = unsigned_event.find(name);
    const Value* theirs = signed_event->find(name);
    // A member absent from both events counts as unchanged; absent from one only, it counts as
    // changed.
    if (mine == nullptr && theirs == nullptr) continue;
    if (mine == nullptr || theirs == nullptr || !(*mine == *theirs)) {
      refuse("The signer changed the " + std::string(what) + " (" + std::string(name) + ")." + std::string(after));
    }
  }
  if (!verifies_as(*signed_event, kind)) {
    refuse("The signed " + std::string(what) + " does not verify." + std::string(after));
  }
  // Reached only after both checks; the signer's parsed event is moved out, with its id and
  // signature.
  return std::move(*signed_event);
}

std::span<const std::uint8_t, 32> key32(std::span<const std::uint8_t> bytes, std::string_view what) {
  // The size test must come first, since first<32>() on a shorter span is undefined behaviour. The
  // view returned is valid only as long as the caller's bytes.
  if (bytes.size() != 32) throw KestrinError{KestrinError::InvalidInput{std::string(what) + " must be 32 bytes"}};
  return bytes.first<32>();
}

}  // namespace kestrin::rescue
