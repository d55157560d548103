// Answering a gate: the body an answer becomes, the pause rule, and delivery with retries against the scripted
// server, paced by a fake clock so that nothing sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "src/owner/gates.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::GateAnswer;
using kestrin::GateAnswerResult;
using kestrin::KestrinError;
using kestrin::PhotoDecision;
using kestrin_test::ScriptedAnswer;
using Pauses = std::vector<std::int64_t>;
using DelayRule = std::function<std::int64_t(std::uint32_t)>;

constexpr const char* kAnswer = "/api/gates/answer";

TEST(GateAnswerBody, IsSortedAndLeavesBlanksOut) {
  const auto answer = [](std::string id) {
    GateAnswer a;
    a.id = std::move(id);
    return a;
  };
  GateAnswer example = answer("g1");
  example.label = "Approve";
  example.other = "  ";
  example.option_id = "opt-2";
  GateAnswer spaced = answer("g2");
  spaced.other = "  a  ";
  spaced.option_id = " \t";
  spaced.content_hash = "\u3000\u00a0";  // Unicode white space only
  GateAnswer kept = answer("g3");
  kept.option_id = " o ";
  kept.content_hash = "h";
  kept.dismiss = true;
  GateAnswer photos = answer("g4");
  photos.photos = {PhotoDecision{"p1", "approve"}, PhotoDecision{"p2", "decline"}};
  struct Row {
    GateAnswer answer;
    const char* want;
  };
  const Row rows[] = {
      {example, R"({"dismiss":false,"id":"g1","label":"Approve","option_id":"opt-2","other":null})"},
      {spaced, R"({"dismiss":false,"id":"g2","label":null,"other":"  a  "})"},
      {kept, R"({"content_hash":"h","dismiss":true,"id":"g3","label":null,"option_id":" o ","other":null})"},
      {photos, R"({"dismiss":false,"id":"g4","label":null,"other":null,)"
               R"("photos":[{"decision":"approve","id":"p1"},{"decision":"decline","id":"p2"}]})"},
      {answer("a\"b"), R"({"dismiss":false,"id":"a\"b","label":null,"other":null})"},
      {answer(""), R"({"dismiss":false,"id":"","label":null,"other":null})"},
  };
  for (const Row& row : rows) EXPECT_EQ(json::dump(row.answer.body()), row.want);
}

TEST(GateAnswerRetryDelay, GrowsByTwoSecondsUpToEight) {
  const std::pair<std::uint32_t, std::int64_t> rows[] = {
      {0, 0}, {1, 2000}, {2, 4000}, {3, 6000}, {4, 8000}, {std::numeric_limits<std::uint32_t>::max(), 8000},
  };
  for (const auto& [attempt, want] : rows) EXPECT_EQ(kestrin::gates::answer_retry_delay_ms(attempt), want) << attempt;
}

std::string outcome_of(const std::function<GateAnswerResult()>& call) {
  try {
    const GateAnswerResult r = call();
    return std::string("ok=") + (r.ok ? "1" : "0") + " status=" + r.status + " note=" + r.note.value_or("-");
  } catch (const KestrinError& e) {
    if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) return "Api " + std::to_string(api->status);
    if (std::holds_alternative<KestrinError::Json>(e.value)) return "Json";
    if (std::holds_alternative<KestrinError::Network>(e.value)) return "Network";
    return "other: " + e.display();
  }
}

class GateDelivery : public kestrin_test::ApiPeerSuite {};

// Every scripted answer closes its connection, so that an unanswered one comes on a fresh connection and the
// HTTP client has no reason to send the request again by itself.
ScriptedAnswer reply(int status, std::string body = "{}") {
  return ScriptedAnswer(status, std::move(body), {{"connection", "close"}});
}

TEST_F(GateDelivery, RetriesRecognisesEarlierDeliveryAndStopsAtTheDeadline) {
  const DelayRule standard = kestrin::gates::answer_retry_delay_ms;
  const DelayRule negative_first = [](std::uint32_t attempt) -> std::int64_t { return attempt == 1 ? -1 : 2000; };
  const Pauses ten_of_8000(10, 8000);
  Pauses every_503{2000, 4000, 6000};
  every_503.insert(every_503.end(), ten_of_8000.begin(), ten_of_8000.end());
  const ScriptedAnswer done = reply(200, R"({"ok":true,"status":"COMPLETED","note":"n"})");
  const ScriptedAnswer already = reply(409, R"({"error":"already answered"})");
  struct Row {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::int64_t deadline_ms;
    DelayRule rule;
    std::string want;
    Pauses pauses;
  };
  const Row rows[] = {
      {"answered", {done}, 90000, standard, "ok=1 status=COMPLETED note=n", {}},
      {"every attempt 503", {reply(503)}, 90000, standard, "Api 503", every_503},
      {"deadline 2000", {reply(503)}, 2000, standard, "Api 503", {2000, 4000}},
      {"deadline 0", {reply(503)}, 0, standard, "Api 503", {2000}},
      {"deadline 0, negative pause", {reply(503)}, 0, negative_first, "Api 503", {0, 2000}},
      {"first 404", {reply(404)}, 90000, standard, "Api 404", {}},
      {"first 409 already answered", {already}, 90000, standard, "Api 409", {}},
      {"503 then 409 already answered", {reply(503), already}, 90000, standard, "ok=1 status=recorded note=-", {2000}},
      {"503 then 409 other words", {reply(503), reply(409, "conflict")}, 90000, standard, "Api 409", {2000}},
      {"400 at once", {reply(400), done}, 90000, standard, "Api 400", {}},
      {"2xx empty object", {reply(200, "{}")}, 90000, standard, "ok=0 status= note=-", {}},
      {"2xx empty body", {reply(200, ""), done}, 90000, standard, "Json", {}},
      {"2xx text after the value", {reply(200, "{} x"), done}, 90000, standard, "Json", {}},
      // A 404 on a retry reads as delivered only when an earlier attempt may have reached the server.
      {"429 then 404", {reply(429), reply(404)}, 90000, standard, "Api 404", {2000}},
      {"408, 429 then 404", {reply(408), reply(429), reply(404)}, 90000, standard, "Api 404", {2000, 4000}},
      {"503 then 404", {reply(503), reply(404)}, 90000, standard, "ok=1 status=recorded note=-", {2000}},
      {"429, unanswered, then 404", {reply(429), ScriptedAnswer::dropped(), reply(404)}, 90000, standard,
       "ok=1 status=recorded note=-", {2000, 4000}},
      {"429, 500 then 404", {reply(429), reply(500), reply(404)}, 90000, standard, "ok=1 status=recorded note=-",
       {2000, 4000}},
      {"429 then 409 already answered", {reply(429), already}, 90000, standard, "ok=1 status=recorded note=-",
       {2000}},
  };
  GateAnswer answer;
  answer.id = "g1";
  answer.label = "Approve";
  const std::string body = json::dump(answer.body());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    peer_->script("POST", kAnswer, row.answers);
    kestrin_test::FakeClock clock;
    const auto api = kestrin::KestrinApi::with_pacing(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(),
                                                      clock.pacing());
    EXPECT_EQ(outcome_of([&] { return api->answer_gate_with(answer, row.deadline_ms, row.rule); }), row.want);
    EXPECT_EQ(clock.pauses(), row.pauses);
    const auto sent = peer_->requests();
    EXPECT_EQ(sent.size(), row.pauses.size() + 1);  // one attempt more than pauses
    for (const auto& request : sent) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, kAnswer);
      EXPECT_EQ(request.body, body);
    }
  }
}

}  // namespace
