/*
 * Plays the server's part for the owner screens from data held in memory. load fills a FixtureData
 * from canned files, and the actions then change that copy, so later reads see answered gates gone
 * and notes marked read. Actions raise `count` as they run, while previews and inputs refused for
 * want of a time leave it alone. Chat and terminal texts are not held: they are read from the
 * folder on each call, once the session name has passed session_name_ok.
 */
#include "src/owner/owner_fixture.h"

#include <algorithm>
#include <utility>

#include "kit/text/unicode.h"
#include "src/error.h"
#include "src/owner/office.h"

namespace kestrin::owner_fixture {

namespace {

constexpr const char* kNoSession = "No session to open in the fixture";
constexpr const char* kRescheduleNeedsTime = R"(a time is required (e.g. "tomorrow 9am", "in 2 hours"))";
constexpr const char* kMoveNeedsTime = R"(a time is required (e.g. "friday 10am"))";

// Reads one file into `field`; a failure leaves the field as it was. The library keeps no log.
template <class T>
void read_into(const vesk::kit::Fixtures& files, std::string_view name, T& field) {
  try {
    // The assignment runs only once the whole file has been read and converted, so a failure
    // cannot leave the field half filled.
    field = files.json<T>(name);
  } catch (const vesk::kit::KitError&) {
  }
}

bool named(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::int32_t unread_count(const std::vector<Note>& notes) {
  return static_cast<std::int32_t>(std::count_if(notes.begin(), notes.end(), [](const Note& n) { return !n.read; }));
}

// One calendar id may be carried by several notes. Rescheduling removes them all, while opening a
// session uses the first.
bool carries_card(const Note& note, std::string_view id) { return note.calendar && note.calendar->id == id; }

}  // namespace

FixtureData load(const std::string& dir) {
  FixtureData data(vesk::kit::Fixtures{dir});
  // gates.json wraps its list in a response object, so it is read into a local and only the list
  // is kept. If the read fails, the list is empty.
  GatesResponse gates;
  read_into(data.files, "gates.json", gates);
  data.gates = std::move(gates.gates);
  read_into(data.files, "queues.json", data.queues);
  read_into(data.files, "office.json", data.office);
  read_into(data.files, "agenda.json", data.agenda);
  read_into(data.files, "notifications.json", data.notes);
  return data;
}

NotesResponse notifications(const FixtureData& data) {
  NotesResponse out = data.notes;
  // Recounted on the copy, so the number agrees with the notes whatever the file said.
  out.unread = unread_count(out.notifications);
  return out;
}

GateAnswerResult answer_gate(FixtureData& data, const GateAnswer& answer) {
  ++data.count;
  // An id that matches no gate removes nothing, yet the action is counted and reported as sent.
  std::erase_if(data.gates, [&](const Gate& g) { return g.id == answer.id; });
  return GateAnswerResult{true, "sent", std::nullopt};
}

GateSessionResult open_gate_session(FixtureData& data, std::string_view id) {
  // Counted before the lookup, so an attempt that ends in the throw below counts too.
  ++data.count;
  const auto gate = std::find_if(data.gates.begin(), data.gates.end(), [&](const Gate& g) { return g.id == id; });
  if (gate == data.gates.end() || !gate->session) throw KestrinError{KestrinError::Other{kNoSession}};
  return GateSessionResult{true, *gate->session, true};
}

OfficeDoneResult office_done(FixtureData& data, std::string_view code) {
  ++data.count;
  return office::close_asks(data.office, code);
}

QueuesOverview set_round_minutes(FixtureData& data, std::string_view pool, std::int32_t minutes) {
  ++data.count;
  // An unknown pool changes nothing and still returns the whole overview.
  for (QueuePool& p : data.queues.pools) {
    if (p.pool == pool) p.round_minutes = minutes;
  }
  return data.queues;
}

NotesChange mark_notes_read(FixtureData& data, const std::vector<std::string>& ids, bool all) {
  ++data.count;
  std::int32_t changed = 0;
  for (Note& note : data.notes.notifications) {
    // Notes already read are skipped, so `changed` holds only real changes: marking the same id
    // twice gives 1, then 0. With `all` set, the ids are not consulted.
    if (!note.read && (all || named(ids, note.id))) {
      note.read = true;
      ++changed;
    }
  }
  return NotesChange{true, changed, unread_count(data.notes.notifications)};
}

NotesChange dismiss_notes(FixtureData& data, const std::vector<std::string>& ids, bool all) {
  ++data.count;
  // Read notes are removed and counted as well, unlike in mark_notes_read.
  const auto removed = std::erase_if(data.notes.notifications, [&](const Note& n) { return all || named(ids, n.id); });
  return NotesChange{true, static_cast<std::int32_t>(removed), unread_count(data.notes.notifications)};
}

RescheduleResult reschedule_reminder(FixtureData& data, std::string_view id, std::string_view text, bool preview) {
  const std::string_view words = vesk::kit::unicode::trim(text);
  // Checked before anything else, so a blank time fails in a preview too and is never counted.
  if (words.empty()) return RescheduleResult{false, false, std::nullopt, kRescheduleNeedsTime};
  if (!preview) {
    ++data.count;
    std::erase_if(data.notes.notifications, [&](const Note& n) { return carries_card(n, id); });
  }
  // The time is not worked out here: the trimmed words are handed back as they were typed, with
  // the other fields of the time blank or zero.
  return RescheduleResult{true, preview, ResolvedTime{"", 0, std::string(words), ""}, std::nullopt};
}

ReminderSessionResult open_reminder_session(FixtureData& data, std::string_view id) {
  ++data.count;
  const auto& notes = data.notes.notifications;
  const auto note = std::find_if(notes.begin(), notes.end(), [&](const Note& n) { return carries_card(n, id); });
  if (note != notes.end()) {
    const CalendarCard& card = *note->calendar;
    // A live session wins over the one named for launch. With neither, the call falls through to
    // the failure below.
    const std::optional<std::string>& session = card.live_session ? card.live_session : card.launch.session;
    if (session) return ReminderSessionResult{true, *session, true, std::nullopt};
  }
  return ReminderSessionResult{false, "", false, kNoSession};
}

OccurrenceResult change_occurrence(FixtureData& data, std::string_view item_id, std::string_view occurrence,
                                   std::string_view action, const std::optional<std::string>& when, bool preview) {
  std::optional<std::string> new_time;
  // Blank text counts as no time given, which matters for a move alone: a cancel goes ahead
  // without one.
  if (when && !vesk::kit::unicode::trim(*when).empty()) new_time = std::string(vesk::kit::unicode::trim(*when));
  if (action == "move" && !new_time) return OccurrenceResult{false, false, std::nullopt, kMoveNeedsTime};
  if (!preview) {
    ++data.count;
    for (AgendaDay& day : data.agenda.days) {
      // Both the item and the occurrence must match, so other occurrences of a repeating item
      // stay. A moved one is removed as well, not placed at its new time.
      std::erase_if(day.items, [&](const AgendaItem& i) { return i.item_id == item_id && i.occurrence == occurrence; });
    }
  }
  OccurrenceChange change{std::string(item_id), std::string(occurrence), "",
                          action == "cancel" ? "cancelled" : "moved", std::nullopt, std::move(new_time)};
  return OccurrenceResult{true, preview, std::move(change), std::nullopt};
}

bool session_name_ok(std::string_view session) {
  // The name becomes part of a file path, so a separator or a step to the parent folder would
  // reach outside the session's own folder. An empty name passes.
  return session.find('/') == std::string_view::npos && session.find("..") == std::string_view::npos;
}

std::optional<std::vector<ChatMessage>> chat(const FixtureData& data, std::string_view session) {
  if (!session_name_ok(session)) return std::nullopt;
  try {
    return data.files.json<std::vector<ChatMessage>>("chat/" + std::string(session) + ".json");
  } catch (const vesk::kit::KitError&) {
    // A missing file and one that does not parse look the same to the caller.
    return std::nullopt;
  }
}

std::optional<std::string> screen(const FixtureData& data, std::string_view session) {
  if (!session_name_ok(session)) return std::nullopt;
  try {
    return data.files.text("terminal/" + std::string(session) + ".txt");
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

}  // namespace kestrin::owner_fixture
