// The retry rules of spawn and launch, paced by a fake clock: which failures are retried, the pauses, the deadline.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/ws_peer.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin_test::ApiPeer;
using kestrin_test::FakeClock;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;
using kestrin_test::ScriptedAnswer;
using Pauses = std::vector<std::int64_t>;

const ScriptedAnswer kSpawned{200, R"({"ok":true,"session":"claude7"})"};
// Answers with a given status and an error body. In a script list the answers are used in turn,
// and the last one repeats for further requests.
ScriptedAnswer status(int code) { return {code, R"({"error":"x"})"}; }

// Clients are built with a fake clock's pacing, so pauses are recorded instead of slept and can be
// compared exactly.
class Retries : public kestrin_test::ApiPeerSuite {
 protected:

  vesk::kit::ffi::Ref<KestrinApi> api(std::string base = {}) {
    return KestrinApi::with_pacing(base.empty() ? peer_->base() : base, std::make_shared<FakeTokens>(), clock_.pacing());
  }
  // Tells the two steps of a launch apart: the spawn is a POST and the injected prompt a PATCH,
  // both to the same path.
  std::size_t sent(std::string_view method) {
    std::size_t n = 0;
    for (const auto& r : peer_->requests()) n += r.method == method ? 1 : 0;
    return n;
  }

  FakeClock clock_;
};

// Gives nullopt for a failure without a status, so a network failure cannot match an expected
// code.
std::optional<int> status_of(const KestrinError& e) {
  if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) return api->status;
  return std::nullopt;
}

TEST_F(Retries, SpawnRetriesTransientFailuresWithOneRid) {
  peer_->script("POST", "/api/sessions", {status(503), status(503), kSpawned});
  EXPECT_EQ(api()->spawn_default(std::nullopt).session, "claude7");
  // The pause grows by 1500 with each failure: 1500 after the first, 3000 after the second.
  EXPECT_EQ(clock_.pauses(), (Pauses{1500, 3000}));
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // A set drops duplicates, so a size of one proves that the three attempts sent the same target,
  // request id included.
  std::set<std::string> targets;
  for (const auto& r : requests) targets.insert(r.target);
  ASSERT_EQ(targets.size(), 1u);
  // The id is the last query parameter, so everything after the four characters of "rid=" belongs
  // to it.
  const std::string rid = requests[0].target.substr(requests[0].target.find("rid=") + 4);
  ASSERT_EQ(rid.size(), 32u);
  EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos) << rid;
  // The id is a version 4 UUID without dashes: digit 12 holds the version, and digit 16 the
  // variant, one of 8, 9, a or b.
  EXPECT_EQ(rid[12], '4');
  EXPECT_NE(std::string("89ab").find(rid[16]), std::string::npos) << rid;
}

TEST_F(Retries, SpawnStatusRules) {
  struct Row {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::optional<int> failure;  // the status it fails with, none for success
    Pauses pauses;
  };
  // A 409 is final on the first attempt but retried once an earlier attempt has failed with 503.
  // Most rows that fail at once still have a success scripted next, so a wrong retry would show as
  // a success.
  const Row rows[] = {
      {"409 first fails at once", {status(409), kSpawned}, 409, {}},
      {"409 after 503 is retried", {status(503), status(409), kSpawned}, std::nullopt, {1500, 3000}},
      {"400 fails at once", {status(400), kSpawned}, 400, {}},
      {"404 fails at once", {status(404), kSpawned}, 404, {}},
      {"408 and 429 are retried", {status(408), status(429), kSpawned}, std::nullopt, {1500, 3000}},
      {"a refusal after retries comes back as it came", {status(500), status(401)}, 401, {1500}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    FakeClock clock;
    peer_->script("POST", "/api/sessions", row.answers);
    const auto client = KestrinApi::with_pacing(peer_->base(), std::make_shared<FakeTokens>(), clock.pacing());
    // When the call does not throw, the helper gives an error that displays as "no error", which
    // the success rows check for.
    const KestrinError e = kestrin_error_of([&] { client->spawn_default("m"); });
    if (row.failure) {
      EXPECT_EQ(status_of(e), row.failure) << e.display();
    } else {
      EXPECT_EQ(e.display(), "no error");
    }
    EXPECT_EQ(clock.pauses(), row.pauses);
  }
}

TEST_F(Retries, UnreachableSpawnStopsAfterTheDeadline) {
  const auto closed = api("http://127.0.0.1:" + std::to_string(kestrin_test::closed_port()));
  const KestrinError e = kestrin_error_of([&] { closed->spawn_default(std::nullopt); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(e.value)) << e.display();
  // The step would reach 6000 on the fourth pause but is capped at 5000. The eleven pauses add up
  // to 49000, after which the twelfth attempt's failure is returned.
  EXPECT_EQ(clock_.pauses(), (Pauses{1500, 3000, 4500, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000}));
}

TEST_F(Retries, SpawnAnswerThatDoesNotReadIsNotRetried) {
  peer_->script("POST", "/api/sessions", 200, "not json");
  const KestrinError e = kestrin_error_of([&] { api()->spawn_default(std::nullopt); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
  // The session may already have been started when its answer cannot be read, so a second POST
  // must not follow.
  EXPECT_EQ(sent("POST"), 1u);
}

TEST_F(Retries, LaunchInjectsTheTrimmedPrompt) {
  peer_->script("POST", "/api/sessions", {kSpawned});
  peer_->script("PATCH", "/api/sessions", 200, "{}");
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks and the line break.
  EXPECT_EQ(api()->launch("  hi \u3000\n", "m"), "claude7");
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"session":"claude7","text":"hi"})");

  // A prompt of only blanks counts as no prompt: launch stops after the spawn and sends no PATCH.
  for (const std::optional<std::string>& blank : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    peer_->reset();
    peer_->script("POST", "/api/sessions", {kSpawned});
    EXPECT_EQ(api()->launch(blank, std::nullopt), "claude7");
    EXPECT_EQ(sent("PATCH"), 0u);
  }
}

TEST_F(Retries, LaunchInjectRules) {
  struct Row {
    const char* name;
    std::vector<ScriptedAnswer> injects;
    std::optional<int> failure;
    Pauses pauses;
    std::size_t attempts;
  };
  // These rules differ from the spawn's. A 404 is retried here and a 500 is not, and the pause
  // stays at 1500 instead of growing. There are at most five attempts, so four pauses.
  const Row rows[] = {
      {"404 and 502 are retried", {status(404), status(502), {200, "{}"}}, std::nullopt, {1500, 1500}, 3},
      {"the fifth failure is returned", {status(503)}, 503, {1500, 1500, 1500, 1500}, 5},
      {"400 is returned at once", {status(400)}, 400, {}, 1},
      {"500 is returned at once", {status(500)}, 500, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    FakeClock clock;
    // The spawn succeeds at once, so every recorded pause belongs to the injection.
    peer_->script("POST", "/api/sessions", {kSpawned});
    peer_->script("PATCH", "/api/sessions", row.injects);
    const auto client = KestrinApi::with_pacing(peer_->base(), std::make_shared<FakeTokens>(), clock.pacing());
    const KestrinError e = kestrin_error_of([&] { client->launch("hi", std::nullopt); });
    if (row.failure) {
      EXPECT_EQ(status_of(e), row.failure) << e.display();
    } else {
      EXPECT_EQ(e.display(), "no error");
    }
    EXPECT_EQ(clock.pauses(), row.pauses);
    EXPECT_EQ(sent("PATCH"), row.attempts);
  }
}

}  // namespace
