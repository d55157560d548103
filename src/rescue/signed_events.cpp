#include "src/rescue/signed_events.h"

#include <string>

#include "kit/nostr/events.h"

namespace kestrin::rescue {
namespace {

using vesk::kit::json::Value;

const std::string* text_member(const Value& event, std::string_view name) {
  const Value* member = event.find(name);
  return member == nullptr ? nullptr : member->if_string();
}

std::string_view text_or_empty(const Value& event, std::string_view name) {
  const std::string* text = text_member(event, name);
  return text == nullptr ? std::string_view{} : std::string_view(*text);
}

}  // namespace

bool verifies_as(const Value& event, std::uint32_t kind) {
  const std::string* pubkey = text_member(event, "pubkey");
  const std::string* content = text_member(event, "content");
  const Value* tags = event.find("tags");
  if (pubkey == nullptr || content == nullptr || tags == nullptr) return false;
  const Value* created_at_member = event.find("created_at");
  if (created_at_member == nullptr) return false;
  const std::optional<std::int64_t> created_at = created_at_member->as_i64();
  if (!created_at) return false;
  return vesk::kit::crypto::events::verify(*pubkey, *created_at, kind, *tags, *content,
                                           text_or_empty(event, "id"), text_or_empty(event, "sig"));
}

}  // namespace kestrin::rescue
