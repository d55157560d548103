/*
 * Finds sign links in text, decides which signer a request may go to, builds the events and
 * digests to be signed, and refuses what does not match the request. On the Rudid path,
 * rudid_event checks the statement and builds the event, and check_signed later holds the signed
 * answer against the same request. The two must agree on kind, content and the "r" and "x" tags,
 * so a change to one needs the same change in the other. Refusals are thrown as a KestrinError
 * with a sentence to show, and nothing is kept between calls.
 */
#include "src/signing/sign_requests.h"

#include <algorithm>
#include <unordered_set>

#include "kit/crypto/hex.h"
#include "kit/json/json.h"
#include "kit/keyed_hash.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"
#include "src/rescue/signed_events.h"

namespace kestrin::sign_requests {
namespace {

constexpr std::string_view kSignPrefix = "zizizirirav://sign/";
constexpr std::size_t kIdLength = 36;

// Hyphens count wherever they stand: only the characters and the length of an id are tested, not
// its grouping.
bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

char lower_hex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

// The id that starts at `at`, as written, or empty when fewer than 36 id characters follow.
std::string_view id_at(std::string_view text, std::size_t at) {
  // `at` is the end of a prefix match and so at most text.size(); the subtraction cannot wrap.
  if (text.size() - at < kIdLength) return {};
  const std::string_view id = text.substr(at, kIdLength);
  if (!std::all_of(id.begin(), id.end(), is_id_char)) return {};
  return id;
}

}  // namespace

std::vector<std::string> ids(std::string_view text, std::size_t most) {
  std::vector<std::string> found;
  // Ids as written in the text, equal whatever the case of their letters: the set holds views into the text, so a
  // repeated id costs no copy; it sits beside the list, so each id is looked up once.
  std::unordered_set<std::string_view, vesk::kit::KeyedHashAsciiFolded, vesk::kit::EqualAsciiFolded> seen;
  std::size_t from = 0;
  // With `most` at 0 the text is not searched at all.
  while (found.size() < most) {
    const std::size_t hit = text.find(kSignPrefix, from);
    if (hit == std::string_view::npos) return found;
    const std::size_t id_start = hit + kSignPrefix.size();
    const std::string_view id = id_at(text, id_start);
    if (id.empty()) {
      // Moves on by one character only, so a good link inside the rejected stretch is still found.
      // In a text with the prefix twice in a row and then an id, the first match fails and the
      // second one yields the id.
      from = hit + 1;
      continue;
    }
    if (seen.insert(id).second) {
      // The list owns its copy, which can be lower-cased without touching the text that the views
      // in `seen` point into.
      std::string& lowered = found.emplace_back(id);
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower_hex);
    }
    from = id_start + kIdLength;
  }
  return found;
}

}  // namespace kestrin::sign_requests

// ---- records, predicates, digests, events and checks

namespace kestrin::sign_requests {
namespace {

namespace json = vesk::kit::json;
namespace crypto = vesk::kit::crypto;

constexpr std::uint32_t kSignKind = 27306;
constexpr std::uint32_t kLinkKind = 27307;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Comparing sizes first spares the two lower-cased copies when the lengths already differ.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool lists(const std::vector<std::string>& signers, std::string_view who) {
  return std::find(signers.begin(), signers.end(), who) != signers.end();
}

std::string hex_of(const crypto::Digest& digest) { return crypto::to_hex(digest); }

json::Value pair(std::string_view name, std::string_view value) { return json::Value(json::Array{name, value}); }

// Whether `tags` holds the two-element array [name, value], byte for byte.
bool holds_tag(const json::Value& tags, std::string_view name, std::string_view value) {
  const json::Array* list = tags.if_array();
  if (list == nullptr) return false;
  const json::Value wanted = pair(name, value);
  return std::any_of(list->begin(), list->end(), [&](const json::Value& tag) { return tag == wanted; });
}

// A missing member and one that is not a string both read as empty. The view points into `object`,
// which has to outlive it.
std::string_view text_or_empty(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  const std::string* text = member == nullptr ? nullptr : member->if_string();
  return text == nullptr ? std::string_view{} : std::string_view(*text);
}

// The slot as exactly two hex digits.
std::string slot_hex(std::uint8_t slot, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The high four bits come first: 0x9C gives digits 9 and 12, so "9C" or "9c".
  return {digits[slot >> 4], digits[slot & 0x0F]};
}

}  // namespace

// Returns the error without throwing it, so callers write `throw refuse(...)`.
KestrinError refuse(std::string words) { return KestrinError{KestrinError::Other{std::move(words)}}; }

bool is_decrypt(const SignRequest& r) { return r.action == "decrypt"; }
bool is_pending(const SignRequest& r) { return r.status == "pending"; }
// For a decrypt request the signer list is not consulted: even one that lists "rudid" is turned
// down here, and accepts_yubikey takes it with an empty list.
bool accepts_rudid(const SignRequest& r) { return !is_decrypt(r) && lists(r.signers, "rudid"); }
bool accepts_yubikey(const SignRequest& r) { return is_decrypt(r) || lists(r.signers, "yubikey"); }

void check(const SignRequest& r) {
  if (vesk::kit::unicode::trim(r.statement).empty()) throw refuse("This request has nothing to sign.");
  // Trimming serves only the test for blank text. The hash covers the statement as it stands, so a
  // trailing space or newline changes it.
  if (hex_of(crypto::sha256(r.statement)) != ascii_lower(r.statement_sha256)) {
    throw refuse("The words shown do not match what the request would have you sign. Do not sign.");
  }
}

std::string rudid_event(const SignRequest& r, std::string_view pubkey, std::int64_t created_at) {
  check(r);
  json::Value event = json::Value::object();
  event.set("content", r.statement);
  event.set("created_at", created_at);
  event.set("kind", kSignKind);
  event.set("pubkey", pubkey);
  // The hash is lower-cased here because check_signed looks for the "x" tag in that form, byte for
  // byte; the id keeps its own case in both places.
  event.set("tags", json::Array{pair("purpose", "vesk-sign/1"), pair("r", r.id),
                                pair("x", ascii_lower(r.statement_sha256))});
  return json::dump(event);
}

// The order decides which sentence the user sees: first the shape of the answer, then the
// signature, then the key, the words and the binding to this request. The later refusals therefore
// speak of an event whose signature has already verified.
void check_signed(std::string_view answer, const SignRequest& r, std::string_view pubkey) {
  json::Value event;
  try {
    event = json::parse(answer);
  } catch (const vesk::kit::KitError&) {
    throw refuse("The signer returned no event.");
  }
  if (!event.is_object()) throw refuse("The signer returned no event.");
  const json::Value* tags = event.find("tags");
  if (tags == nullptr || !tags->is_array()) throw refuse("The signed event has no tags.");

  const json::Value* kind_member = event.find("kind");
  const std::optional<std::uint64_t> kind_read = kind_member == nullptr ? std::nullopt : kind_member->as_u64();
  // Narrowed to 32 bits for verifies_as only. A kind of 4294994602 becomes 27306 here, which is
  // why the check further down reads the full 64-bit value again. A missing or unreadable kind
  // counts as 0.
  const auto kind = static_cast<std::uint32_t>(kind_read.value_or(0));
  // Only this copy gets a created_at of 0 when the member is missing or no integer; the checks
  // after the signature read the untouched `event`.
  json::Value copy = event;
  const json::Value* created_at = copy.find("created_at");
  if (created_at == nullptr || !created_at->as_i64()) copy.set("created_at", 0);
  if (!rescue::verifies_as(copy, kind)) throw refuse("The signature from the signer does not verify.");

  if (!same_ignoring_ascii_case(text_or_empty(event, "pubkey"), pubkey)) {
    throw refuse("The signer used a different key from the one this app is signed in with.");
  }
  const json::Value* content = event.find("content");
  // The words are compared byte for byte, with no trimming or case folding.
  if (content == nullptr || content->if_string() == nullptr || *content->if_string() != r.statement) {
    throw refuse("The signer signed different words. Nothing was sent.");
  }
  // The signature must be over this request: a sign event, bound to its id and statement hash.
  const bool sign_kind = kind_member != nullptr && kind_member->as_u64() == kSignKind;
  // Further tags in the event do no harm; these two must be among them.
  if (!sign_kind || !holds_tag(*tags, "r", r.id) || !holds_tag(*tags, "x", ascii_lower(r.statement_sha256))) {
    throw refuse("The signer signed a different request. Nothing was sent.");
  }
}

void check_open_file(const SignRequest& r, std::span<const std::uint8_t> file) {
  // Without a hash there is nothing to hold the file against, so the request is refused and the
  // file is not accepted unchecked.
  if (!r.ciphertext_sha256) throw refuse("This request names no file.");
  if (sha256_hex(file) != ascii_lower(*r.ciphertext_sha256)) {
    throw refuse("The file sent is not the file this request is bound to. Nothing was opened.");
  }
}

crypto::Digest digest(std::string_view first, std::string_view second) {
  // The first line differs from the one in enrol_digest, so a signature made for a request does
  // not also fit an enrolment text.
  std::string text = "VESK-SIGN/1\n";
  text.append(first).append("\n").append(second);
  return crypto::sha256(text);
}

crypto::Digest enrol_digest(std::string_view text) {
  std::string message = "VESK-SIGNER/1\n";
  message.append(text);
  return crypto::sha256(message);
}

// The slot is written in two ways: for 0x9C the sentence says "PIV slot 9C" while the tag holds
// "9c". The serial goes into its tag as text, since `pair` takes strings.
std::string certificate_event(const SlotKey& key, std::int64_t serial, std::string_view pubkey,
                              std::int64_t created_at) {
  const std::string serial_text = std::to_string(serial);

  json::Value event = json::Value::object();
  event.set("content", "Link YubiKey " + serial_text + " (PIV slot " + slot_hex(key.slot, true) +
                           ") to my key, so it can sign for me in VESK Kestrin.");
  event.set("created_at", created_at);
  event.set("kind", kLinkKind);
  event.set("pubkey", pubkey);
  event.set("tags", json::Array{pair("purpose", "vesk-signer/1"), pair("p256", crypto::to_hex(key.public_key)),
                                pair("serial", serial_text), pair("slot", slot_hex(key.slot, false))});
  return json::dump(event);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_of(crypto::sha256(bytes)); }

}  // namespace kestrin::sign_requests
