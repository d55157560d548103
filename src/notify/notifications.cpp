/*
 * Reads calendar cards leniently and turns refusal details into answer records: refusal_text finds
 * the words, and the refused_ functions put them in the error field, leaving the rest at its
 * defaults.
 */
#include "src/notify/notifications.h"

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace kestrin::notifications {

namespace json = vesk::kit::json;

std::string info() { return "info"; }

void lenient_card(json::Cursor& c, std::optional<CalendarCard>& out) {
  json::Value value;
  // Reading the whole value first moves the cursor past it, so a card that fails to convert does
  // not disturb the members after it.
  json::json_read(c, value);
  try {
    out = json::from_value<CalendarCard>(value);
  } catch (const vesk::kit::KitError&) {
    out.reset();
  }
}

std::string refusal_text(std::string_view detail) {
  // The prefix before the brace is skipped: a detail ending in 422 {"error":"too late"} gives "too
  // late".
  const std::size_t brace = detail.find('{');
  const std::string_view body = brace == std::string_view::npos ? detail : detail.substr(brace);
  try {
    const json::Value value = json::parse(body);
    if (const json::Value* error = value.find("error"); error != nullptr && error->is_string())
      return *error->if_string();
  } catch (const vesk::kit::KitError&) {
    // Not one JSON value: the whole line stands.
  }
  const std::string_view trimmed = vesk::kit::unicode::trim(detail);
  if (trimmed.empty()) return "The server refused that.";
  return std::string(trimmed);
}

RescheduleResult refused_reschedule(std::string text) {
  RescheduleResult r;
  r.error = std::move(text);
  return r;
}

ReminderSessionResult refused_session(std::string text) {
  ReminderSessionResult r;
  r.error = std::move(text);
  return r;
}

}  // namespace kestrin::notifications
