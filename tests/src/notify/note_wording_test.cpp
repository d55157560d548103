// The notes screen's words: level and source headings, local times and day groups (against Python's datetime
// under a fixed offset too), previews, tap targets and the reminder card's lines, buttons and toasts.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "src/notify/note_wording.h"
#include "tests/support/command_output.h"

namespace kestrin::owner_screens {
namespace {

// Instants are in milliseconds and offsets in whole minutes ahead of UTC, so a row mixes the two
// units: at_ms 0 with offset 330 reads 05:30.
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 86'400'000;

Note note(std::string id, std::int64_t at_ms) {
  Note n;
  n.id = std::move(id);
  n.at_ms = at_ms;
  return n;
}

// Flattens the groups to one string such as "TODAY: a b; YESTERDAY: c; ", so a single comparison
// checks the headings, the order of the days and the order of notes inside each day. Each group
// ends in "; ", which is why expected strings carry a trailing space.
std::string labels(const std::vector<NoteDay>& days) {
  std::string out;
  for (const NoteDay& d : days) {
    out += d.label + ":";
    for (const Note& n : d.notes) out += " " + n.id;
    out += "; ";
  }
  return out;
}

// The match is case-sensitive and does not trim: "Error", " error" and "WARNING" get the same
// plain answer as "info", with no word and the "display" colour.
TEST(NoteWording, LevelsMatchExactWordsOnly) {
  struct Row {
    const char* level;
    NoteLevel want;
  } rows[] = {
      {"error", {"FAILED", "red400", true}},
      {"warning", {"WARNING", "rudid400", true}},
      {"success", {"DONE", "green400", false}},
      {"info", {std::nullopt, "display", false}},
      {"", {std::nullopt, "display", false}},
      {"Error", {std::nullopt, "display", false}},
      {" error", {std::nullopt, "display", false}},
      {"WARNING", {std::nullopt, "display", false}},
  };
  for (const Row& r : rows) EXPECT_EQ(note_level(r.level), r.want) << r.level;
}

// Dashes and underscores turn into spaces and the result is upper-cased. If only spaces remain, as
// with "_-_", the label is VESK; otherwise outer spaces stay, so " gate " gives " GATE ". The
// sharp s becomes SS, so upper-casing may change the length and cannot work letter for letter.
TEST(NoteWording, SourceLabels) {
  const std::pair<const char*, const char*> rows[] = {
      {"backup", "BACKUP"},     {"rozidar-run", "ROZIDAR RUN"}, {"a_b-c", "A B C"}, {"", "VESK"},
      {"-", "VESK"},            {"   ", "VESK"},                {"_-_", "VESK"},    {" gate ", " GATE "},
      {"stra\u00dfe", "STRASSE"},
  };
  for (const auto& [source, want] : rows) EXPECT_EQ(note_source_label(source), want) << source;
}

// The minute is rounded down, not towards zero: one millisecond before the epoch is 23:59, and
// 59'999 ms into 14:32 is still 14:32. At the extremes, adding the offset to the instant in 64-bit
// milliseconds would overflow, so the offset has to come in some other way. The largest offset,
// 2'147'483'647, leaves 127 minutes after whole days of 1440, hence 02:07; the smallest leaves
// -128, which wraps back to 21:52.
TEST(NoteWording, NoteTimeIsExactForEveryInstantAndOffset) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t at_ms;
    std::int32_t offset;
    const char* want;
  } rows[] = {
      {0, 0, "00:00"},
      {-kMin, 0, "23:59"},
      {-1, 0, "23:59"},
      {0, 330, "05:30"},
      {0, -30, "23:30"},
      {14 * 60 * kMin + 32 * kMin + 59'999, 0, "14:32"},
      {9 * 60 * kMin + 5 * kMin, 0, "09:05"},
      {max, 840, "21:12"},
      {min, -840, "02:47"},
      {0, std::numeric_limits<std::int32_t>::max(), "02:07"},
      {0, std::numeric_limits<std::int32_t>::min(), "21:52"},
      {max, std::numeric_limits<std::int32_t>::max(), "09:19"},
  };
  for (const Row& r : rows) EXPECT_EQ(note_time(r.at_ms, r.offset), r.want) << r.at_ms << " " << r.offset;
}

TEST(NoteWording, DaysAreLocalNewestFirstInInputOrder) {
  // 23:30 and 00:30 local are two days at offset 0 but one day at offset 60; the older note first stays first.
  const std::int64_t day = 20'000 * kDay;  // Friday 2024-10-04
  const std::vector<Note> notes = {note("late", day - 30 * kMin), note("older", day + 10 * kMin),
                                   note("newer", day + 30 * kMin), note("week", day - 6 * kDay)};
  // The note "late" comes first in the input, yet its day is listed second: days are sorted by
  // date, not by first appearance. The note six days back falls in the current year, so its
  // heading has a weekday and no year.
  EXPECT_EQ(labels(notes_by_day(notes, day + 60 * kMin, 0)),
            "TODAY: older newer; YESTERDAY: late; SAT 28 SEP: week; ");
  // An hour's offset moves "late" from 23:30 to 00:30 on the next local day, so it joins TODAY and
  // keeps its place ahead of the others.
  EXPECT_EQ(labels(notes_by_day(notes, day + 60 * kMin, 60)), "TODAY: late older newer; SAT 28 SEP: week; ");
  EXPECT_TRUE(notes_by_day({}, 0, 0).empty());
}

// TODAY and YESTERDAY are settled before the year is looked at, so 31 December seen on 1 January
// is still YESTERDAY. Other days show the weekday when they share the local year of now_ms, even
// if they lie in the future, and the year when they don't: 30 December 2025 seen from 2026 is "30
// DEC 2025".
TEST(NoteWording, DayHeadingsAroundTheYearAndTheEpoch) {
  const std::int64_t jan1 = 20'454 * kDay;  // 2026-01-01
  struct Row {
    std::int64_t at_ms, now_ms;
    std::int32_t offset;
    const char* want;
  } rows[] = {
      {jan1 - kDay, jan1 + 5 * kMin, 0, "YESTERDAY"},
      {jan1 - 2 * kDay, jan1, 0, "30 DEC 2025"},
      {jan1 + 2 * kDay, jan1 + 4 * kDay, 0, "SAT 3 JAN"},
      {jan1 + 3 * kDay, jan1, 0, "SUN 4 JAN"},  // a future day
      {0, 5 * kDay, 0, "THU 1 JAN"},
      {-kDay, 5 * kDay, 0, "31 DEC 1969"},
      {-kDay, -5 * kDay, 0, "WED 31 DEC"},
      {std::numeric_limits<std::int64_t>::max(), 0, 840, "17 AUG 292278994"},
      {std::numeric_limits<std::int64_t>::min(), 0, -840, "16 MAY -292275055"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(labels(notes_by_day({note("n", r.at_ms)}, r.now_ms, r.offset)), std::string(r.want) + ": n; ")
        << r.at_ms;
}

TEST(NoteWording, TimesAndHeadingsAgreeWithPythonDatetime) {
  // The path is joined to the command as adjacent string literals, so KESTRIN_SOURCE_DIR must
  // expand to a quoted literal.
  std::istringstream lines(
      kestrin_test::command_output("python3 " KESTRIN_SOURCE_DIR "/tests/peers/local_time_oracle.py 20261019 3000"));
  std::string line;
  int rows = 0, failures = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::int64_t at_ms = 0, now_ms = 0;
    std::int32_t offset = 0;
    std::string time, heading;
    fields >> at_ms >> offset >> now_ms >> time;
    // The heading contains spaces, as in "SAT 3 JAN", so it is taken as the rest of the line once
    // the separating blanks are skipped.
    std::getline(fields >> std::ws, heading);
    ++rows;
    const std::string got_time = note_time(at_ms, offset);
    const std::vector<NoteDay> days = notes_by_day({note("n", at_ms)}, now_ms, offset);
    // The size test must come before days[0], which would be out of range on an empty result.
    if (got_time != time || days.size() != 1 || days[0].label != heading) {
      if (++failures <= 10) ADD_FAILURE() << line << " -> " << got_time << " " << (days.empty() ? "" : days[0].label);
    }
  }
  // Without this count, a script that printed nothing would leave the loop with nothing to compare
  // and the test would pass.
  EXPECT_EQ(rows, 3000);
}

// Only lines made up wholly of white space go, the ideographic space included; kept lines hold on
// to their own indentation and trailing blanks. One carriage return before a newline belongs to
// the line ending, so "a\r\r\nb" keeps the other one, and a carriage return alone does not split a
// line.
TEST(NoteWording, PreviewDropsBlankLines) {
  const std::pair<const char*, const char*> rows[] = {
      {"\n\n  word\r\n\t\nlast  \n", "  word\nlast  "},
      {"\n \n\t\r\n", ""},
      {"", ""},
      {"one\rtwo", "one\rtwo"},
      {"a\r\r\nb", "a\r\nb"},
      {"a\n\nb", "a\nb"},
      {"\u3000\nx", "x"},
  };
  for (const auto& [body, want] : rows) EXPECT_EQ(note_preview(body), want) << body;
}

// One note is changed step by step, so each expectation also depends on the fields left over from
// the steps before it.
TEST(NoteWording, TapTargets) {
  Note n = note("n", 0);
  // A blank session counts as none, which lets the link decide.
  n.session = " ";
  n.link = "zizizirirav://gates/0123abcd/talk";
  EXPECT_EQ(note_target(n), app::Shortcut(app::Shortcut::OpenGate{"0123abcd", true}));
  // The gate link is still set here, so this shows that a non-blank session wins over a link. Its
  // text is passed on untrimmed.
  n.session = "  s1 ";
  EXPECT_EQ(note_target(n), app::Shortcut(app::Shortcut::OpenChat{"  s1 "}));
  n.session.reset();
  n.link = "zizizirirav://dr/rescue/";
  EXPECT_EQ(note_target(n), app::Shortcut(app::Shortcut::OpenRescue{}));
  n.link = "zizizirirav://dr/cosign?x=1";
  EXPECT_EQ(note_target(n), app::Shortcut(app::Shortcut::OpenCosign{}));
  // The link is trimmed and the identifier lower-cased before use, unlike the session above.
  n.link = " zizizirirav://sign/0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B ";
  EXPECT_EQ(note_target(n), app::Shortcut(app::Shortcut::OpenSign{"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}));
  n.link = "https://example.org/gates/0123abcd";
  EXPECT_EQ(note_target(n), std::nullopt);
  n.link.reset();
  // A task alone, with neither session nor link, leads nowhere.
  n.task = "t1";
  EXPECT_EQ(note_target(n), std::nullopt);
}

TEST(NoteWording, ReminderCardOnlyForEventsWithAnId) {
  Note n = note("n", 0);
  EXPECT_EQ(note_reminder(n), std::nullopt);
  n.calendar.emplace();
  n.calendar->id = "c1";
  n.calendar->card = "event";
  EXPECT_EQ(note_reminder(n), n.calendar);
  n.calendar->card = "alarm";
  EXPECT_EQ(note_reminder(n), std::nullopt);
  n.calendar->card = "event";
  n.calendar->id = " \t";
  EXPECT_EQ(note_reminder(n), std::nullopt);
}

// The line joins kind, time, relative time and "repeats" with a middle dot, leaving out blank
// parts together with their separator. A reminder shows remind_local and an event starts_local,
// even when both are set. The recurrence only adds the word "repeats", not its own text.
TEST(NoteWording, WhenLines) {
  CalendarCard card;
  card.kind = "reminder";
  card.remind_local = "Mon 19 Oct 2026 14:00 BST";
  card.starts_local = "Mon 19 Oct 2026 15:00 BST";
  card.relative = " 12 min ago ";
  EXPECT_EQ(reminder_when_line(card), "REMINDER \u00b7 Mon 19 Oct 2026 14:00 BST \u00b7 12 min ago");
  card.kind = "event";
  card.recur = "every week";
  EXPECT_EQ(reminder_when_line(card), "EVENT \u00b7 Mon 19 Oct 2026 15:00 BST \u00b7 12 min ago \u00b7 repeats");
  card.kind = " ";
  card.recur = " ";
  card.remind_local = "  ";  // present but blank: no when part, no fall-back
  card.relative = "";
  EXPECT_EQ(reminder_when_line(card), "REMINDER");
  card.kind = "alarm";
  card.remind_local.reset();
  EXPECT_EQ(reminder_when_line(card), "ALARM \u00b7 Mon 19 Oct 2026 15:00 BST");
}

TEST(NoteWording, ButtonsPresetsAndToasts) {
  CalendarCard card;
  EXPECT_EQ(reminder_session_label(card, false), "OPEN IN SESSION");
  card.live_session = " ";
  EXPECT_EQ(reminder_session_label(card, false), "OPEN IN SESSION");
  card.live_session = "rem-1";
  EXPECT_EQ(reminder_session_label(card, false), "CONTINUE IN rem-1");
  // The flag for a session being opened wins over the live session's name, which is still set.
  EXPECT_EQ(reminder_session_label(card, true), "OPENING A SESSION\u2026");
  EXPECT_EQ(reminder_presets(),
            (std::vector<std::string>{"in 15 mins", "in 1 hour", "this evening", "tomorrow morning", "monday morning"}));

  const ResolvedTime at{"2026-10-20T08:00:00Z", 1, "Tue 20 Oct 2026 09:00 BST", "in 19h 40m"};
  RescheduleResult r;
  EXPECT_EQ(reminder_preview_line(std::nullopt), std::nullopt);
  EXPECT_EQ(reminder_preview_line(r), std::nullopt);
  r.resolved = at;
  // A blank error is ignored here and the resolved time is shown; a non-blank one, further down,
  // replaces the time and keeps its spaces.
  r.error = " ";
  EXPECT_EQ(reminder_preview_line(r), "\u2192 Tue 20 Oct 2026 09:00 BST \u00b7 in 19h 40m");
  r.resolved->relative = " ";
  EXPECT_EQ(reminder_preview_line(r), "\u2192 Tue 20 Oct 2026 09:00 BST");
  r.error = " no time ";
  EXPECT_EQ(reminder_preview_line(r), " no time ");

  // Unlike in the preview line, an error that is present wins even when empty, giving an empty
  // toast despite ok. Without one, the "moved" wording needs both ok and a resolved time; lacking
  // either gives the fixed sentence.
  const struct {
    bool ok;
    std::optional<ResolvedTime> resolved;
    std::optional<std::string> error;
    const char* want;
  } toasts[] = {
      {true, at, std::nullopt, "Reminder moved to Tue 20 Oct 2026 09:00 BST"},
      {true, at, "", ""},
      {false, at, std::nullopt, "The reminder was not moved."},
      {false, std::nullopt, "gone", "gone"},
      {true, std::nullopt, std::nullopt, "The reminder was not moved."},
  };
  for (const auto& t : toasts) EXPECT_EQ(reminder_moved_toast({t.ok, false, t.resolved, t.error}), t.want) << t.want;
}

}  // namespace
}  // namespace kestrin::owner_screens
