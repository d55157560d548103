// The agenda: the card the server lays out for one view and anchor day and the answer of a one-occurrence change
// (agenda.api.toml), the lenient reader of a day's items, the view and date tests, the wording every shell draws
// the card with, the agenda-link finder, and the fixture view that relabels one stored card for any request.
// The KestrinApi calls are in agenda_calls.cpp. Everything here is pure; only the link pattern is shared, compiled
// once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/fwd.h"
#include "src/notify/agenda.api.h"

namespace kestrin::agenda {

// Exactly "today", "week", "month" or "upcoming", byte for byte.
bool view_ok(std::string_view view);
// Ten bytes: four ASCII digits, "-", two digits, "-", two digits (no calendar check).
bool date_ok(std::string_view date);

// The reader of a day's `items`: an array whose elements are each read as a plain value (a key given twice keeps
// its last value), then as an item; an element that is no readable item is left out. Anything but an array fails.
void lenient_items(vesk::kit::json::Cursor& c, std::vector<AgendaItem>& out);

// The refused forms of the two agenda answers: the empty card, or a change neither made nor previewed, with the
// server's words in `error`.
AgendaCard refused_card(std::string text);
OccurrenceResult refused_change(std::string text);

// ---- wording (exported)

std::vector<AgendaLink> agenda_links(std::string_view text);
std::string agenda_item_meta(const AgendaItem& item);
std::string agenda_view_label(std::string_view view);
std::string agenda_header_line(const AgendaCard& card);
std::optional<std::string> agenda_switch_date(const AgendaCard& card, std::string_view view);
std::vector<std::string> agenda_switch_views();
std::string agenda_session_label(bool opening);
std::string agenda_reschedule_label(const AgendaItem& item, bool open);
std::optional<std::string> occurrence_preview_line(const std::optional<OccurrenceResult>& result);
std::string occurrence_moved_toast(const OccurrenceResult& result);

// ---- fixture mode

// A copy of the stored card relabelled for the asked view (any other than the four answers as "week") and date:
// the switch's range for the view, today's days alone for "today", the count and summary recomputed. The stored
// card is not changed.
AgendaCard fixture_view(const AgendaCard& card, std::string_view view, const std::optional<std::string>& date);

}  // namespace kestrin::agenda
