// The queue and office calls against the scripted server: the exact bodies sent, and the failures passed on.
#include <gtest/gtest.h>

#include "src/owner/office.h"
#include "src/owner/queues.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

using kestrin::KestrinError;

class OwnerCalls : public kestrin_test::ApiPeerSuite {
 protected:
  // Each use makes a new client for the same peer, so nothing held in one client carries over to
  // the next call.
  vesk::kit::ffi::Ref<kestrin::KestrinApi> api() const {
    return kestrin::KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  }
};

TEST_F(OwnerCalls, SetRoundMinutesSendsThePoolAndTheMinutesAsGiven) {
  // Two answers, one for each call below. The second holds a null "now" and a trailing space, and
  // the call must accept both.
  peer_->script("PATCH", "/api/queues",
                {{200, R"({"pools":[{"pool":"p","round_minutes":0}],"tasks":[]})"}, {200, R"({"now":null} )"}});
  const kestrin::QueuesOverview o = api()->set_round_minutes("p", 0);
  ASSERT_EQ(o.pools.size(), 1u);
  EXPECT_EQ(o.pools[0].round_minutes, 0);
  // Neither the negative number nor the quote in the pool name is refused by the client; both go
  // out for the server to judge.
  api()->set_round_minutes("h\u00e9\"", -30);
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].target, "/api/queues");
  EXPECT_EQ(sent[0].body, R"({"pool":"p","round_minutes":0})");
  EXPECT_EQ(sent[1].body, "{\"pool\":\"h\u00e9\\\"\",\"round_minutes\":-30}");
}

TEST_F(OwnerCalls, OfficeDoneSendsTheCodeAsGiven) {
  // One scripted answer serves both calls below.
  peer_->script("POST", "/api/office/asks/done", 200, R"({"ok":true,"closed":["a1"]})");
  EXPECT_EQ(api()->office_done(""), (kestrin::OfficeDoneResult{true, {"a1"}}));
  api()->office_done(" abcdefgh ");
  const auto sent = peer_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/office/asks/done");
  EXPECT_EQ(sent[0].body, R"({"code":""})");
  // The spaces around the code are still there, so a caller that wants them trimmed must do it
  // before the call.
  EXPECT_EQ(sent[1].body, R"({"code":" abcdefgh "})");
}

TEST_F(OwnerCalls, FailuresPassOnUnchanged) {
  // These answers are handed out in sequence, so the rows below depend on their order: for each
  // address the first row meets the 500 and the next ones the malformed bodies.
  peer_->script("PATCH", "/api/queues", {{500, "boom"}, {200, "{} x"}, {200, R"({"pools":null})"}});
  peer_->script("POST", "/api/office/asks/done", {{500, "boom"}, {200, R"({"ok":true} x)"}});
  struct Row {
    std::function<void()> call;
    std::string want;  // "api 500", or what the JSON message begins with
  };
  const auto client = api();
  // The columns count from 1 in the response body: in {"pools":null} the null starts at 10, after
  // one brace, seven characters of quoted name and a colon.
  const Row rows[] = {
      {[&] { client->set_round_minutes("p", 10); }, "api 500"},
      {[&] { client->set_round_minutes("p", 10); }, "trailing characters at line 1, column 4"},
      {[&] { client->set_round_minutes("p", 10); }, "invalid type: null, expected a sequence at line 1, column 10"},
      {[&] { client->office_done("c"); }, "api 500"},
      {[&] { client->office_done("c"); }, "trailing characters at line 1, column 13"},
  };
  for (const Row& row : rows) {
    const KestrinError e = kestrin_test::kestrin_error_of(row.call);
    if (const auto* api_error = std::get_if<KestrinError::Api>(&e.value)) {
      EXPECT_EQ("api " + std::to_string(api_error->status), row.want);
      // The server's own text must survive inside the detail, so that the cause is not lost behind
      // the status number.
      EXPECT_NE(api_error->detail.find("boom"), std::string::npos) << api_error->detail;
    } else if (const auto* json = std::get_if<KestrinError::Json>(&e.value)) {
      // The full message is compared here, position included.
      EXPECT_EQ(json->detail, row.want);
    } else {
      ADD_FAILURE() << e.display();
    }
  }
  // Five rows, five requests. A retry after a 500 would add to the count and also use up the
  // answer meant for the next row.
  EXPECT_EQ(peer_->requests().size(), 5u);  // nothing retried
}

}  // namespace
