// The notes feed and reminder calls on KestrinApi: every body an object written in byte order of its keys.
#include <string>
#include <vector>

#include "src/api/kestrin_api.h"
#include "src/notify/notifications.h"

namespace kestrin {

namespace {

namespace json = vesk::kit::json;

// Both keys are always sent, with ids as an empty array when none are given. Reading and
// dismissing share this body, so a change here alters both requests.
json::Value notes_body(const std::vector<std::string>& ids, bool all) {
  json::Value list = json::Value::array();
  for (const std::string& id : ids) list.push(id);
  json::Value body = json::Value::object();
  body.set("all", all);
  body.set("ids", std::move(list));
  return body;
}

}  // namespace

// The limit is sent as given, with no range check.
NotesResponse KestrinApi::notifications(std::int32_t limit) const {
  return get_json<NotesResponse>("GET", "/api/notifications?limit=" + std::to_string(limit));
}

NotesChange KestrinApi::mark_notes_read(const std::vector<std::string>& ids, bool all) const {
  return get_json<NotesChange>("POST", "/api/notifications/read", notes_body(ids, all));
}

NotesChange KestrinApi::dismiss_notes(const std::vector<std::string>& ids, bool all) const {
  return get_json<NotesChange>("POST", "/api/notifications/dismiss", notes_body(ids, all));
}

// The text is not interpreted here; it goes to the server under "when", and the preview flag
// travels with it to the same path.
RescheduleResult KestrinApi::reschedule_reminder(std::string_view id, std::string_view text, bool preview) const {
  json::Value body = json::Value::object();
  body.set("id", id);
  body.set("preview", preview);
  body.set("when", text);
  // A 404 or 422 comes back as a result with its error set, which the reminder wording can show.
  // Other failures still throw, so callers must handle both.
  return notifications::refusal_as(
      [&] { return get_json<RescheduleResult>("POST", "/api/calendar/items/reschedule", body); },
      notifications::refused_reschedule);
}

// Refusals become answers here as in reschedule_reminder.
ReminderSessionResult KestrinApi::open_reminder_session(std::string_view id) const {
  json::Value body = json::Value::object();
  body.set("id", id);
  return notifications::refusal_as(
      [&] { return get_json<ReminderSessionResult>("POST", "/api/calendar/items/session", body); },
      notifications::refused_session);
}

}  // namespace kestrin
