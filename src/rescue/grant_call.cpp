// The grant's relay call, a KestrinApi method so that the relay client's retry wraps it like its other calls.
#include <optional>
#include <string>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/api/kestrin_api.h"
#include "src/rescue/lenient_readers.h"
#include "src/rescue/relay.h"
#include "src/rescue/rescue.api.h"

namespace kestrin {
namespace {

using vesk::kit::json::Value;

// Turns a parse failure into an empty result, so an answer that is not JSON, such as a plain error
// page, is still reported by its HTTP status instead of throwing.
std::optional<Value> json_or_none(std::string_view text) {
  try {
    return vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

// The relay's own words win over the fixed texts, with "error" tried before "reason". A member
// that is not text is passed over: an "error" of 5 beside a "reason" of "busy" gives "busy".
std::string refusal_reason(std::uint16_t status, const std::optional<Value>& body) {
  if (body) {
    for (const std::string_view name : {"error", "reason"}) {
      const Value* member = body->find(name);
      if (member != nullptr && member->if_string() != nullptr) return *member->if_string();
    }
  }
  if (status == 404) return "That server is no longer connected to the relay.";
  if (status == 504) return "The server did not answer the grant within 60 s.";
  return "The relay answered HTTP " + std::to_string(status) + ".";
}

}  // namespace

GrantResult KestrinApi::rescue_grant(std::string_view host_id, std::string_view signed_event_json) const {
  Value request = Value::object();
  try {
    // The event is embedded as parsed JSON, not as a quoted string, and malformed text throws here
    // before anything is posted.
    request.set("event", vesk::kit::json::parse(signed_event_json));
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  request.set("host", host_id);
  const auto [status, text] = rescue::long_post(*this, "/api/rescue/grant", request);
  const std::optional<Value> body = json_or_none(text);
  const bool ok_status = status >= 200 && status <= 299;
  // Both the status and the body must agree: a 200 whose "ok" is false, missing or unreadable
  // counts as refused and keeps its 200 in the result.
  if (ok_status && body && box_recovery::json_bool(body->find("ok")) == true) {
    return GrantResult{GrantResult::Granted{box_recovery::json_i64(body->find("expires_at")),
                                            box_recovery::json_bool(body->find("touch")) == true}};
  }
  return GrantResult{GrantResult::Refused{status, refusal_reason(status, body)}};
}

}  // namespace kestrin
