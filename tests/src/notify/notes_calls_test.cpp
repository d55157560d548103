// The notes feed and reminder calls against the scripted server: the requests as received, the answers read, and
// which refusals come back as answers.
#include <gtest/gtest.h>

#include <functional>

#include "src/notify/notifications.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace kestrin {
namespace {

// Each test scripts answers on the suite's peer_, then drives a real KestrinApi pointed at its
// base address.
class NotesCalls : public kestrin_test::ApiPeerSuite {
 protected:
  vesk::kit::ffi::Ref<KestrinApi> api() const {
    return KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  }
};

// The calls below and the rows of want are matched by index, so a call added, removed or moved
// needs the same change in the table.
TEST_F(NotesCalls, RequestsAsSent) {
  // The script names the path without its query, and this single answer serves both feed calls,
  // with limit 150 and with -3.
  peer_->script("*", "/api/notifications", 200, R"({"notifications":[{"id":"n1","level":"error"}],"unread":1})");
  peer_->script("*", "/api/notifications/read", 200, R"({"ok":true,"changed":2,"unread":0})");
  peer_->script("*", "/api/notifications/dismiss", 200, "{}");
  peer_->script("*", "/api/calendar/items/reschedule", 200,
                R"({"ok":true,"preview":true,"resolved":{"remind_local":"Tue 20 Oct 2026 09:00 BST","remind_ms":7}})");
  peer_->script("*", "/api/calendar/items/session", 200, R"({"ok":true,"session":"rem-1","already_open":true})");
  const auto client = api();
  const NotesResponse feed = client->notifications(150);
  ASSERT_EQ(feed.notifications.size(), 1u);
  EXPECT_EQ(feed.notifications[0].level, "error");
  // A negative limit is sent as it stands, neither clamped nor refused.
  client->notifications(-3);
  EXPECT_EQ(client->mark_notes_read({}, true), (NotesChange{true, 2, 0}));
  client->mark_notes_read({"a", "b\u00e9"}, false);
  // The scripted answer is "{}", so every member of the change takes its default.
  EXPECT_EQ(client->dismiss_notes({"n1"}, false), (NotesChange{}));
  const RescheduleResult moved = client->reschedule_reminder("r1", "  in 1 hour ", true);
  EXPECT_TRUE(moved.ok && moved.preview);
  EXPECT_EQ(moved.resolved->remind_ms, 7);
  client->reschedule_reminder("r1", "", false);
  EXPECT_EQ(client->open_reminder_session("r1"), (ReminderSessionResult{true, "rem-1", true, std::nullopt}));

  struct Want {
    const char* method;
    const char* target;
    const char* body;
  } const want[] = {
      {"GET", "/api/notifications?limit=150", ""},
      {"GET", "/api/notifications?limit=-3", ""},
      {"POST", "/api/notifications/read", R"({"all":true,"ids":[]})"},
      {"POST", "/api/notifications/read", "{\"all\":false,\"ids\":[\"a\",\"b\u00e9\"]}"},
      {"POST", "/api/notifications/dismiss", R"({"all":false,"ids":["n1"]})"},
      {"POST", "/api/calendar/items/reschedule", R"({"id":"r1","preview":true,"when":"  in 1 hour "})"},
      {"POST", "/api/calendar/items/reschedule", R"({"id":"r1","preview":false,"when":""})"},
      {"POST", "/api/calendar/items/session", R"({"id":"r1"})"},
  };
  const auto sent = peer_->requests();
  // Stops the test on a wrong count, since the loop would otherwise index past the end of want.
  ASSERT_EQ(sent.size(), std::size(want));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, want[i].method) << i;
    EXPECT_EQ(sent[i].target, want[i].target) << i;
    EXPECT_EQ(sent[i].body, want[i].body) << i;
    EXPECT_EQ(sent[i].header("x-session-token"), "tok-1") << i;
  }
}

// The scripted lists are used up one answer per request, so the order of calls matters. Of the
// seven reschedule answers, the first four are read by the direct calls and the last three by the
// table's rows; the session's 404 is likewise read before its 409.
TEST_F(NotesCalls, RefusalsAsAnswersOrErrors) {
  // The body is 20 + 320 + 2 = 342 characters, and an error line keeps 300 of them. The cut leaves
  // unfinished JSON, so "error" can no longer be read from it and the whole line becomes the
  // message.
  const std::string long_body = R"({"error":"x","pad":")" + std::string(320, 'p') + R"("})";
  peer_->script("POST", "/api/calendar/items/reschedule",
                {{422, R"({"error":" no time "})"}, {404, "gone"}, {422, long_body}, {422, R"({"error":5})"},
                 {409, R"({"error":"busy"})"}, {500, "boom"}, {200, R"({"ok":true,"resolved":{"remind_ms":1.5}})"}});
  peer_->script("POST", "/api/calendar/items/session", {{404, R"({"error":"reminder gone"})"}, {409, "x"}});
  peer_->script("POST", "/api/notifications/read", 404, R"({"error":"nope"})");
  const auto client = api();
  // Nothing is sent until this is called, so listing it several times in rows uses up no answers
  // by itself.
  const auto reschedule = [&] { return client->reschedule_reminder("r1", "soon", false); };
  EXPECT_EQ(reschedule(), (RescheduleResult{false, false, std::nullopt, " no time "}));
  EXPECT_EQ(reschedule().error, "POST /api/calendar/items/reschedule \u2192 404 gone");
  EXPECT_EQ(reschedule().error, "POST /api/calendar/items/reschedule \u2192 422 " + long_body.substr(0, 300));
  EXPECT_EQ(reschedule().error, R"(POST /api/calendar/items/reschedule → 422 {"error":5})");
  EXPECT_EQ(client->open_reminder_session("r1"), (ReminderSessionResult{false, "", false, "reminder gone"}));

  // The calls here throw instead of returning an answer. A 200 whose remind_ms is 1.5 is a Json
  // error despite its status, and a 404 on marking notes read stays an Api error, although the
  // same status is an answer for the reminder calls.
  struct Row {
    std::function<void()> call;
    std::variant<std::uint16_t, std::string> want;  // an Api status, or a Json message's start
  } const rows[] = {
      {reschedule, std::uint16_t{409}},
      {reschedule, std::uint16_t{500}},
      {reschedule, std::string("invalid type: floating point, expected i64")},
      {[&] { client->open_reminder_session("r1"); }, std::uint16_t{409}},
      {[&] { client->mark_notes_read({"n"}, false); }, std::uint16_t{404}},
  };
  for (const Row& row : rows) {
    const KestrinError e = kestrin_test::kestrin_error_of(row.call);
    if (const auto* status = std::get_if<std::uint16_t>(&row.want)) {
      const auto* api_error = std::get_if<KestrinError::Api>(&e.value);
      ASSERT_NE(api_error, nullptr) << e.display();
      EXPECT_EQ(api_error->status, *status);
    } else {
      const auto* json = std::get_if<KestrinError::Json>(&e.value);
      ASSERT_NE(json, nullptr) << e.display();
      // Only the start is compared, as the reader adds the position after it.
      EXPECT_TRUE(json->detail.starts_with(std::get<std::string>(row.want))) << json->detail;
    }
  }
}

}  // namespace
}  // namespace kestrin
