// The agenda's words, its link finder and the fixture view.

#include "kit/text/regex.h"
#include "kit/text/unicode.h"
#include "src/notify/agenda.h"
#include "src/notify/note_wording.h"

namespace kestrin::agenda {

namespace {

namespace unicode = vesk::kit::unicode;

constexpr std::string_view kSeparator = " \u00b7 ";

// `\d` is the Unicode decimal-digit class (Nd); no boundary after the view or the date.
const vesk::kit::regex::Fixed link_re("agenda link",
                                      R"(zizizirirav://agenda/(today|week|month|upcoming)(?:/(\d{4}-\d{2}-\d{2}))?)");

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// The result points into `to` and lives no longer than that card. It is nullptr for "upcoming" and
// for an unknown view, and a known view may still hold an empty optional, so callers test both
// levels.
const std::optional<AgendaRange>* switch_range(const AgendaSwitch& to, std::string_view view) {
  if (view == "today") return &to.today;
  if (view == "week") return &to.week;
  if (view == "month") return &to.month;
  return nullptr;
}

}  // namespace

std::vector<AgendaLink> agenda_links(std::string_view text) {
  std::vector<AgendaLink> links;
  // One walk over the text: a text of many repeated links is read once, not once per link. An attempt the engine
  // cannot finish (only text that is not UTF-8, which fails every attempt) ends the walk.
  vesk::kit::regex::Walk walk(*link_re, text);
  vesk::kit::regex::Match m;
  // The limit counts distinct links, since a repeat adds nothing to `links`; the walk stops as
  // soon as the third one is kept.
  while (links.size() < 3 && walk.next(m)) {
    const std::string_view view = m.group(1);
    const bool dated = m.took_part(2);
    const std::string_view date = m.group(2);
    // The four views differ in their first letter.
    bool taken = false;
    // Two links are the same when view and date both agree, so "today" with a date and "today"
    // without one are both kept. Comparing first letters is enough only while no two views in the
    // pattern share one.
    for (const AgendaLink& link : links) {
      taken = taken || (link.view.front() == view.front() && link.date.has_value() == dated &&
                        (!dated || *link.date == date));
    }
    if (!taken) links.push_back(AgendaLink{std::string(view), dated ? std::optional<std::string>(date) : std::nullopt});
  }
  return links;
}

// Builds one line from the parts that have something to say. Kind "call", location "Desk", moved
// and recurring give "CALL · @ Desk · moved · repeats", followed by the relative time if the item
// is not past. A blank kind reads "EVENT".
std::string agenda_item_meta(const AgendaItem& item) {
  const std::string_view kind = unicode::trim(item.kind);
  std::string line = unicode::to_upper(kind.empty() ? std::string_view("event") : kind);
  const auto part = [&](std::string_view words) {
    line += kSeparator;
    line += words;
  };
  if (item.location && !blank(*item.location)) part("@ " + std::string(unicode::trim(*item.location)));
  if (item.moved) part("moved");
  if (item.recurring) part("repeats");
  if (!item.past && !blank(item.relative)) part(unicode::trim(item.relative));
  return line;
}

std::string agenda_view_label(std::string_view view) {
  if (view == "upcoming") return "NEXT 7 DAYS";
  return unicode::to_upper(view);
}

std::string agenda_header_line(const AgendaCard& card) {
  const std::string label = unicode::to_upper(unicode::trim(card.range.label));
  const std::string count = card.count == 1   ? "1 ITEM"
                            : card.count == 0 ? "NOTHING ON"
                                              : std::to_string(card.count) + " ITEMS";
  if (label.empty()) return count;
  return label + std::string(kSeparator) + count;
}

// The view's own range gives the date if the card has one; otherwise, as for "upcoming", the
// card's current date stands in. A date that fails date_ok() gives nothing, so a malformed one
// does not reach the caller.
std::optional<std::string> agenda_switch_date(const AgendaCard& card, std::string_view view) {
  const std::optional<AgendaRange>* range = switch_range(card.view_switch, view);
  const std::string& candidate = range != nullptr && range->has_value() ? (*range)->date : card.range.date;
  if (!date_ok(candidate)) return std::nullopt;
  return candidate;
}

// "upcoming" is left out although view_ok() accepts it, in step with switch_range(), which has no
// range for it.
std::vector<std::string> agenda_switch_views() { return {"today", "week", "month"}; }

std::string agenda_session_label(bool opening) {
  return owner_screens::reminder_session_label(CalendarCard{}, opening);
}

// An open reschedule form outranks recurrence: the button then offers to close it, whatever the
// item is.
std::string agenda_reschedule_label(const AgendaItem& item, bool open) {
  if (open) return "KEEP THE TIME";
  if (item.recurring) return "MOVE THIS ONE";
  return "RESCHEDULE";
}

std::optional<std::string> occurrence_preview_line(const std::optional<OccurrenceResult>& result) {
  if (!result) return std::nullopt;
  // An error with words in it comes before the new time; a blank one is passed over and the
  // resolved time may still be shown.
  if (result->error && !blank(*result->error)) return result->error;
  if (result->resolved && result->resolved->new_starts_local && !blank(*result->resolved->new_starts_local))
    return "\u2192 " + *result->resolved->new_starts_local;
  return std::nullopt;
}

std::string occurrence_moved_toast(const OccurrenceResult& result) {
  // A move is claimed only when the answer is ok, carries no error and names the new time. Failing
  // that, the server's own words come before the fixed sentence.
  if (result.resolved && result.ok && !result.error && result.resolved->new_starts_local)
    return "Moved to " + *result.resolved->new_starts_local;
  if (result.error) return *result.error;
  return "It was not moved.";
}

AgendaCard fixture_view(const AgendaCard& card, std::string_view view, const std::optional<std::string>& date) {
  AgendaCard out = card;
  const std::string_view effective = view_ok(view) ? view : std::string_view("week");
  // The range is replaced whole, so the view and the asked date must be written after it or they
  // would be lost. Without a range for the view, the stored one stays and only those two fields
  // change.
  if (const std::optional<AgendaRange>* range = switch_range(card.view_switch, effective); range && range->has_value())
    out.range = **range;
  out.range.view = std::string(effective);
  if (date && date_ok(*date)) out.range.date = *date;
  // The days are filtered before the counting below, so that count and summary describe only the
  // days that remain.
  if (effective == "today") std::erase_if(out.days, [](const AgendaDay& day) { return !day.today; });
  std::int64_t count = 0;
  for (const AgendaDay& day : out.days) count += static_cast<std::int64_t>(day.items.size());
  out.count = static_cast<std::int32_t>(count);  // the sum of a card that holds fewer than 2^31 items
  // Three items under the label "this week" give "3 in this week."
  out.summary = out.count != 0 ? std::to_string(out.count) + " in " + out.range.label + "."
                               : "Nothing in " + out.range.label + ".";
  return out;
}

}  // namespace kestrin::agenda
