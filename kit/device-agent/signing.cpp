/*
 * Builds and signs the device's events, turns event text back into a checked event, and derives
 * HTTP URLs from the box's base address. The signing and the URL helper both serve the upload in
 * run_call.cpp.
 */
#include "kit/device-agent/signing.h"

#include "kit/json/json.h"
#include "kit/nostr/events.h"

namespace vesk::kit::device_agent {

std::string sign_with(const DeviceKey& key, std::uint32_t kind, const device_caps::Tags& tags,
                      std::int64_t created_at) {
  json::Value tag_list = json::Value::array();
  for (const auto& tag : tags) {
    json::Value t = json::Value::array();
    for (const auto& e : tag) t.push(json::Value(e));
    tag_list.push(std::move(t));
  }
  json::Value event = json::Value::object();  // written in ascending key order
  // Events signed here always have empty content; what they say is carried by the kind and the
  // tags.
  event.set("content", json::Value(std::string()));
  event.set("created_at", json::Value(created_at));
  event.set("kind", json::Value(static_cast<std::int64_t>(kind)));
  event.set("pubkey", json::Value(key.pubkey_hex()));
  event.set("tags", std::move(tag_list));
  return key.sign_event(json::dump(event));
}

std::optional<device_caps::VerifiedEvent> verified(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const KitError&) {
    return std::nullopt;
  }
  const auto parsed = crypto::events::Parsed::from_value(value);
  // The kind is narrowed to 16 bits below, where 65537 would become 1, so larger kinds are refused
  // first.
  if (!parsed || parsed->kind > 0xFFFF || !parsed->verify()) return std::nullopt;
  device_caps::VerifiedEvent event{parsed->id, parsed->pubkey, parsed->created_at,
                                   static_cast<std::uint16_t>(parsed->kind), {}};
  for (const auto& tag : *parsed->tags.if_array()) {
    const auto* elements = tag.if_array();
    if (!elements) return std::nullopt;
    auto& out = event.tags.emplace_back();
    for (const auto& e : *elements) {
      // A single element that is not a string rejects the whole event, so callers never get a
      // partial tag list.
      if (!e.if_string()) return std::nullopt;
      out.push_back(*e.if_string());
    }
  }
  return event;
}

device_caps::Refusal refusal(const KitError& error) { return device_caps::Refusal("signer", error.display()); }

std::string https_of(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Only the scheme changes, and "ws" becomes plain "http" rather than being upgraded, which
  // leaves it to the caller to refuse cleartext, as done does. Trailing slashes are already gone,
  // so `path` has to bring its own leading one.
  std::string out;
  if (base.starts_with("wss://")) out = "https://" + std::string(base.substr(6));
  else if (base.starts_with("ws://")) out = "http://" + std::string(base.substr(5));
  else out = std::string(base);
  return out + std::string(path);
}

}  // namespace vesk::kit::device_agent
