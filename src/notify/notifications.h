// The notes feed and fired reminders: the records (notifications.api.toml), the lenient reader of a note's
// calendar card, and the refusal rule by which the reminder and agenda calls turn the server's expected refusals
// (404 and 422) into answer records carrying its words. The KestrinApi calls are in notes_calls.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kit/json/fwd.h"
#include "src/error.h"
#include "src/notify/notifications.api.h"

namespace kestrin::notifications {

// The default level of a note: "info".
std::string info();

// The reader of a note's `calendar` member. The member is read whole as a plain value (a key given twice keeps
// its last value), then as a card; a value that is no readable card leaves the note without one. Only malformed
// JSON, which the tokenizer already refused, could fail here.
void lenient_card(vesk::kit::json::Cursor& c, std::optional<CalendarCard>& out);

// The words of a refusal, from an Api error's detail ("POST /path → 422 <body>"): the body's string "error" when
// the detail from its first "{" reads as one JSON object, else the detail trimmed, else "The server refused that.".
std::string refusal_text(std::string_view detail);

// Runs `call`; a KestrinError::Api with status 404 or 422 becomes `refused(refusal_text(detail))`, returned as the
// answer. Every other answer and error passes through unchanged.
template <class Call, class Refused>
auto refusal_as(Call&& call, Refused&& refused) -> decltype(std::forward<Call>(call)()) {
  try {
    return std::forward<Call>(call)();
  } catch (const KestrinError& e) {
    const auto* api = std::get_if<KestrinError::Api>(&e.value);
    if (api == nullptr || (api->status != 404 && api->status != 422)) throw;
    return std::forward<Refused>(refused)(refusal_text(api->detail));
  }
}

// The refused forms of the two reminder answers.
RescheduleResult refused_reschedule(std::string text);
ReminderSessionResult refused_session(std::string text);

}  // namespace kestrin::notifications
