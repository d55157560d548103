// The box recovery relay calls, KestrinApi methods so that the relay client's retry wraps them like its others.
#include <optional>
#include <string>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/api/kestrin_api.h"
#include "src/rescue/box_recovery.h"
#include "src/rescue/lenient_readers.h"
#include "src/rescue/relay.h"

namespace kestrin {
namespace {

using vesk::kit::json::Value;

// Turns a parse failure into none, so that box_action can still report the HTTP status when the
// body is not JSON.
std::optional<Value> json_or_none(std::string_view text) {
  try {
    return vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

// Builds one "method path" line per entry. A part that cannot be read as text becomes "null", so
// an entry with only the method POST gives "POST null". A missing or non-array list gives no
// lines.
std::vector<std::string> calls_of(const Value& answer) {
  std::vector<std::string> calls;
  const Value* list = answer.find("calls");
  if (list == nullptr || list->if_array() == nullptr) return calls;
  for (const Value& call : *list->if_array()) {
    calls.push_back(box_recovery::json_text(call.find("method")).value_or("null") + " " +
                    box_recovery::json_text(call.find("path")).value_or("null"));
  }
  return calls;
}

// The password stays none unless the answer holds it as a string, so a caller can tell no password
// from an empty one.
BoxActionResult done_of(const Value& answer) {
  const Value* password = answer.find("rescue_password");
  std::optional<std::string> rescue_password;
  if (password != nullptr && password->if_string() != nullptr) rescue_password = *password->if_string();
  return BoxActionResult{BoxActionResult::Done{box_recovery::json_bool(answer.find("dry_run")) == true,
                                               calls_of(answer), std::move(rescue_password)}};
}

}  // namespace

// A signed event that does not parse throws before anything is posted. An answer from the relay
// that is not a success comes back as a Refused value, not as an exception.
BoxActionResult KestrinApi::box_action(std::string_view signed_event_json, bool dry_run) const {
  Value request = Value::object();
  try {
    request.set("event", vesk::kit::json::parse(signed_event_json));
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  request.set("dry_run", dry_run);
  const auto [status, text] = rescue::long_post(*this, "/api/box/action", request);
  const std::optional<Value> answer = json_or_none(text);
  // Success needs all three: a 2xx status, a body that parses and "ok" being true. A 200 with "ok"
  // false is a refusal that carries status 200.
  if (status >= 200 && status <= 299 && answer && box_recovery::json_bool(answer->find("ok")) == true) {
    return done_of(*answer);
  }
  // Points into answer, which must outlive its use below. Without an error string the reason is
  // made from the status, such as "The relay answered HTTP 502."
  const Value* error = answer ? answer->find("error") : nullptr;
  std::string reason = error != nullptr && error->if_string() != nullptr
                           ? *error->if_string()
                           : "The relay answered HTTP " + std::to_string(status) + ".";
  return BoxActionResult{BoxActionResult::Refused{status, std::move(reason)}};
}

std::optional<Value> KestrinApi::box_status() const {
  std::string text;
  try {
    text = request_with("GET", "/api/box/status", std::nullopt, {}, {});
  } catch (const KestrinError& e) {
    const auto* api_error = std::get_if<KestrinError::Api>(&e.value);
    // A 404 means there is no status to show and becomes none; every other error goes on to the
    // caller.
    if (api_error != nullptr && api_error->status == 404) return std::nullopt;
    throw;
  }
  // Unlike in box_action, a body that does not parse is an error here: there is no refusal value
  // to carry it.
  try {
    return vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

}  // namespace kestrin
