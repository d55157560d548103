// The agenda's words, the agenda-link finder (also against Python's re over random texts, and from eight threads
// at once on first use) and the fixture view.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "kit/json/json.h"
#include "src/notify/agenda.h"
#include "tests/support/command_output.h"

namespace kestrin::agenda {
namespace {

AgendaLink link(std::string view, std::optional<std::string> date = std::nullopt) {
  return AgendaLink{std::move(view), std::move(date)};
}

TEST(AgendaLinks, FirstThreeDistinct) {
  const std::string week = "zizizirirav://agenda/week";
  // Two links are the same only if both view and date agree, so week and week/2026-10-19 both
  // count. The search stops at three, which is why the second row loses its today link. No word
  // boundary is needed on either side: weekly yields week. A malformed date leaves the bare view,
  // and an eleventh date character is ignored. Arabic-Indic digits do count as digits here, unlike
  // the full-width ones that date_ok refuses.
  struct Row {
    std::string text;
    std::vector<AgendaLink> want;
  } const rows[] = {
      {"see " + week + " and " + week + "/2026-10-19 or " + week + ".", {link("week"), link("week", "2026-10-19")}},
      {"zizizirirav://agenda/today zizizirirav://agenda/month zizizirirav://agenda/upcoming/2026-01-02 " + week +
           " zizizirirav://agenda/today/2026-01-01",
       {link("today"), link("month"), link("upcoming", "2026-01-02")}},
      {"zizizirirav://agenda/weekly", {link("week")}},
      {week + "/2026-1-19", {link("week")}},
      {week + "/2026-10-199", {link("week", "2026-10-19")}},
      {week + "/\u0662\u0660\u0662\u0666-10-19", {link("week", "\u0662\u0660\u0662\u0666-10-19")}},
      {"ZIZIZIRIRAV://agenda/week zizizirirav://agenda/WEEK zizizirirav://AGENDA/week", {}},
      {"zizizirirav://agenda/range zizizirirav://agenda/ week", {}},
      {"", {}},
      {"xzizizirirav://agenda/monthzizizirirav://agenda/today", {link("month"), link("today")}},
  };
  for (const Row& r : rows) EXPECT_EQ(agenda_links(r.text), r.want) << r.text;

  // Thousands of copies of one link before the next distinct ones: the walk goes through all of them.
  std::string repeated;
  // Repeats must not use up the limit of three. The first 20000 copies give one link, month is the
  // second, and today with its date comes after another 20000 copies as the third. The upcoming
  // link at the end is the fourth and is left out.
  for (int i = 0; i < 20000; ++i) repeated += week;
  EXPECT_EQ(agenda_links(repeated + "zizizirirav://agenda/month " + repeated + "zizizirirav://agenda/today/2026-10-20" +
                         "zizizirirav://agenda/upcoming"),
            (std::vector<AgendaLink>{link("week"), link("month"), link("today", "2026-10-20")}));
}

TEST(AgendaLinks, AgreeWithPythonRe) {
  namespace json = vesk::kit::json;
  // The path is joined by literal concatenation, so KESTRIN_SOURCE_DIR must be defined as a string
  // literal, and python3 must be found when the test runs. The last argument, 2000, is the number
  // of rows checked below.
  std::istringstream lines(
      kestrin_test::command_output("python3 " KESTRIN_SOURCE_DIR "/tests/peers/agenda_links_oracle.py 20261019 2000"));
  std::string line;
  int rows = 0, with_links = 0, failures = 0;
  while (std::getline(lines, line)) {
    const json::Value row = json::parse(line);
    std::vector<AgendaLink> want;
    // A line holds a text and its links, and a link is a pair of view and date, with null for no
    // date. The pointers reach into row, which outlives this loop.
    for (const json::Value& l : *row.find("links")->if_array()) {
      const json::Array& pair = *l.if_array();
      want.push_back(link(*pair[0].if_string(),
                          pair[1].is_null() ? std::nullopt : std::optional<std::string>(*pair[1].if_string())));
    }
    ++rows;
    with_links += !want.empty();
    // The counter moves only on a mismatch, because && skips it otherwise. The first ten
    // mismatches are printed with their full line; later ones stay silent, the test having failed
    // already.
    if (agenda_links(*row.find("text")->if_string()) != want && ++failures <= 10) ADD_FAILURE() << line;
  }
  // Without this check a script that failed to start would leave nothing to compare and the test
  // would pass. The next one makes sure that enough of the random texts hold a link at all.
  EXPECT_EQ(rows, 2000);
  EXPECT_GT(with_links, 500);
}

TEST(AgendaLinks, EightThreadsOnFirstUse) {
  // The vector gets its full size before any thread starts, so the references the threads write
  // through stay valid and no two threads share an element.
  std::vector<std::vector<AgendaLink>> found(8);
  {
    // The inner block matters: the jthread destructors join at its end, so the results are read
    // only after the writers have finished.
    std::vector<std::jthread> threads;
    for (auto& out : found)
      threads.emplace_back([&out] { out = agenda_links("a zizizirirav://agenda/today/2026-10-20 b"); });
  }
  for (const auto& out : found) EXPECT_EQ(out, (std::vector<AgendaLink>{link("today", "2026-10-20")}));
}

AgendaItem item(std::string kind) {
  AgendaItem i;
  i.kind = std::move(kind);
  return i;
}

TEST(AgendaWording, ItemMetaAndLabels) {
  AgendaItem full = item(" reminder ");
  full.location = " The Office ";
  full.moved = true;
  full.recurring = true;
  full.relative = " in 2h 5m ";
  EXPECT_EQ(agenda_item_meta(full),
            "REMINDER \u00b7 @ The Office \u00b7 moved \u00b7 repeats \u00b7 in 2h 5m");
  full.past = true;
  full.location = " ";
  EXPECT_EQ(agenda_item_meta(full), "REMINDER \u00b7 moved \u00b7 repeats");
  EXPECT_EQ(agenda_item_meta(item(" ")), "EVENT");
  EXPECT_EQ(agenda_item_meta(item("di\u00e4ry")), "DI\u00c4RY");

  // Only the exact text upcoming has a label of its own. Anything else is upper-cased as it
  // stands, without trimming, so " week" keeps its space.
  const std::pair<const char*, const char*> views[] = {{"upcoming", "NEXT 7 DAYS"}, {"Upcoming", "UPCOMING"},
                                                        {"today", "TODAY"},          {"range", "RANGE"},
                                                        {" week", " WEEK"},          {"", ""}};
  for (const auto& [view, want] : views) EXPECT_EQ(agenda_view_label(view), want) << view;
  EXPECT_EQ(agenda_switch_views(), (std::vector<std::string>{"today", "week", "month"}));
  EXPECT_EQ(agenda_session_label(true), "OPENING A SESSION\u2026");
  EXPECT_EQ(agenda_session_label(false), "OPEN IN SESSION");
  AgendaItem repeating = item("event");
  repeating.recurring = true;
  // The flag is looked at before the recurrence: with it set, a repeating item still says KEEP THE
  // TIME.
  EXPECT_EQ(agenda_reschedule_label(repeating, true), "KEEP THE TIME");
  EXPECT_EQ(agenda_reschedule_label(repeating, false), "MOVE THIS ONE");
  EXPECT_EQ(agenda_reschedule_label(item("event"), false), "RESCHEDULE");
}

TEST(AgendaWording, HeaderLine) {
  // The number comes from card.count, since these cards have no days at all. Zero and one have
  // their own wording, and -3 goes through the plural. A blank label takes the separating dot with
  // it.
  const struct {
    const char* label;
    std::int32_t count;
    const char* want;
  } rows[] = {
      {" Week of Mon 19 Oct 2026 ", 2, "WEEK OF MON 19 OCT 2026 \u00b7 2 ITEMS"},
      {"", 0, "NOTHING ON"},
      {" ", 1, "1 ITEM"},
      {"Tue", -3, "TUE \u00b7 -3 ITEMS"},
      {"Tue", 0, "TUE \u00b7 NOTHING ON"},
  };
  for (const auto& r : rows) {
    AgendaCard card;
    card.range.label = r.label;
    card.count = r.count;
    EXPECT_EQ(agenda_header_line(card), r.want);
  }
}

TEST(AgendaWording, SwitchDates) {
  AgendaCard card;
  card.range.date = "2026-10-19";
  // The today range stays unset while the week range exists with an empty date. That separates a
  // missing entry, which falls back to the card's date, from a present one, which decides by
  // itself.
  card.view_switch.week = AgendaRange{};
  card.view_switch.month = AgendaRange{};
  card.view_switch.month->date = "2026-10-01";
  const struct {
    const char* view;
    std::optional<std::string> want;
  } rows[] = {
      {"upcoming", "2026-10-19"},   // no switch entry: the card's own date
      {"today", "2026-10-19"},      // no today range: the card's own date
      {"week", std::nullopt},       // a week range with an empty date: no fall-back
      {"month", "2026-10-01"},
      {"Month", "2026-10-19"},
  };
  for (const auto& r : rows) EXPECT_EQ(agenda_switch_date(card, r.view), r.want) << r.view;
  // The fall-back date must have the right shape too; otherwise there is no date to give.
  card.range.date = "19 Oct";
  EXPECT_EQ(agenda_switch_date(card, "upcoming"), std::nullopt);
}

TEST(AgendaWording, OccurrencePreviewAndToast) {
  // The last member is new_starts_local, the text that both the preview line and the toast show.
  OccurrenceChange moved{"i", "o", "Thu", "moved", "2026-10-23T09:00:00Z", "Fri 23 Oct 2026 10:00 BST"};
  EXPECT_EQ(occurrence_preview_line(std::nullopt), std::nullopt);
  // The two functions treat the fourth value differently. The preview passes over a blank one and
  // shows the new time, while a non-blank one is returned untrimmed. The toast returns it whenever
  // it is present, so even an empty string wins over "Moved to".
  EXPECT_EQ(occurrence_preview_line(OccurrenceResult{true, true, moved, " "}), "\u2192 Fri 23 Oct 2026 10:00 BST");
  EXPECT_EQ(occurrence_preview_line(OccurrenceResult{false, false, moved, " past "}), " past ");
  OccurrenceChange cancelled = moved;
  cancelled.new_starts_local = " ";
  EXPECT_EQ(occurrence_preview_line(OccurrenceResult{true, true, cancelled, std::nullopt}), std::nullopt);
  EXPECT_EQ(occurrence_preview_line(OccurrenceResult{}), std::nullopt);

  EXPECT_EQ(occurrence_moved_toast({true, false, moved, std::nullopt}), "Moved to Fri 23 Oct 2026 10:00 BST");
  cancelled.new_starts_local.reset();
  EXPECT_EQ(occurrence_moved_toast({true, false, cancelled, std::nullopt}), "It was not moved.");
  EXPECT_EQ(occurrence_moved_toast({true, false, moved, ""}), "");
  EXPECT_EQ(occurrence_moved_toast({false, false, moved, std::nullopt}), "It was not moved.");
  EXPECT_EQ(occurrence_moved_toast({false, false, std::nullopt, "gone"}), "gone");
}

// The count 99 and the summary are made to disagree with the days, which hold two items, so a view
// that copied them instead of counting again would be caught. There is no month range, and the day
// marked today has no items.
AgendaCard stored() {
  AgendaCard card;
  card.card = "agenda";
  card.range = {"week", "Week of Mon 19 Oct 2026", "Europe/London", "a", "b", 1, 2, "2026-10-19"};
  card.view_switch.today = AgendaRange{"today", "Tue 20 Oct 2026", "Europe/London", "c", "d", 3, 4, "2026-10-20"};
  card.view_switch.week = card.range;
  card.count = 99;
  card.summary = "server";
  AgendaItem one;
  one.title = "one";
  card.days = {{"2026-10-19", "Mon", false, {one}}, {"2026-10-20", "Tue", true, {}},
               {"2026-10-21", "Wed", false, {one}}};
  card.error = "kept";
  return card;
}

TEST(FixtureView, RelabelsACopy) {
  const AgendaCard card = stored();
  // An unknown view keeps the range and the days, yet count and summary are still worked out
  // afresh: 2 items and "2 in" plus the label.
  const AgendaCard week = fixture_view(card, "x", std::nullopt);
  EXPECT_EQ(week.range, card.range);
  EXPECT_EQ(week.count, 2);
  EXPECT_EQ(week.summary, "2 in Week of Mon 19 Oct 2026.");
  EXPECT_EQ(week.days, card.days);
  EXPECT_EQ(week.error, "kept");
  EXPECT_EQ(week.view_switch, card.view_switch);

  // The today view takes its range from the switch and narrows the days to the one for today. That
  // day is empty, so the count falls to 0 and the summary changes to its "Nothing in" form.
  const AgendaCard today = fixture_view(card, "today", "2026-1-20");
  EXPECT_EQ(today.range, *card.view_switch.today);  // the malformed date keeps the stored one
  ASSERT_EQ(today.days.size(), 1u);
  EXPECT_EQ(today.days[0].date, "2026-10-20");
  EXPECT_EQ(today.count, 0);
  EXPECT_EQ(today.summary, "Nothing in Tue 20 Oct 2026.");

  // With no stored range for a view, the card's own range is reused under the new view name. A
  // well-formed date replaces the stored one, but label and times stay.
  const AgendaCard month = fixture_view(card, "month", "2026-11-05");  // no month range: the card's own
  EXPECT_EQ(month.range.view, "month");
  EXPECT_EQ(month.range.label, card.range.label);
  EXPECT_EQ(month.range.date, "2026-11-05");
  const AgendaCard upcoming = fixture_view(card, "upcoming", std::nullopt);
  EXPECT_EQ(upcoming.range.view, "upcoming");
  EXPECT_EQ(upcoming.range.from, "a");
  EXPECT_EQ(card, stored());  // the stored card is unchanged
}

}  // namespace
}  // namespace kestrin::agenda
