// The network-restore relay calls, KestrinApi methods so that the relay client's retry wraps them.
#include <optional>
#include <string>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/api/kestrin_api.h"
#include "src/rescue/net_restore.h"

namespace kestrin {
namespace {

using vesk::kit::json::Value;

// One relay request whose refusal is put in the relay's own words.
vesk::kit::wiped::Text refused_in_relay_words(const KestrinApi& api, std::string_view method, std::string_view path,
                                   const std::optional<Value>& body) {
  try {
    return api.request_with(method, path, body, {}, {});
  } catch (const KestrinError& e) {
    // refusals hands a 401 back unchanged, so the retry around these methods can still recognise
    // it. Other Api errors keep their status and only change their words.
    throw net_restore::refusals(e);
  }
}

Value parsed(std::string_view text) {
  try {
    return vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

}  // namespace

std::vector<HetznerServer> KestrinApi::hetzner_servers() const {
  return net_restore::servers_of(parsed(refused_in_relay_words(*this, "GET", "/api/netrestore/servers", std::nullopt)));
}

RescueLogin KestrinApi::hetzner_rescue(std::string_view signed_event_json) const {
  Value request = Value::object();
  // The signed text is parsed and set as a JSON value, not as a quoted string. Malformed text
  // therefore throws here, before the relay is asked.
  request.set("event", parsed(signed_event_json));
  const Value answer = parsed(refused_in_relay_words(*this, "POST", "/api/netrestore/rescue", request));
  std::optional<RescueLogin> login = net_restore::login_of(answer);
  // The relay answered, but without a readable rescue_password the login is of no use. It is
  // reported as an Api error with status 502, so callers meet the same kind of error as for a
  // refusal.
  if (!login) throw KestrinError{KestrinError::Api{502, "Hetzner returned no rescue password."}};
  return *std::move(login);
}

Value KestrinApi::net_restore_inspect(std::string_view host, std::uint16_t port, std::string_view user,
                                      std::string_view password) const {
  // The password travels in the request body, never in the path, which error details can quote.
  Value request = Value::object();
  request.set("host", host);
  request.set("port", port);
  request.set("user", user);
  request.set("password", password);
  return parsed(refused_in_relay_words(*this, "POST", "/api/netrestore/inspect", request));
}

Value KestrinApi::net_restore_start(std::string_view signed_event_json, std::string_view signed_cert_json,
                                    std::string_view password) const {
  Value request = Value::object();
  request.set("event", parsed(signed_event_json));
  request.set("stick_cert", parsed(signed_cert_json));
  request.set("password", password);
  const Value answer = parsed(refused_in_relay_words(*this, "POST", "/api/netrestore/start", request));
  const Value* job = answer.find("job");
  // The caller wraps this value in a NetJob, whose readers look members up by key, so anything but
  // an object is refused here.
  if (job == nullptr || job->if_object() == nullptr) {
    throw KestrinError{KestrinError::Json{"the relay's answer has no job"}};
  }
  return *job;
}

void KestrinApi::net_restore_cancel() const {
  refused_in_relay_words(*this, "POST", "/api/netrestore/cancel", std::nullopt);
}

std::optional<Value> KestrinApi::net_restore_status() const {
  std::string text;
  try {
    // Calls request_with directly, because the status has to be looked at before any rewording.
    text = request_with("GET", "/api/netrestore/status", std::nullopt, {}, {});
  } catch (const KestrinError& e) {
    const auto* api_error = std::get_if<KestrinError::Api>(&e.value);
    // A 404 means there is no status to show and becomes an empty optional. Every other error, a
    // 401 included, goes on unchanged.
    if (api_error != nullptr && api_error->status == 404) return std::nullopt;
    throw;
  }
  return parsed(text);
}

}  // namespace kestrin
