// The push calls on KestrinApi: registering the device's push token and fetching one stored message.
#include <string>

#include "src/api/kestrin_api.h"
#include "src/notify/push.h"

namespace kestrin {

void KestrinApi::register_push(std::string_view token, std::string_view platform,
                               std::string_view app_version) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("app_version", app_version);
  body.set("platform", platform);
  body.set("token", token);
  request_with("POST", "/api/native-push/register", body, {}, {});
}

void KestrinApi::register_push_transport(std::string_view token, std::string_view platform,
                                         std::string_view app_version, std::string_view transport) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("app", push::kApp);
  body.set("app_version", app_version);
  body.set("content_free", true);
  body.set("platform", platform);
  body.set("token", token);
  body.set("transport", transport);
  request_with("POST", "/api/native-push/register", body, {}, {});
}

std::optional<PushMessage> KestrinApi::fetch_push_message(std::string_view message_id) const {
  if (!push::message_id_ok(message_id)) throw KestrinError{KestrinError::InvalidInput{"bad message id"}};
  std::string answer;
  try {
    // The check leaves nothing to encode.
    // The message is what the shell shows and keeps: read on a connection of its own, where no other request's
    // answer can be waiting.
    answer = request_with("GET", "/api/native-push/message/" + std::string(message_id), std::nullopt, {}, {},
                          vesk::kit::http::Reuse::own);
  } catch (const KestrinError& e) {
    const auto* api = std::get_if<KestrinError::Api>(&e.value);
    if (api != nullptr && api->status == 404) return std::nullopt;
    throw;
  }
  return push::from_data(message_id, from_json<Fetched>(answer).data);
}

}  // namespace kestrin
