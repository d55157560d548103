// The answer of POST /api/gates/session, read by the gate records' strict rules.
#include <gtest/gtest.h>

#include "src/owner/gates.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"

namespace {

using kestrin::GateSessionResult;
using kestrin::KestrinError;

// Folds the whole record into one line so that a row can state all three members at once. Errors
// are reduced to their kind, since the wording is not what this test is about.
std::string outcome(std::string_view text) {
  try {
    const auto r = kestrin::from_json<GateSessionResult>(text);
    return std::string(r.ok ? "ok " : "not-ok ") + r.session + (r.already_open ? " open" : " new");
  } catch (const KestrinError& e) {
    return std::holds_alternative<KestrinError::Json>(e.value) ? "json error" : "other error";
  }
}

TEST(GateSessionResult, ReadsByTheGateRules) {
  // The first row has two spaces because the empty session sits between them. Unknown members are
  // skipped with their nested nulls, while a null session is refused.
  const std::pair<const char*, const char*> rows[] = {
      {"{}", "not-ok  new"},
      {R"({"ok":true,"session":"gate-g1","already_open":true})", "ok gate-g1 open"},
      {R"({"ok":true,"session":"s","extra":{"a":[1,{"b":null}]}})", "ok s new"},
      {R"({"session":null})", "json error"},
      {R"({"ok":1})", "json error"},
      {R"({"ok":true,"ok":true})", "json error"},
      {R"({"already_open":"yes"})", "json error"},
      {"null", "json error"},
      {"{} x", "json error"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(outcome(text), want) << text;
}

TEST(GateSessionResult, OpenGateSessionReturnsTheAnswerOrTheFailure) {
  kestrin_test::ApiPeer peer;
  const auto api = kestrin::KestrinApi::create(peer.base(), std::make_shared<kestrin_test::FakeTokens>());
  // The answers are used up in order: the first call gets the 200, the second the 503.
  peer.script("POST", "/api/gates/session", {{200, R"({"ok":true,"session":"gate-g1"})"}, {503, "busy"}});
  // The empty id goes out as it is, as the body check below confirms; the client does not reject
  // it beforehand. already_open was absent and reads as false.
  EXPECT_EQ(api->open_gate_session(""), (GateSessionResult{true, "gate-g1", false}));
  const KestrinError e = kestrin_test::kestrin_error_of([&] { api->open_gate_session("g1"); });
  ASSERT_TRUE(std::holds_alternative<KestrinError::Api>(e.value)) << e.display();
  EXPECT_EQ(std::get<KestrinError::Api>(e.value).status, 503);
  const auto sent = peer.requests();
  // Two calls and two requests mean that the 503 was passed on at once.
  ASSERT_EQ(sent.size(), 2u);  // no retry
  EXPECT_EQ(sent[0].body, R"({"id":""})");
}

}  // namespace
