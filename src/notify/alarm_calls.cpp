// The alarm mirror's calls on KestrinApi: the listing, a Stop or Snooze, and the poll of an occurrence's answer.
#include <algorithm>
#include <string>

#include "kit/net/http.h"
#include "src/api/kestrin_api.h"
#include "src/notify/alarm_mirror.h"

namespace kestrin {

namespace {

std::string alarms_path(std::int32_t hours) {
  return "/api/calendar/alarms?hours=" + std::to_string(std::clamp(hours, 1, 336));
}

}  // namespace

// The listing is what the shell's alarms are set and cancelled from: it is read on a connection of its own, where
// no other request's answer can be waiting.
AlarmMirror KestrinApi::calendar_alarms(std::int32_t hours) const {
  return get_json<AlarmMirror>("GET", alarms_path(hours), std::nullopt, vesk::kit::http::Reuse::own);
}

AlarmMirror KestrinApi::calendar_alarms_for(std::int32_t hours, std::string_view device) const {
  return get_json<AlarmMirror>("GET", alarms_path(hours) + "&device=" + vesk::kit::http::percent_encode(device),
                               std::nullopt, vesk::kit::http::Reuse::own);
}

AlarmAck KestrinApi::calendar_alarm_ack(std::string_view key, std::string_view action,
                                        std::optional<std::int32_t> mins, std::string_view device) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("action", action);
  body.set("device", device);
  body.set("key", key);
  body.set("mins", mins ? vesk::kit::json::Value(*mins) : vesk::kit::json::Value(nullptr));
  return get_json<AlarmAck>("POST", "/api/calendar/alarms/ack", body);
}

AlarmAck KestrinApi::calendar_alarm_ack_state(std::string_view key) const {
  AlarmAck ack = get_json<AlarmAck>("GET", "/api/calendar/alarms/ack?key=" + vesk::kit::http::percent_encode(key));
  // An answer that names another occurrence is not this request's answer.
  if (!ack.key.empty() && ack.key != key) {
    throw KestrinError{KestrinError::Json{"the answer names another alarm occurrence"}};
  }
  return ack;
}

}  // namespace kestrin
