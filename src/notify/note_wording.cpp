/*
 * Turns notes and calendar cards into the headings, day groups, previews, tap targets and reminder
 * lines that a screen shows. Times take one path: an instant becomes a local minute by floor
 * division, and both the clock time and the day number are taken from that minute, so a note's
 * time always agrees with the day it is grouped under. Most optional text counts as absent when it
 * is only whitespace, which blank and present decide.
 */
#include "src/notify/note_wording.h"

#include <algorithm>
#include <cstdio>

#include "kit/text/unicode.h"
#include "src/app/shortcuts.h"
#include "src/notify/civil.h"

namespace kestrin::owner_screens {

namespace {

namespace unicode = vesk::kit::unicode;

constexpr std::string_view kSeparator = " \u00b7 ";
constexpr const char* kWeekdays[] = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};
constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

bool blank(std::string_view text) { return unicode::trim(text).empty(); }
bool present(const std::optional<std::string>& text) { return text && !blank(*text); }

// C++ division truncates toward zero, which would put instants just before 1970 in the wrong
// minute: -1 / 60,000 gives 0, and the correction makes it -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For a positive b the result lies in [0, b), also for negative a: minute -1 of a 1,440-minute day
// gives 1,439, which is 23:59.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The local minute number of an instant: the offset is added after the division, which is exact because the
// offset is a whole number of minutes, and cannot overflow whatever instant the server sends.
std::int64_t local_minute(std::int64_t ms, std::int32_t tz_offset_min) {
  return floor_div(ms, 60'000) + tz_offset_min;
}

// The separator is written only between parts, so callers can skip an absent part without leaving
// a stray dot.
void join(std::string& line, std::string_view part) {
  if (!line.empty()) line += kSeparator;
  line += part;
}

// Both day numbers must be taken with the same offset. A day after today has no word of its own
// and gets the dated form.
std::string day_label(std::int64_t day, std::int64_t today) {
  if (day == today) return "TODAY";
  if (day == today - 1) return "YESTERDAY";
  const CivilDate date = civil(day);
  const std::string month = kMonths[date.month - 1];
  // The year is written only when it differs from today's. Day 0 was a Thursday, so adding 3 makes
  // Monday index 0: (0 + 3) mod 7 = 3, THU.
  if (date.year == civil(today).year)
    return std::string(kWeekdays[floor_mod(day + 3, 7)]) + " " + std::to_string(date.day) + " " + month;
  return std::to_string(date.day) + " " + month + " " + std::to_string(date.year);
}

}  // namespace

std::int64_t local_day(std::int64_t ms, std::int32_t tz_offset_min) {
  return floor_div(local_minute(ms, tz_offset_min), 1'440);
}

// The match is exact and case-sensitive; any other level, "info" included, is drawn without a
// label.
NoteLevel note_level(std::string_view level) {
  if (level == "error") return {"FAILED", "red400", true};
  if (level == "warning") return {"WARNING", "rudid400", true};
  if (level == "success") return {"DONE", "green400", false};
  return {std::nullopt, "display", false};
}

std::string note_source_label(std::string_view source) {
  // Separators become spaces before the blank test, so a source of only dashes, such as "--", also
  // falls back to the default label.
  std::string spaced(source);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  std::string label = unicode::to_upper(spaced);
  if (blank(label)) return "VESK";
  return label;
}

std::string note_time(std::int64_t at_ms, std::int32_t tz_offset_min) {
  const std::int64_t minute = floor_mod(local_minute(at_ms, tz_offset_min), 1'440);
  // The minute lies in [0, 1439], so the text is five characters and its terminator, which fits
  // the buffer.
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minute / 60), static_cast<int>(minute % 60));
  return text;
}

// Notes keep their given order within a day, while the days themselves run from newest to oldest
// whatever the input order.
std::vector<NoteDay> notes_by_day(const std::vector<Note>& notes, std::int64_t now_ms, std::int32_t tz_offset_min) {
  struct Group {
    std::int64_t day;
    std::vector<Note> notes;
  };
  std::vector<Group> groups;
  for (const Note& note : notes) {
    const std::int64_t day = local_day(note.at_ms, tz_offset_min);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.day == day; });
    // Inserting may move the groups, so the iterator is taken again from insert before it is used.
    if (group == groups.end()) group = groups.insert(groups.end(), Group{day, {}});
    group->notes.push_back(note);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.day > b.day; });
  const std::int64_t today = local_day(now_ms, tz_offset_min);
  std::vector<NoteDay> out;
  out.reserve(groups.size());
  for (Group& g : groups) out.push_back({day_label(g.day, today), std::move(g.notes)});
  return out;
}

// Drops blank lines and keeps the indentation of the others: "a\r\n\r\n b" gives "a\n b". A
// carriage return is removed only where a line feed follows it.
std::string note_preview(std::string_view body) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t feed = body.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? body.size() : feed;
    std::string_view line = body.substr(start, end - start);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    // After a final line feed, start equals the size and the loop ends, so no empty last line is
    // seen.
    start = feed == std::string_view::npos ? body.size() : feed + 1;
  }
  return out;
}

// A session wins over a link. The link parsers are tried in order, and the answer of the last one
// stands even when it is none.
std::optional<app::Shortcut> note_target(const Note& note) {
  if (present(note.session)) return app::Shortcut(app::Shortcut::OpenChat{*note.session});
  if (!note.link) return std::nullopt;
  if (auto gate = app::gate_link_parse(*note.link)) return gate;
  if (auto dr = app::dr_link_parse(*note.link)) return dr;
  return app::sign_link_parse(*note.link);
}

std::optional<CalendarCard> note_reminder(const Note& note) {
  if (note.calendar && note.calendar->card == "event" && !blank(note.calendar->id)) return note.calendar;
  return std::nullopt;
}

std::string reminder_when_line(const CalendarCard& card) {
  const bool starts = card.kind == "event" || card.kind == "diary";
  // Events and diary entries show their start; other kinds show the reminder time if there is one,
  // else the start. Each branch is an existing string, so the reference binds without a copy.
  const std::string& when = starts ? card.starts_local : card.remind_local ? *card.remind_local : card.starts_local;
  std::string line = unicode::to_upper(blank(card.kind) ? std::string_view("reminder") : card.kind);
  if (!blank(when)) join(line, when);
  if (!blank(card.relative)) join(line, unicode::trim(card.relative));
  if (present(card.recur)) join(line, "repeats");
  return line;
}

std::string reminder_session_label(const CalendarCard& card, bool opening) {
  if (opening) return "OPENING A SESSION\u2026";
  if (present(card.live_session)) return "CONTINUE IN " + *card.live_session;
  return "OPEN IN SESSION";
}

std::vector<std::string> reminder_presets() {
  return {"in 15 mins", "in 1 hour", "this evening", "tomorrow morning", "monday morning"};
}

// An error is shown before any resolved time, and a result with neither gives no line.
std::optional<std::string> reminder_preview_line(const std::optional<RescheduleResult>& result) {
  if (!result) return std::nullopt;
  if (present(result->error)) return result->error;
  if (!result->resolved) return std::nullopt;
  std::string line = "\u2192 " + result->resolved->remind_local;
  if (!blank(result->resolved->relative)) line += std::string(kSeparator) + result->resolved->relative;
  return line;
}

std::string reminder_moved_toast(const RescheduleResult& result) {
  // Success needs all three: a resolved time, ok, and no error. A record made by
  // refused_reschedule carries only the error, so the toast shows the server's words.
  if (result.resolved && result.ok && !result.error) return "Reminder moved to " + result.resolved->remind_local;
  if (result.error) return *result.error;
  return "The reminder was not moved.";
}

}  // namespace kestrin::owner_screens
