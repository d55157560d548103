/*
 * Wraps the principal's HTTP endpoints as calls that return JSON, and builds the request bodies
 * they send. Calls whose answer matters go through object_call, which hands the reply text to the
 * shared object parser; deleting a device and sending a client report drop the reply instead.
 * Signing the agreement takes either two steps, a draft whose event the caller signs and then
 * sends back, or one managed call with the typed name. Login stands apart: it uses the base URL
 * and signer it is given, not the api_ client. A separate helper copies display flags into a
 * registry value in place.
 */
#include "src/principal/principals.h"

#include "kit/json/json.h"
#include "kit/nostr/login.h"
#include "src/api/path_segment.h"
#include "src/clock.h"
#include "src/principal/compliance.h"

namespace kestrin {

namespace json = vesk::kit::json;

namespace principals {

json::Value object(std::string_view text) { return compliance::object(text); }

// Returns the event re-serialized from the parsed answer, so its text may differ in spacing from
// what the server sent. An absent event, or one that is not an object, throws KestrinError::Other
// with `missing` as its text.
std::string unsigned_event(std::string_view text, std::string_view missing) {
  const json::Value answer = object(text);
  const json::Value* event = answer.find("unsigned_event");
  if (event == nullptr || !event->is_object()) throw KestrinError{KestrinError::Other{std::string(missing)}};
  return json::dump(*event);
}

json::Value body_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value body = json::Value::object();
  for (const auto& [name, value] : members) body.set(std::string(name), value);
  return body;
}

namespace {

// Every gap on the way (no display, no pubkey, no entry for it, no such flag, a flag that is not a
// boolean) reads as false, so only a literal true turns a flag on.
bool flag_of(const json::Value* display, const std::string* pubkey, std::string_view name) {
  if (display == nullptr || pubkey == nullptr) return false;
  const json::Value* flags = display->find(*pubkey);
  const json::Value* flag = flags == nullptr ? nullptr : flags->find(name);
  const bool* value = flag == nullptr ? nullptr : flag->if_bool();
  return value != nullptr && *value;
}

}  // namespace

// Edits the registry in place and leaves it untouched when it is not an object or has no
// "principals" array. With display {"ab": {"hidden": true}}, the entry whose pubkey is "ab" gets
// hidden true and demo false.
void merge_display(json::Value& registry, const json::Value* display) {
  json::Object* members = registry.if_object();
  if (members == nullptr) return;
  auto list = members->find("principals");
  if (list == members->end()) return;
  json::Array* entries = list->second.if_array();
  if (entries == nullptr) return;
  for (json::Value& entry : *entries) {
    if (!entry.is_object() && !entry.is_null()) continue;
    const json::Value* key = entry.find("pubkey");
    const std::string* pubkey = key == nullptr ? nullptr : key->if_string();
    const bool hidden = flag_of(display, pubkey, "hidden");
    const bool demo = flag_of(display, pubkey, "demo");
    // Both flags are written even when false, so a value the entry already carried never outlives
    // the display's answer.
    entry.set("hidden", hidden);
    entry.set("demo", demo);
  }
}

}  // namespace principals

// The client gets copies of token and pacing before they are moved into the members. This relies
// on api_ being declared ahead of token_ and pacing_, since members initialize in declaration
// order, not in the order written here.
PrincipalApi::PrincipalApi(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token, Pacing pacing)
    : api_(KestrinApi::with_pacing(std::move(base_url), token, pacing)), token_(std::move(token)),
      pacing_(std::move(pacing)) {}

json::Value PrincipalApi::object_call(std::string_view method, std::string_view path,
                                      const std::optional<json::Value>& body) const {
  return principals::object(api_->request_with(method, path, body, {}, {}));
}

json::Value PrincipalApi::me() const { return object_call("GET", "/api/principal/me"); }

json::Value PrincipalApi::view() const { return object_call("GET", "/api/principal/view"); }

json::Value PrincipalApi::agreement() const { return object_call("GET", "/api/principal/agreement"); }

json::Value PrincipalApi::agreement_copy() const { return object_call("GET", "/api/principal/agreement/copy"); }

std::string PrincipalApi::agreement_draft(std::string_view typed_name, bool consent) const {
  const auto body = principals::body_of({{"typed_name", typed_name}, {"consent", consent}});
  return principals::unsigned_event(api_->request_with("POST", "/api/principal/agreement/draft", body, {}, {}),
                                    "no unsigned_event");
}

// The signed event travels as a JSON string under "event", not as a nested object.
json::Value PrincipalApi::agreement_sign(std::string_view signed_event) const {
  return object_call("POST", "/api/principal/agreement/sign", principals::body_of({{"event", signed_event}}));
}

// Posts to the same path as agreement_sign; the members of the body are what tell the two forms
// apart.
json::Value PrincipalApi::agreement_sign_managed(std::string_view typed_name, bool consent) const {
  return object_call("POST", "/api/principal/agreement/sign",
                     principals::body_of({{"typed_name", typed_name}, {"consent", consent}}));
}

json::Value PrincipalApi::devices() const { return object_call("GET", "/api/principal/devices"); }

// The id passes through path_segment before it joins the path, so it is never concatenated raw.
void PrincipalApi::remove_device(std::string_view id) const {
  const std::string path = "/api/principal/devices/" + principals::path_segment("id", id);
  api_->request_with("DELETE", path, std::nullopt, {}, {});
}

json::Value PrincipalApi::support_views() const { return object_call("GET", "/api/principal/support-views"); }

// Sends an empty JSON object as the body, where the GET calls send none.
json::Value PrincipalApi::reset_environment() const {
  return object_call("POST", "/api/principal/environment/reset", json::Value::object());
}

void PrincipalApi::client_report(const vesk::kit::ClientReport& report) const {
  const auto body = principals::body_of({
      {"client", report.client},
      {"kind", report.kind},
      {"message", report.message},
      {"detail", report.detail},
      {"screen", report.screen},
      {"app_version", report.app_version},
      {"device", report.device},
      {"window", report.window},
  });
  api_->request_with("POST", "/api/principal/client-report", body, {}, {});
}

// The login takes whole seconds, so the millisecond clock is divided and truncated:
// 1'700'000'000'999 becomes 1'700'000'000.
vesk::kit::SessionToken PrincipalApi::login(std::string_view base_url, vesk::kit::NostrSigner& signer,
                                            std::string_view product) {
  return login_at(base_url, signer, product, now_ms() / 1000);
}

// Takes the time as an argument, so a caller can fix it. A KitError is rethrown as KestrinError,
// the error type callers of this class handle; other exceptions pass through unchanged.
vesk::kit::SessionToken PrincipalApi::login_at(std::string_view base_url, vesk::kit::NostrSigner& signer,
                                               std::string_view product, std::int64_t now_s) {
  try {
    return vesk::kit::http::login(base_url, "/api/principal/session", product, signer, now_s);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

}  // namespace kestrin
