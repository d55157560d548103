// The chat endpoints' answers and retry rules, paced by a fake clock.
#include <gtest/gtest.h>

#include <limits>

#include "kit/json/json.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/ws_peer.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::ChatQueued;
using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin::OutboxState;
using kestrin_test::FakeClock;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;
using kestrin_test::ScriptedAnswer;
using Pauses = std::vector<std::int64_t>;

constexpr const char* kSend = "/api/session-chat-send";
constexpr const char* kBackfill = "/api/session-chat-backfill";

// Gives no value for other kinds of error, so comparing the result with a number simply fails the
// expectation when, say, a Network error arrives.
std::optional<int> status_of(const KestrinError& e) {
  if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) return api->status;
  return std::nullopt;
}

class Chat : public kestrin_test::ApiPeerSuite {
 protected:
  // Points the client at the scripted peer and takes its pauses and time from the given pacing, so
  // the retry tests take no real waiting time.
  vesk::kit::ffi::Ref<KestrinApi> api(kestrin::Pacing pacing) {
    return KestrinApi::with_pacing(peer_->base(), std::make_shared<FakeTokens>(), std::move(pacing));
  }
  // Uses the fixture's clock, whose pauses add up over the whole test. A test that needs a fresh
  // record makes its own FakeClock and calls the other overload.
  vesk::kit::ffi::Ref<KestrinApi> api() { return api(clock_.pacing()); }
  // Parses the bodies in the order the peer received them, so index 0 is the first attempt. It
  // suits only requests whose body is JSON.
  std::vector<json::Value> bodies_sent() {
    std::vector<json::Value> out;
    for (const auto& r : peer_->requests()) out.push_back(json::parse(r.body));
    return out;
  }
  // Dereferences without a check, so the body must have an integer age_ms.
  static std::int64_t age_in(const json::Value& body) { return *body.find("age_ms")->as_i64(); }

  FakeClock clock_;
};

TEST_F(Chat, QueuedSendAnswers) {
  struct Row {
    const char* body;
    ChatQueued want;
  };
  // A 200 counts as sent whatever the body says. Text that is not JSON, a list, or members of the
  // wrong type such as "true" in quotes give false and no state, not an error.
  const Row rows[] = {
      {R"({"queued":true,"state":"waiting"})", {true, "waiting"}},
      {R"({"queued":false,"state":"delivered"})", {false, "delivered"}},
      {"", {false, std::nullopt}},
      {"accepted", {false, std::nullopt}},
      {R"({"queued":"true","state":1})", {false, std::nullopt}},
      {R"([true])", {false, std::nullopt}},
  };
  const auto client = api();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // The path is scripted again on each round without a reset, so the test relies on the newest
    // script replacing the one before.
    peer_->script("POST", kSend, 200, row.body);
    EXPECT_EQ(client->chat_send_queued("s", "t", std::nullopt, "c", 0), row.want);
  }
}

TEST_F(Chat, QueuedSendRetriesBusyGatewaysWithOneClientIdAndAGrowingAge) {
  peer_->script("POST", kSend, {{503, "busy"}, {200, R"({"queued":true,"state":"queued"})"}});
  EXPECT_EQ(api()->chat_send_queued("s", "t", std::nullopt, "c-9", 40), (ChatQueued{true, "queued"}));
  // One pause of 1000 ms moves the fake clock, and the second body's age is the caller's 40 plus
  // that 1000, so 1040. The client id stays the same across attempts.
  EXPECT_EQ(clock_.pauses(), Pauses{1000});
  const auto bodies = bodies_sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(*bodies[1].find("client_id")->if_string(), "c-9");
  EXPECT_EQ(*bodies[0].find("client_id")->if_string(), "c-9");
  EXPECT_EQ(age_in(bodies[0]), 40);
  EXPECT_EQ(age_in(bodies[1]), 1040);
}

TEST_F(Chat, QueuedSendStopsAfterTheDeadline) {
  peer_->script("POST", kSend, 502, "bad gateway");
  const KestrinError e = kestrin_error_of([&] { api()->chat_send_queued("s", "t", std::nullopt, "c", 0); });
  EXPECT_EQ(status_of(e), 502) << e.display();
  // The time is checked after a failed attempt and before the pause. At 4000 ms the default
  // deadline still allows another pause, at 5000 it does not: five pauses and six requests.
  EXPECT_EQ(clock_.pauses(), (Pauses{1000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(peer_->requests().size(), 6u);

  peer_->reset();
  peer_->script("POST", kSend, {{502, ""}, {200, "{}"}});
  FakeClock clock;
  // Adding the elapsed 1000 ms to the largest age would overflow, so the sum has to stay at the
  // maximum in the second body.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  api(clock.pacing())->chat_send_queued("s", "t", std::nullopt, "c", kMax);
  const auto bodies = bodies_sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(age_in(bodies[0]), kMax);
  EXPECT_EQ(age_in(bodies[1]), kMax);
}

TEST_F(Chat, QueuedSendFailuresThatAreNotRetried) {
  // Of the gateway answers, 502 and 503 are retried in the tests above. These three statuses end
  // the call after one request, with no pause.
  for (int status : {500, 404, 429}) {
    SCOPED_TRACE(status);
    peer_->reset();
    FakeClock clock;
    peer_->script("POST", kSend, status, "{}");
    const KestrinError e = kestrin_error_of([&] { api(clock.pacing())->chat_send_queued("s", "t", 1, "c", 0); });
    EXPECT_EQ(status_of(e), status);
    EXPECT_EQ(peer_->requests().size(), 1u);
    EXPECT_TRUE(clock.pauses().empty());
  }
  // With nothing listening on the port there is no HTTP status at all. This gives a Network error,
  // which is not retried either.
  const auto closed =
      KestrinApi::with_pacing("http://127.0.0.1:" + std::to_string(kestrin_test::closed_port()),
                              std::make_shared<FakeTokens>(), clock_.pacing());
  const KestrinError e = kestrin_error_of([&] { closed->chat_send_queued("s", "t", std::nullopt, "c", 0); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(e.value)) << e.display();
  EXPECT_TRUE(clock_.pauses().empty());
}

// A zero pause never moves a clock that only pauses advance, so this clock also moves 300 ms per reading.
TEST_F(Chat, QueuedSendWithANegativeDelayRetriesWithoutPausingUntilTheDeadline) {
  // Held by shared_ptr because the pacing's function is copied, and the copies must advance the
  // same time.
  auto now = std::make_shared<std::int64_t>(0);
  std::vector<std::int64_t> pauses;
  const kestrin::Pacing moving{
      [&pauses](std::chrono::milliseconds d) { pauses.push_back(d.count()); },
      [now] { return std::chrono::milliseconds(*now += 300); },
  };
  peer_->script("POST", kSend, 502, "");
  const KestrinError e =
      kestrin_error_of([&] { api(moving)->chat_send_queued("s", "t", std::nullopt, "c", 0, 1000, -50); });
  EXPECT_EQ(status_of(e), 502);
  const std::size_t attempts = peer_->requests().size();
  // The start reads 300. With one reading per attempt the elapsed times are 300, 600, 900 and
  // 1200, so the fourth attempt passes the 1000 ms deadline. With two readings they are 600 and
  // 1200, which leaves two attempts.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 4u);
  // The delay of -50 is raised to 0 before it reaches the pause function, which is still called
  // between attempts.
  EXPECT_EQ(pauses, Pauses(attempts - 1, 0));

  peer_->reset();
  peer_->script("POST", kSend, 502, "");
  FakeClock still;  // deadline 0, and the first exchange took no time on this clock: one pause, then the end
  EXPECT_EQ(status_of(kestrin_error_of([&] { api(still.pacing())->chat_send_queued("s", "t", {}, "c", 0, 0); })), 502);
  EXPECT_EQ(peer_->requests().size(), 2u);
  EXPECT_EQ(still.pauses(), Pauses{1000});
}

TEST_F(Chat, OutboxStatesComeInKeyOrder) {
  peer_->script("GET", "/api/session-chat-outbox",
                200, R"({"states":{"b":{"state":"sent"},"a":{"state":"queued","x":1},"c":3,"d":{"state":null}}})");
  // The answer follows the key order and not the order of the ids asked for. Entry c is no object
  // and d has a null state, so both are left out; the extra member x is ignored.
  EXPECT_EQ(api()->chat_outbox_states({"b", "a"}), (std::vector<OutboxState>{{"a", "queued"}, {"b", "sent"}}));
  // A 200 with an unexpected shape means no known states and gives an empty list. Only the failing
  // status further down raises an error.
  for (const char* body : {"", "nope", R"({"states":[]})", R"({"other":{}})", "null"}) {
    SCOPED_TRACE(body);
    peer_->script("GET", "/api/session-chat-outbox", 200, body);
    EXPECT_TRUE(api()->chat_outbox_states({"a"}).empty());
  }
  peer_->script("GET", "/api/session-chat-outbox", 500, "");
  EXPECT_EQ(status_of(kestrin_error_of([&] { api()->chat_outbox_states({"a"}); })), 500);
}

TEST_F(Chat, BackfillRetriesRefusalsWithinItsBudget) {
  peer_->script("POST", kBackfill, 404, "");
  api()->chat_backfill("s", "t", 5000);
  // The budget is checked before each request: at 0, 2000 and 4000 ms there is time left of the
  // 5000, at 6000 there is not. The pause after the last refusal therefore still happens, and the
  // call ends without an error.
  EXPECT_EQ(peer_->requests().size(), 3u);
  EXPECT_EQ(clock_.pauses(), (Pauses{2000, 2000, 2000}));

  peer_->reset();
  FakeClock clock;
  // Unlike the queued send, the backfill does retry a 500. The success ends it at once, with no
  // pause after it.
  peer_->script("POST", kBackfill, {{500, ""}, {200, ""}});
  api(clock.pacing())->chat_backfill("s", "t", 60000);
  EXPECT_EQ(peer_->requests().size(), 2u);
  EXPECT_EQ(clock.pauses(), Pauses{2000});

  // A failed connection ends the backfill without a retry, although 60000 ms were allowed, and no
  // exception comes out of the call.
  FakeClock unreachable;
  KestrinApi::with_pacing("http://127.0.0.1:" + std::to_string(kestrin_test::closed_port()),
                          std::make_shared<FakeTokens>(), unreachable.pacing())
      ->chat_backfill("s", "t", 60000);
  EXPECT_TRUE(unreachable.pauses().empty());
}

TEST_F(Chat, ReactionsReadTheirList) {
  peer_->script("GET", "/api/session-chat-reactions", 200,
                R"({"reactions":[{"message_id":"m1","emoji":"+1","created_at":5}],"more":true})");
  EXPECT_EQ(api()->chat_reactions("s", std::nullopt), (std::vector<kestrin::ChatReaction>{{"m1", "+1", 5}}));
  // Reactions are read strictly: one entry without message_id fails the whole call with a Json
  // error, where the unknown member more was ignored above.
  peer_->script("GET", "/api/session-chat-reactions", 200, R"({"reactions":[{"emoji":"+1"}]})");
  const KestrinError e = kestrin_error_of([&] { api()->chat_reactions("s", std::nullopt); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
  peer_->script("POST", "/api/session-chat-react", 403, "no");
  EXPECT_EQ(status_of(kestrin_error_of([&] { api()->chat_react("s", "m", "+1", "x", std::nullopt, false); })), 403);
}

}  // namespace
