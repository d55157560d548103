// The alarm mirror's and push's calls against the scripted server: paths, queries and bodies as received, and how
// answers and refusals come back.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "src/notify/alarm_mirror.h"
#include "src/notify/push.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace kestrin {
namespace {

// Gives the tests a client that talks to the scripted peer of the base suite with fake tokens. A
// test scripts the answers on peer_, makes its calls, and then reads back what the peer received.
class AlarmPushCalls : public kestrin_test::ApiPeerSuite {
 protected:
  vesk::kit::ffi::Ref<KestrinApi> api() const {
    return KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  }
};

TEST_F(AlarmPushCalls, ListingQueries) {
  // The second alarm has a number for its key and is dropped, so the first call finds one alarm.
  peer_->script("GET", "/api/calendar/alarms", 200, R"({"hours":96,"alarms":[{"key":"a"},{"key":1}]})");
  const auto client = api();
  EXPECT_EQ(client->calendar_alarms(0).alarms.size(), 1u);
  client->calendar_alarms(-5);
  client->calendar_alarms(400);
  client->calendar_alarms(96);
  client->calendar_alarms(INT32_MIN);
  client->calendar_alarms_for(96, "a b/c");
  client->calendar_alarms_for(96, "");
  client->calendar_alarms_for(1000, "phone");
  // Row i belongs to the i-th call above, so the two lists must change together. Hours are held
  // between 1 and 336: 0, -5 and INT32_MIN are sent as 1, and 400 and 1000 as 336. The device is
  // percent-encoded, and an empty one is still sent, as "device=".
  const char* targets[] = {
      "/api/calendar/alarms?hours=1",        "/api/calendar/alarms?hours=1",
      "/api/calendar/alarms?hours=336",      "/api/calendar/alarms?hours=96",
      "/api/calendar/alarms?hours=1",        "/api/calendar/alarms?hours=96&device=a%20b%2Fc",
      "/api/calendar/alarms?hours=96&device=", "/api/calendar/alarms?hours=336&device=phone",
  };
  const auto sent = peer_->requests();
  // Must stop the test on a mismatch, since the loop uses the number of requests to index targets.
  ASSERT_EQ(sent.size(), std::size(targets));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].target, targets[i]) << i;
    EXPECT_EQ(sent[i].body, "") << i;
  }
}

TEST_F(AlarmPushCalls, AckBodiesAndPoll) {
  peer_->script("POST", "/api/calendar/alarms/ack", 200,
                R"({"key":"k","action":"snooze","alarm":{"key":"k","snoozed":true,"remind_ms":5}})");
  peer_->script("GET", "/api/calendar/alarms/ack", 200, R"({"key":"a:1 /","alarm":5})");
  const auto client = api();
  const auto ack = client->calendar_alarm_ack("k", "stop", std::nullopt, "d");
  ASSERT_TRUE(ack.alarm);
  EXPECT_TRUE(ack.alarm->snoozed);
  // The scripted answer still names k here, and the call accepts it; the posted ack does not
  // compare keys the way the poll does.
  client->calendar_alarm_ack(" k\"", "snooze", 9, "");
  const auto state = client->calendar_alarm_ack_state("a:1 /");
  EXPECT_EQ(state.key, "a:1 /");
  EXPECT_EQ(state.alarm, std::nullopt);
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/calendar/alarms/ack");
  // The body has its keys in alphabetical order, and a missing number of minutes is written as
  // null, not left out.
  EXPECT_EQ(sent[0].body, R"({"action":"stop","device":"d","key":"k","mins":null})");
  EXPECT_EQ(sent[1].body, R"({"action":"snooze","device":"","key":" k\"","mins":9})");
  EXPECT_EQ(sent[2].method, "GET");
  EXPECT_EQ(sent[2].target, "/api/calendar/alarms/ack?key=a%3A1%20%2F");
}

TEST_F(AlarmPushCalls, UnreadableAnswersAndRefusals) {
  const auto client = api();
  const struct {
    int status;
    const char* body;
    const char* kind;
  } rows[] = {
      {200, R"({"alarms":null})", "json"},
      {200, R"({"count":1,"count":2})", "json"},
      {200, R"({} {})", "json"},
      {200, "not json", "json"},
      {500, "down", "api"},
  };
  for (const auto& r : rows) {
    // Starts over for each row, so that only this row's answer is scripted when the call is made.
    peer_->reset();
    peer_->script("GET", "/api/calendar/alarms", r.status, r.body);
    const KestrinError e = kestrin_test::kestrin_error_of([&] { client->calendar_alarms(1); });
    const bool json = std::holds_alternative<KestrinError::Json>(e.value);
    // The status is judged before the body: "down" is not JSON either, yet with status 500 it
    // counts as an api error. The kinds are compared as words so that a failure says which one
    // came.
    EXPECT_EQ(json ? "json" : std::holds_alternative<KestrinError::Api>(e.value) ? "api" : "other",
              std::string(r.kind))
        << r.body << " " << e.display();
  }
  peer_->reset();
  peer_->script("GET", "/api/calendar/alarms", 200, "{}");
  // An empty object is a valid answer and gives the default mirror.
  EXPECT_EQ(client->calendar_alarms(1), AlarmMirror{});
}

TEST_F(AlarmPushCalls, RegisterBodies) {
  // The answer is not JSON and the calls still succeed, so registering depends on the status and
  // not on the body.
  peer_->script("POST", "/api/native-push/register", 200, "not json");
  const auto client = api();
  client->register_push("t", "android", "1.0");
  client->register_push_transport("t", "p", "v", "x");
  client->register_push_transport(" t ", "", "", "");
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/native-push/register");
  EXPECT_EQ(sent[0].body, R"({"app_version":"1.0","platform":"android","token":"t"})");
  // The transport form adds app, content_free and transport to the three plain members. The values
  // are passed on untouched, including spaces and empty strings.
  EXPECT_EQ(sent[1].body,
            R"({"app":"vesk-kestrin","app_version":"v","content_free":true,"platform":"p","token":"t","transport":"x"})");
  EXPECT_EQ(sent[2].body,
            R"({"app":"vesk-kestrin","app_version":"","content_free":true,"platform":"","token":" t ","transport":""})");

  peer_->reset();
  peer_->script("POST", "/api/native-push/register", 403, "no");
  const KestrinError e = kestrin_test::kestrin_error_of([&] { client->register_push("t", "ios", "1"); });
  const auto* refused = std::get_if<KestrinError::Api>(&e.value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 403);
}

TEST_F(AlarmPushCalls, FetchChecksTheIdFirst) {
  const auto client = api();
  // An id may hold hexadecimal digits of either case and hyphens; g1 fails on its first letter.
  // The id becomes part of the path, so slashes, dots and percent signs must never get that far.
  for (const char* id : {"", "g1", "a/b", "a b", "../x", "ab%20"}) {
    const KestrinError e = kestrin_test::kestrin_error_of([&] { client->fetch_push_message(id); });
    const auto* bad = std::get_if<KestrinError::InvalidInput>(&e.value);
    ASSERT_NE(bad, nullptr) << id;
    EXPECT_EQ(bad->detail, "bad message id");
  }
  // The refusals happen before anything is sent.
  EXPECT_TRUE(peer_->requests().empty());

  const std::string uuid = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  peer_->script("GET", "/api/native-push/message/" + uuid, 200, R"({"data":{"title":"T","type":"note","id":"n"}})");
  const auto message = client->fetch_push_message(uuid);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, "n");
  EXPECT_EQ(peer_->requests().at(0).target, "/api/native-push/message/" + uuid);
}

TEST_F(AlarmPushCalls, FetchAnswers) {
  const auto client = api();
  // No message is a normal outcome for a 404 and for data that is missing, not an object, or
  // without a non-empty title. It becomes an error when the status is another failure or when the
  // body as a whole is not a readable object.
  const struct {
    int status;
    const char* body;
    const char* outcome;  // "none", "message", "json", "api"
  } rows[] = {
      {404, "gone", "none"},
      {500, "broke", "api"},
      {200, "{}", "none"},
      {200, R"({"data":null})", "none"},
      {200, R"({"data":"x"})", "none"},
      {200, R"({"data":{"body":"b"}})", "none"},
      {200, R"({"data":{"title":""}})", "none"},
      {200, R"({"data":{"title":"T"},"other":[1]})", "message"},
      {200, R"({"data":{"title":"T"}} x)", "json"},
      {200, "[", "json"},
      {200, "5", "json"},
  };
  for (const auto& r : rows) {
    peer_->reset();
    peer_->script("GET", "/api/native-push/message/ab-12", r.status, r.body);
    std::string outcome;
    try {
      outcome = client->fetch_push_message("ab-12") ? "message" : "none";
    } catch (const KestrinError& e) {
      outcome = std::holds_alternative<KestrinError::Json>(e.value)  ? "json"
                : std::holds_alternative<KestrinError::Api>(e.value) ? "api"
                                                                      : e.display();
      // Of the failing statuses in the table, 404 must have been turned into no message, so an api
      // error can only carry 500.
      if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) {
        EXPECT_EQ(api->status, 500);
      }
    }
    EXPECT_EQ(outcome, r.outcome) << r.status << " " << r.body;
  }
}

// The shell's cycles against a box that writes an answer to a GET a second time, 0 to 20 ms later: the ack poll, then
// at once the listing the alarms are set and cancelled from; and two pushed messages fetched one after the other.
// Each read takes its own answer, every round; an ack answer that names another occurrence is refused.
TEST_F(AlarmPushCalls, EachReadOfTheAlarmCycleAndOfTwoWakesTakesItsOwnAnswer) {
  constexpr int kRounds = 10;
  const auto client = api();
  for (const int spare_ms : {0, 1, 5, 20}) {
    SCOPED_TRACE("spare " + std::to_string(spare_ms) + " ms later");
    peer_->reset();
    // The poll is answered twice while the listing has its own script, so a leftover copy may
    // still arrive when the listing is read. The two message fetches below are paired the same
    // way.
    peer_->script("GET", "/api/calendar/alarms/ack",
                  {kestrin_test::ScriptedAnswer(200, R"({"key":"k"})").answered_twice(200, R"({"key":"k"})", spare_ms)});
    peer_->script("GET", "/api/calendar/alarms",
                  {kestrin_test::ScriptedAnswer(200, R"({"hours":96,"alarms":[{"key":"a"}]})", {}, 3)});
    peer_->script("GET", "/api/native-push/message/a1",
                  {kestrin_test::ScriptedAnswer(200, R"({"data":{"title":"first"}})")
                       .answered_twice(200, R"({"data":{"title":"first"}})", spare_ms)});
    peer_->script("GET", "/api/native-push/message/b2",
                  {kestrin_test::ScriptedAnswer(200, R"({"data":{"title":"second"}})", {}, 3)});
    int listings_lost = 0;
    int messages_crossed = 0;
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(client->calendar_alarm_ack_state("k").key, "k");
      // A mix-up here would raise no error: {"key":"k"} reads as a mirror with an unknown key and
      // no alarms. The number of alarms is what gives it away, and an empty listing would make
      // cancelled() name every alarm in the plan.
      listings_lost += client->calendar_alarms_for(96, "phone").alarms.size() == 1 ? 0 : 1;
      const auto first = client->fetch_push_message("a1");
      const auto second = client->fetch_push_message("b2");
      // Stops the test before either message is dereferenced.
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first->title, "first");
      // Counted over the rounds instead of checked one by one, so a failure tells how many of the
      // ten went wrong for this delay.
      messages_crossed += second->title == "second" ? 0 : 1;
    }
    EXPECT_EQ(listings_lost, 0) << "of " << kRounds << " listings read the ack's spare answer";
    EXPECT_EQ(messages_crossed, 0) << "of " << kRounds << " second wakes read the first one's message";
  }
  peer_->reset();
  // The answer is well-formed, but it names another key than the one asked for, and the poll
  // reports that as a Json error.
  peer_->script("GET", "/api/calendar/alarms/ack", 200, R"({"key":"other","action":"stop"})");
  const KestrinError e = kestrin_test::kestrin_error_of([&] { client->calendar_alarm_ack_state("k"); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
}

}  // namespace
}  // namespace kestrin
