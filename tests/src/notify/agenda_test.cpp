// Reading the agenda card (a day's items leniently, everything else strictly), the view and date tests, and the
// occurrence answer.
#include <gtest/gtest.h>

#include <string>

#include "src/json_text.h"
#include "src/notify/agenda.h"
#include "tests/support/api_fakes.h"
#include "tests/support/ffi_support.h"

namespace kestrin {
namespace {

// Reads the text as a card and returns the detail of the Json error it raised. An error of another
// kind comes back as "not a json error: " plus its display text, so a wrong kind shows up in the
// caller's string comparison.
std::string json_error(std::string_view text) {
  const KestrinError e = kestrin_test::kestrin_error_of([&] { from_json<AgendaCard>(text); });
  const auto* json = std::get_if<KestrinError::Json>(&e.value);
  return json ? json->detail : "not a json error: " + e.display();
}

// Splices a raw array text into a card with one day, so a table row needs to give just the items.
// The day count check does not stop the test, which is why an empty list is returned instead of
// indexing days when none came back.
std::vector<AgendaItem> items_of(const std::string& items) {
  const AgendaCard card = from_json<AgendaCard>(R"({"days":[{"date":"2026-10-20","items":)" + items + "}]}");
  EXPECT_EQ(card.days.size(), 1u);
  return card.days.empty() ? std::vector<AgendaItem>{} : card.days[0].items;
}

AgendaItem titled(std::string title) {
  AgendaItem item;
  item.title = std::move(title);
  return item;
}

TEST(AgendaCardReading, EmptyCardAndUnknownKeysAtEveryLevel) {
  EXPECT_EQ(from_json<AgendaCard>("{}"), AgendaCard{});
  EXPECT_EQ(from_json<AgendaCard>("{}").error, std::nullopt);
  // Unknown keys sit at five depths here: x on the card, y in the range, z in the switch's today
  // range, q in the day and w in the item. The week is absent and the month is null, and both must
  // read as no value.
  const AgendaCard card = from_json<AgendaCard>(
      R"({"card":"agenda","x":[{}],"range":{"view":"week","label":"Week of Mon 19 Oct 2026","y":null,)"
      R"("from_ms":1,"to_ms":2,"date":"2026-10-19"},"switch":{"today":{"date":"2026-10-19","z":1},"month":null,)"
      R"("upcoming":{}},"count":2,"summary":"2 in Week","days":[{"date":"2026-10-19","label":"Mon 19 Oct",)"
      R"("today":true,"q":{"a":1},"items":[{"item_id":"i","occurrence":"o","ends_ms":null,"location":null,)"
      R"("w":[]}]},{"date":"2026-10-20"}]})");
  EXPECT_EQ(card.card, "agenda");
  EXPECT_EQ(card.range.label, "Week of Mon 19 Oct 2026");
  EXPECT_EQ(card.range.to_ms, 2);
  ASSERT_TRUE(card.view_switch.today);
  EXPECT_EQ(card.view_switch.today->date, "2026-10-19");
  EXPECT_EQ(card.view_switch.week, std::nullopt);
  EXPECT_EQ(card.view_switch.month, std::nullopt);
  EXPECT_EQ(card.count, 2);
  ASSERT_EQ(card.days.size(), 2u);
  ASSERT_EQ(card.days[0].items.size(), 1u);
  EXPECT_EQ(card.days[0].items[0].item_id, "i");
  EXPECT_EQ(card.days[0].items[0].ends_ms, std::nullopt);
  EXPECT_TRUE(card.days[1].items.empty());
}

TEST(AgendaCardReading, AnUnreadableItemIsDroppedAlone) {
  // Leniency works per element: one that cannot be read vanishes and its neighbours keep their
  // order. In the third row nine elements go in and three come out. Within an item a repeated
  // title takes the last value. 9223372036854775808 is one past the largest signed 64-bit integer,
  // so that item is dropped.
  struct Row {
    const char* items;
    std::vector<AgendaItem> want;
  } const rows[] = {
      {R"([1,{"title":"T"}])", {titled("T")}},
      {R"([{"title":"a","title":"b"}])", {titled("b")}},
      {R"([null,true,"s",[],{"title":"A"},{"starts_ms":1.5},{"all_day":null},{"title":5},{"title":"B"}])",
       {AgendaItem{}, titled("A"), titled("B")}},  // an empty array is an item in the array form
      {R"([{"starts_ms":9223372036854775808},{"ends_ms":"1"},{"kind":"event","title":"C","x":{"y":[1,2]}}])",
       {[] { AgendaItem i = titled("C"); i.kind = "event"; return i; }()}},
      {"[]", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(items_of(r.items), r.want) << r.items;
  // The array form of an item: its members in field order.
  const auto array_form = items_of(R"([["i","o","event","T","",null,"",null,5,null,"","","",true]])");
  // Position decides the field in this form: the 5 in ninth place lands in starts_ms and the
  // closing true in all_day. Reordering the members of AgendaItem would change what such an array
  // means.
  ASSERT_EQ(array_form.size(), 1u);
  EXPECT_EQ(array_form[0].starts_ms, 5);
  EXPECT_TRUE(array_form[0].all_day);
}

TEST(AgendaCardReading, EverythingOutsideTheItemsIsStrict) {
  // Columns count from 1 and point at the start of the offending token. In {"count":1,"count":1}
  // the second key opens at column 12, which is where the duplicate is reported.
  struct Row {
    std::string text, want;
  } const rows[] = {
      {R"({"days":[{"items":null}]})", "invalid type: null, expected a sequence at line 1, column 19"},
      {R"({"days":[{"items":{}}]})", "invalid type: map, expected a sequence at line 1, column 19"},
      {R"({"days":[{"date":"a","date":"b"}]})", "duplicate field `date` at line 1, column 22"},
      {R"({"count":1,"count":1})", "duplicate field `count` at line 1, column 12"},
      {R"({"count":2147483648})", "invalid value: integer out of range, expected i32 at line 1, column 10"},
      {R"({"range":{"from_ms":1.5}})", "invalid type: floating point, expected i64 at line 1, column 21"},
      {R"({"switch":{"week":5}})", "invalid type: integer, expected struct AgendaRange at line 1, column 19"},
      {R"({"days":[5]})", "invalid type: integer, expected struct AgendaDay at line 1, column 10"},
      {R"({"error":5})", "invalid type: integer, expected a string at line 1, column 10"},
      {R"({"days":[{"items":[{"title":]}]})", ""},
      {R"({} x)", "trailing characters at line 1, column 4"},
      {"5", "invalid type: integer, expected struct AgendaCard at line 1, column 1"},
  };
  for (const Row& r : rows) {
    const std::string got = json_error(r.text);
    // A blank want marks the row whose item is broken JSON. Dropping an item works for well-formed
    // text of the wrong shape, while a syntax error refuses the entire card. The row pins the kind
    // of error but not its wording.
    if (r.want.empty())
      EXPECT_FALSE(got.starts_with("not a json error")) << got;
    else
      EXPECT_EQ(got, r.want) << r.text;
  }
}

// The card's third field is `switch` on the interface, as in JSON; only C++, where that is a keyword, names the
// member view_switch. A description record names a field by its length (four bytes, big-endian) and text, then
// its type the same way.
TEST(AgendaCardReading, TheDescriptionRecordNamesTheSwitchField) {
  const KestrinByteView meta = kestrin_ffi_kestrin_core_meta_record_agendacard;
  const std::string bytes(reinterpret_cast<const char*>(meta.data), static_cast<std::size_t>(meta.length));
  // The length 14 is 4 + 6 + 4 bytes and has to be given, because the text starts with a zero byte
  // and would otherwise end there. AgendaSwitch, 12 letters or 0x0c, stands in its own literal
  // since its leading A would be taken as another hex digit of the escape.
  const std::string field = std::string("\0\0\0\x06switch\0\0\0\x0c", 14) + "AgendaSwitch";
  EXPECT_NE(bytes.find(field), std::string::npos);
  EXPECT_EQ(bytes.find("view_switch"), std::string::npos);
  EXPECT_TRUE(from_json<AgendaCard>(R"({"switch":{"week":{"date":"2026-10-19"}}})").view_switch.week.has_value());
}

TEST(OccurrenceReading, StrictThroughout) {
  EXPECT_EQ(from_json<OccurrenceResult>("{}"), OccurrenceResult{});
  const auto r = from_json<OccurrenceResult>(
      R"({"ok":true,"preview":true,"resolved":{"item_id":"i","action":"moved","new_starts_local":"Fri"}})");
  EXPECT_EQ(r.resolved->new_starts_local, "Fri");
  // An agenda item lets the last of two equal keys win; here a repeated key inside resolved
  // refuses the whole answer.
  const KestrinError e = kestrin_test::kestrin_error_of(
      [] { from_json<OccurrenceResult>(R"({"resolved":{"action":"moved","action":"cancelled"}})"); });
  EXPECT_EQ(std::get<KestrinError::Json>(e.value).detail, "duplicate field `action` at line 1, column 31");
  const KestrinError wrong = kestrin_test::kestrin_error_of([] { from_json<OccurrenceResult>(R"({"resolved":1})"); });
  EXPECT_EQ(std::get<KestrinError::Json>(wrong.value).detail,
            "invalid type: integer, expected struct OccurrenceChange at line 1, column 13");
}

TEST(AgendaChecks, ViewsAndDates) {
  for (const char* view : {"today", "week", "month", "upcoming"}) EXPECT_TRUE(agenda::view_ok(view)) << view;
  for (const char* view : {"WEEK", "Week", " week", "week ", "range", "", "weeks"})
    EXPECT_FALSE(agenda::view_ok(view)) << view;
  // The date test looks at the shape alone: four, two and two ASCII digits with hyphens between.
  // 2026-99-99 therefore passes although no such day exists, while full-width digits and
  // surrounding spaces fail.
  for (const char* date : {"2026-10-20", "2026-99-99", "0000-00-00", "2026-13-45"})
    EXPECT_TRUE(agenda::date_ok(date)) << date;
  for (const char* date : {"2026-1-20", "20261020", "2026/10/20", " 2026-10-20", "2026-10-20 ",
                           "\uff12\uff10\uff12\uff16-10-20", "2026-10-20T09:00", "", "2026-10-2x", "2026--10-20"})
    EXPECT_FALSE(agenda::date_ok(date)) << date;
}

}  // namespace
}  // namespace kestrin
