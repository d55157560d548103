// What the device capability tests share: refusals as one comparable text,
// signed events read the way the host reads them, and the nostr-tools peer.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/device-caps/agent.h"
#include "kit/device-caps/consent.h"
#include "kit/device-caps/device_caps.h"
#include "kit/json/json.h"
#include "kit/nostr/events.h"
#include "tests/support/child_process.h"

namespace vesk::kit::device_caps::testing {

// "pass", or "code: message".
inline std::string outcome(const Check& check) { return check ? check->code + ": " + check->message : "pass"; }
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "pass" : result.refusal().code + ": " + result.refusal().message;
}

// A signed event as the host hands it over: parsed, verified, tags as texts.
inline std::optional<VerifiedEvent> verified(const json::Value& value) {
  const auto parsed = crypto::events::Parsed::from_value(value);
  if (!parsed || !parsed->verify() || parsed->kind > 0xFFFF) return std::nullopt;
  VerifiedEvent event{parsed->id, parsed->pubkey, parsed->created_at, static_cast<std::uint16_t>(parsed->kind), {}};
  for (const auto& tag : *parsed->tags.if_array()) {
    const auto* elements = tag.if_array();
    if (!elements) return std::nullopt;
    auto& out = event.tags.emplace_back();
    for (const auto& e : *elements) {
      if (!e.if_string()) return std::nullopt;
      out.push_back(*e.if_string());
    }
  }
  return event;
}

inline json::Value tags_json(const std::vector<std::vector<std::string>>& tags) {
  json::Value out = json::Value::array();
  for (const auto& tag : tags) {
    json::Value t = json::Value::array();
    for (const auto& e : tag) t.push(json::Value(e));
    out.push(std::move(t));
  }
  return out;
}

// Sends a batch to the nostr-tools peer; one answer per request.
inline std::vector<json::Value> ask_nostr_tools(const json::Value& requests) {
  const std::string out =
      kestrin_test::run_peer({"node", kestrin_test::peer_path("nostr-peer.mjs")}, json::dump(requests));
  json::Value answers = json::parse(out);
  return answers.if_array() ? *answers.if_array() : std::vector<json::Value>{};
}

// A nostr-tools request to sign a kind 30078 event with these tags.
inline json::Value sign_request(std::string_view secret_hex, std::int64_t created_at,
                                const std::vector<std::vector<std::string>>& tags, int kind = 30078) {
  json::Value event = json::Value::object();
  event.set("kind", kind);
  event.set("created_at", static_cast<long long>(created_at));
  event.set("tags", tags_json(tags));
  event.set("content", "");
  json::Value req = json::Value::object();
  req.set("op", "sign");
  req.set("secret", secret_hex);
  req.set("event", std::move(event));
  return req;
}

// The tags with the first tag named `name` given `value` (appended when there is none).
inline std::vector<std::vector<std::string>> with_tag(std::vector<std::vector<std::string>> tags,
                                                      const std::string& name, const std::string& value) {
  for (auto& t : tags)
    if (!t.empty() && t[0] == name) {
      t = {name, value};
      return tags;
    }
  tags.push_back({name, value});
  return tags;
}

// The tags without any tag named `name`.
inline std::vector<std::vector<std::string>> without_tag(std::vector<std::vector<std::string>> tags,
                                                         const std::string& name) {
  std::erase_if(tags, [&](const auto& t) { return !t.empty() && t[0] == name; });
  return tags;
}

// Signs each event with nostr-tools and reads it back as the host does.
inline std::vector<std::optional<VerifiedEvent>> signed_by_nostr_tools(const std::vector<json::Value>& requests) {
  json::Value batch = json::Value::array();
  for (const auto& r : requests) batch.push(r);
  std::vector<std::optional<VerifiedEvent>> out;
  for (const auto& answer : ask_nostr_tools(batch)) {
    const json::Value* event = answer.find("event");
    out.push_back(event ? verified(*event) : std::nullopt);
  }
  return out;
}

// Test keys: BIP-340 vector secrets; the public keys are theirs.
inline constexpr std::string_view kOwnerSecret = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
inline constexpr std::string_view kOwnerKey = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
inline constexpr std::string_view kDeviceSecret = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9";
inline constexpr std::string_view kDeviceKey = "dd308afec5777e13121fa72b9cc1b7cc0139715309b086c960e18fd969774eb8";
inline constexpr std::string_view kPersonKey = "25d1dff95105f5253c4022f628a996ad3a0d95fbf21d468a1b33f8c160d8f517";

// A consent every rule accepts: files.read of one file, for one task, signed by this device.
inline Consent file_consent() {
  Consent c;
  c.consent_id = "c-1";
  c.principal_hex = std::string(kPersonKey);
  c.device_hex = std::string(kDeviceKey);
  c.ceiling = "g-1";
  c.session = "claude7";
  c.task = "t-1";
  c.cap = "device.files.read";
  c.tier = Tier::R1;
  c.res = Resource::File{"/data/a.txt"};
  c.scope = Scope::task;
  c.max_calls = 3;
  c.max_bytes = 1000;
  c.created_at = 1000;
  c.expires_at = 2000;
  c.signer_hex = c.device_hex;
  return c;
}

// An agent of this device for one person, with the owner's key and a home folder.
inline Agent make_agent(std::string home) {
  Agent a;
  a.config.device_hex = std::string(kDeviceKey);
  a.config.principal_hex = std::string(kPersonKey);
  a.config.owner_hex = std::string(kOwnerKey);
  a.config.home = std::move(home);
  a.config.default_compartment = "D";
  return a;
}

}  // namespace vesk::kit::device_caps::testing
