// The notes feed, agenda card and occurrence readers, the refusal text of an error's detail, and the agenda-link
// finder. The first byte picks the target. What reads must write back to text that reads to an equal record; the
// wording must answer for everything read; links come at most three, distinct, each of a known view.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "src/notify/agenda.h"
#include "src/notify/notifications.h"
#include "src/notify/note_wording.h"

namespace {

using namespace vesk::kit;

template <class T>
bool read_write_read(std::string_view text, T& first) {
  try {
    first = json::from_text<T>(text);
  } catch (const KitError&) {
    return false;  // refused: the reader's business
  }
  if (!(json::from_text<T>(json::to_text(first)) == first)) kestrin_fuzz::broken("a record read back differs");
  return true;
}

void notes(std::string_view text) {
  namespace screens = kestrin::owner_screens;
  kestrin::NotesResponse r;
  if (!read_write_read(text, r)) return;
  for (const kestrin::Note& n : r.notifications) {
    screens::note_time(n.at_ms, static_cast<std::int32_t>(n.created_ms));
    screens::note_target(n);
    screens::note_preview(n.body);
    screens::note_source_label(n.source);
    if (const auto card = screens::note_reminder(n)) {
      screens::reminder_when_line(*card);
      screens::reminder_session_label(*card, false);
    }
  }
  screens::notes_by_day(r.notifications, r.unread * 86'400'000LL, r.unread);
}

void agenda_card(std::string_view text) {
  namespace agenda = kestrin::agenda;
  kestrin::AgendaCard card;
  if (!read_write_read(text, card)) return;
  agenda::agenda_header_line(card);
  for (const char* view : {"today", "week", "month", "upcoming", "range"}) {
    agenda::agenda_switch_date(card, view);
    agenda::fixture_view(card, view, card.range.date);
  }
  for (const kestrin::AgendaDay& day : card.days)
    for (const kestrin::AgendaItem& item : day.items) agenda::agenda_item_meta(item);
}

void occurrence(std::string_view text) {
  kestrin::OccurrenceResult r;
  if (!read_write_read(text, r)) return;
  kestrin::agenda::occurrence_preview_line(r);
  kestrin::agenda::occurrence_moved_toast(r);
}

void links(std::string_view text) {
  const auto found = kestrin::agenda::agenda_links(text);
  if (found.size() > 3) kestrin_fuzz::broken("more than three links");
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!kestrin::agenda::view_ok(found[i].view)) kestrin_fuzz::broken("a link of an unknown view");
    if (std::find(found.begin() + static_cast<std::ptrdiff_t>(i) + 1, found.end(), found[i]) != found.end())
      kestrin_fuzz::broken("a link found twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: notes(text); break;
    case 1: agenda_card(text); break;
    case 2: occurrence(text); break;
    case 3: kestrin::notifications::refusal_text(text); break;
    default: links(text); break;
  }
  return 0;
}
