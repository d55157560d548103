// The agenda calls on KestrinApi: the card for a view and anchor day, and moving or cancelling one occurrence.
#include <string>

#include "kit/text/unicode.h"
#include "src/api/kestrin_api.h"
#include "src/notify/agenda.h"
#include "src/notify/notifications.h"

namespace kestrin {

namespace {

bool blank(std::string_view text) { return vesk::kit::unicode::trim(text).empty(); }

}  // namespace

AgendaCard KestrinApi::agenda(std::string_view view, const std::optional<std::string>& date) const {
  // Both tests admit only letters, digits and "-", so nothing needs encoding.
  std::string path = "/api/calendar/agenda?view=";
  path += agenda::view_ok(view) ? view : std::string_view("week");
  if (date && agenda::date_ok(*date)) path += "&date=" + *date;
  return notifications::refusal_as([&] { return get_json<AgendaCard>("GET", path); }, agenda::refused_card);
}

OccurrenceResult KestrinApi::change_occurrence(std::string_view id, std::string_view occurrence,
                                               std::string_view action, const std::optional<std::string>& when,
                                               bool preview) const {
  vesk::kit::json::Value body = vesk::kit::json::Value::object();
  body.set("action", action);
  body.set("id", id);
  body.set("occurrence", occurrence);
  body.set("preview", preview);
  if (when && !blank(*when)) body.set("when", *when);
  return notifications::refusal_as(
      [&] { return get_json<OccurrenceResult>("POST", "/api/calendar/items/occurrence", body); },
      agenda::refused_change);
}

}  // namespace kestrin
