// Reading the notes feed (a calendar card read leniently, everything else strictly), the refusal text of an API
// error's detail, and the refusal rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/json_text.h"
#include "src/notify/notifications.h"
#include "tests/support/api_fakes.h"

namespace kestrin {
namespace {

// Gives the detail of a Json error, or a text starting "not a json error" for another kind, so a
// wrong kind of error shows up as a mismatch in the caller's comparison.
std::string json_error(std::string_view text) {
  const KestrinError e = kestrin_test::kestrin_error_of([&] { from_json<NotesResponse>(text); });
  const auto* json = std::get_if<KestrinError::Json>(&e.value);
  return json ? json->detail : "not a json error: " + e.display();
}

// Leaves the other members at their defaults, which makes it the expected value for a note sent
// with nothing but an id.
Note only_id(std::string id) {
  Note n;
  n.id = std::move(id);
  return n;
}

TEST(NotesFeed, DefaultsAndUnknownKeys) {
  EXPECT_EQ(from_json<NotesResponse>("{}"), NotesResponse{});
  // The unknown key holds a nested "id", which must be skipped with its whole value: it neither
  // replaces the note's id nor counts as a repeat of it.
  const NotesResponse r = from_json<NotesResponse>(
      R"({"notifications":[{"id":"n","x":{"deep":[1,{"id":2}]}}],"unread":3,"more":null})");
  ASSERT_EQ(r.notifications.size(), 1u);
  const Note& n = r.notifications[0];
  EXPECT_EQ(n, only_id("n"));
  EXPECT_EQ(n.level, "info");
  EXPECT_EQ(n.level, notifications::info());
  EXPECT_EQ(r.unread, 3);
  EXPECT_EQ(from_json<NotesChange>("{}"), (NotesChange{false, 0, 0}));
  EXPECT_EQ(from_json<RescheduleResult>("{}"), RescheduleResult{});
  EXPECT_EQ(from_json<ReminderSessionResult>("{}"), ReminderSessionResult{});
}

// One wrong member is enough to drop the whole card, even deep down: a numeric cwd inside launch
// loses the card, not just the launch. The note's other members are still read.
TEST(NotesFeed, AnUnreadableCardLeavesTheNoteWithoutOne) {
  const std::string rest = R"("id":"n","title":"T","at_ms":5,"read":true)";
  Note want = only_id("n");
  want.title = "T";
  want.at_ms = 5;
  want.read = true;
  // These are all well-formed JSON of the wrong shape. Malformed text inside a card is not
  // forgiven and fails the whole answer.
  const char* unreadable[] = {"null", R"("x")", "5", "true", "[1]", R"({"starts_ms":"1"})", R"({"launch":null})",
                              R"({"launch":[1,2,3,4,5,6,7]})", R"({"title":5})", R"({"all_day":null})",
                              R"({"starts_ms":1.5})", R"({"launch":{"cwd":4}})"};
  for (const char* card : unreadable) {
    // The card before and after the other members: the whole value is consumed either way.
    for (const std::string& text : {"{" + rest + R"(,"calendar":)" + card + "}",
                                    std::string(R"({"calendar":)") + card + "," + rest + "}"}) {
      const NotesResponse r = from_json<NotesResponse>(R"({"notifications":[)" + text + "]}");
      ASSERT_EQ(r.notifications.size(), 1u) << text;
      EXPECT_EQ(r.notifications[0], want) << text;
    }
  }
}

// Inside a card a repeated key is allowed and the last value wins, at the top level and within
// launch; in the note around it a repeat is an error. A null remind_ms reads as absent, while a
// null all_day makes the card unreadable.
TEST(NotesFeed, CardsReadWithDefaultsAndKeepTheLastOfARepeatedKey) {
  const NotesResponse r = from_json<NotesResponse>(
      R"({"notifications":[{"id":"a","calendar":{}},)"
      R"({"id":"b","calendar":{"title":"first","kind":"reminder","title":"last","remind_ms":null,)"
      R"("launch":{"cwd":"/a","prompt":"p","cwd":"/b"},"live_session":"s","unknown":{"a":[]}}}]})");
  ASSERT_EQ(r.notifications.size(), 2u);
  ASSERT_TRUE(r.notifications[0].calendar);
  // An empty object is a card with default values, which differs from having no card.
  EXPECT_EQ(*r.notifications[0].calendar, CalendarCard{});
  const CalendarCard& card = r.notifications[1].calendar.value();
  EXPECT_EQ(card.title, "last");
  EXPECT_EQ(card.kind, "reminder");
  EXPECT_EQ(card.remind_ms, std::nullopt);
  EXPECT_EQ(card.launch, (ReminderLaunch{std::nullopt, "p", "/b", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(card.live_session, "s");
}

// A member left out takes its default, but an explicit null for level or notifications is an
// error. The two integers are one past the largest 64-bit and 32-bit values. Columns count from 1
// and point at the start of the offending value or repeated key; a missing field is reported at
// the object's closing brace. In the first row the opening takes 18 characters, the first note 10
// and the comma 1, so the second note spans columns 30 to 46.
TEST(NotesFeed, EverythingElseIsStrict) {
  struct Row {
    std::string text;
    // Empty means that a Json error is expected but its wording is left open.
    std::string want;  // the reader's message
  } rows[] = {
      {R"({"notifications":[{"id":"a"},{"title":"no id"}]})", "missing field `id` at line 1, column 46"},
      {R"({"notifications":[{"id":"a","level":null}]})", "invalid type: null, expected a string at line 1, column 37"},
      {R"({"notifications":[{"id":"a","at_ms":1.5}]})",
       "invalid type: floating point, expected i64 at line 1, column 37"},
      {R"({"notifications":[{"id":"a","at_ms":9223372036854775808}]})",
       "invalid value: integer out of range, expected i64 at line 1, column 37"},
      {R"({"notifications":[{"id":"a","title":5}]})", "invalid type: integer, expected a string at line 1, column 37"},
      {R"({"notifications":[{"id":"a","id":"b"}]})", "duplicate field `id` at line 1, column 29"},
      {R"({"notifications":[{"id":"a","calendar":{},"calendar":{}}]})",
       "duplicate field `calendar` at line 1, column 43"},
      {R"({"notifications":[],"unread":2147483648})",
       "invalid value: integer out of range, expected i32 at line 1, column 30"},
      {"5", "invalid type: integer, expected struct NotesResponse at line 1, column 1"},
      {R"({"notifications":[{"id":"a","calendar":{"x":]}]})", ""},  // malformed anywhere fails the whole answer
      {R"({"notifications":null})", "invalid type: null, expected a sequence at line 1, column 18"},
  };
  for (const Row& r : rows) {
    const std::string got = json_error(r.text);
    if (r.want.empty())
      EXPECT_FALSE(got.starts_with("not a json error")) << got;
    else
      EXPECT_EQ(got, r.want) << r.text;
  }
}

// Objects may also come as arrays, whose values are matched by position: "warning" is fifth in the
// note and created_ms tenth. The order of the members is therefore part of the format, and a
// change to it would alter what this text means.
TEST(NotesFeed, TheArrayFormReadsToo) {
  const NotesResponse r = from_json<NotesResponse>(R"([[["n","s","t","b","warning",null,null,null,1,2,false,null]],1])");
  ASSERT_EQ(r.notifications.size(), 1u);
  EXPECT_EQ(r.notifications[0].level, "warning");
  EXPECT_EQ(r.notifications[0].created_ms, 2);
  EXPECT_EQ(r.unread, 1);
}

// If the JSON after the status is a whole object with a string "error", that string is the answer
// as it stands, spaces kept, even when empty; of repeated keys the last counts. In other cases,
// such as plain text, a number as "error" or words after the object, the full line is returned
// without trailing white space. A blank line gives the fixed sentence.
TEST(RefusalText, TheServersWordsOrTheWholeLine) {
  const std::string long_body = R"({"error":"x","pad":")" + std::string(300, 'p') + R"("})";
  // The body has 20 + 300 + 2 = 322 characters, so cutting it at 300 removes the closing quote and
  // brace and it no longer parses.
  const std::string cut = "POST /p \u2192 422 " + long_body.substr(0, 300);
  struct Row {
    std::string detail, want;
  } rows[] = {
      {"POST /api/calendar/items/reschedule \u2192 422 {\"error\":\" no time \"}", " no time "},
      {"POST /api/calendar/items/reschedule \u2192 404 gone", "POST /api/calendar/items/reschedule \u2192 404 gone"},
      {"POST /p \u2192 404 gone \n", "POST /p \u2192 404 gone"},
      {cut, cut},
      {"POST /p \u2192 422 {\"error\":5}", "POST /p \u2192 422 {\"error\":5}"},
      {"POST /p \u2192 422 {\"message\":\"m\"}", "POST /p \u2192 422 {\"message\":\"m\"}"},
      {"POST /p \u2192 422 {\"error\":\"a\"} trailing", "POST /p \u2192 422 {\"error\":\"a\"} trailing"},
      {"POST /p \u2192 422 {\"error\":\"\"}  ", ""},
      {"POST /p \u2192 422 {\"error\":\"a\",\"error\":\"b\"}", "b"},
      {"{\"error\":\"plain\"}", "plain"},
      {"", "The server refused that."},
      {"  ", "The server refused that."},
      {"\u3000\n", "The server refused that."},
  };
  for (const Row& r : rows) EXPECT_EQ(notifications::refusal_text(r.detail), r.want) << r.detail;
}

TEST(RefusalRule, OnlyApi404And422BecomeAnswers) {
  const auto refused = [](std::string text) { return notifications::refused_session(std::move(text)); };
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning void.
  const auto run = [&](KestrinError error) {
    return notifications::refusal_as([&]() -> ReminderSessionResult { throw error; }, refused);
  };
  EXPECT_EQ(run(KestrinError{KestrinError::Api{422, "POST /s \u2192 422 {\"error\":\"no\"}"}}),
            (ReminderSessionResult{false, "", false, "no"}));
  // With no body after the status the line itself is the message, less its trailing space.
  EXPECT_EQ(run(KestrinError{KestrinError::Api{404, "POST /s \u2192 404 "}}),
            (ReminderSessionResult{false, "", false, "POST /s \u2192 404"}));
  for (const KestrinError& passes :
       {KestrinError{KestrinError::Api{409, "x"}}, KestrinError{KestrinError::Api{500, "x"}},
        KestrinError{KestrinError::Api{401, "x"}}, KestrinError{KestrinError::Json{"bad"}},
        KestrinError{KestrinError::Network{"down"}}, KestrinError{KestrinError::Other{"ui thread"}}}) {
    // The error must come through equal to the one thrown, with its kind, status and text
    // unchanged.
    EXPECT_EQ(kestrin_test::kestrin_error_of([&] { run(passes); }), passes);
  }
  // An answer returned normally passes through untouched, even one that reports failure itself;
  // only a thrown error is turned into a refusal.
  const ReminderSessionResult answered{false, "", false, "server's own"};
  EXPECT_EQ(notifications::refusal_as([&] { return answered; }, refused), answered);
}

}  // namespace
}  // namespace kestrin
