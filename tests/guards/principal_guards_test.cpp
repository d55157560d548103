// The principal client and the owner's registry calls under the guards: writes refused with nothing sent, reads
// passing, and the UI-thread refusal naming the route.
#include <gtest/gtest.h>

#include "src/principal/principals.h"
#include "src/principal/principals_ffi.h"
#include "tests/guards/guard_fakes.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"

namespace {

using kestrin::KestrinError;
using kestrin::PrincipalClient;
using kestrin_test::ApiPeer;
using kestrin_test::FakeGuard;
using kestrin_test::FakeProbe;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;

// Errors are compared whole, status and body, so a refused write must look to the caller like a
// 403 answer from the API.
const KestrinError kReadOnly{KestrinError::Api{403, R"({"error":"e2e read-only"})"}};

TEST(PrincipalGuards, ReadOnlyRefusesWritesAndLetsReadsThrough) {
  ApiPeer peer;
  // The keys are scripted as b, a and expected back as a, b, while the broker's body below is not
  // JSON and must come back unchanged.
  peer.script("GET", "/api/principal/me", 200, R"({"b":1,"a":2})");
  peer.script("GET", "/api/principals", 200, R"({"principals":[]})");
  peer.script("GET", "/api/principals/display", 200, R"({"display":{}})");
  peer.script("GET", "/api/principals/broker", 200, "raw");
  // A probe that answers false keeps the UI-thread guard out of the way, so read-only mode alone
  // decides what is refused.
  kestrin_test::install_probe(std::make_shared<FakeProbe>([] { return false; }));
  auto guard = std::make_shared<FakeGuard>();
  kestrin_test::install_guard(guard, {});
  auto tokens = std::make_shared<FakeTokens>();
  auto client = PrincipalClient::create(peer.base(), tokens);
  auto owner = kestrin::KestrinApi::create(peer.base(), tokens);

  EXPECT_EQ(client->me(), R"({"a":2,"b":1})");
  EXPECT_EQ(owner->principals_text(), R"({"principals":[]})");
  EXPECT_EQ(owner->principals_broker(), "raw");
  const std::size_t reads = peer.requests().size();
  // Three calls make four requests: me and the broker text take one each, principals_text takes
  // two, the list and the display map.
  EXPECT_EQ(reads, 4u);

  EXPECT_EQ(kestrin_error_of([&] { client->set_ai_consent(true); }), kReadOnly);
  EXPECT_EQ(kestrin_error_of([&] { client->delete_account(); }), kReadOnly);
  EXPECT_EQ(kestrin_error_of([&] { client->remove_device("d1"); }), kReadOnly);
  EXPECT_EQ(kestrin_error_of([&] { owner->principal_env_destroy_text("e1", true); }), kReadOnly);
  EXPECT_EQ(kestrin_error_of([&] { owner->principals_draft("{}"); }), kReadOnly);
  EXPECT_EQ(kestrin_error_of([&] { owner->principals_broker_dismiss("r1"); }), kReadOnly);
  // Each refused write is reported once as method and path, in call order; the consent flag is not
  // part of the text.
  EXPECT_EQ(guard->log.seen(), (std::vector<std::string>{
                                   "POST /api/principal/ai-consent", "POST /api/principal/account/delete",
                                   "DELETE /api/principal/devices/d1", "DELETE /api/principal-envs/e1",
                                   "POST /api/principals/draft", "POST /api/principals/broker/requests/r1/dismiss"}));
  EXPECT_EQ(peer.requests().size(), reads);
}

// A FakeProbe made without an answer says true, so the test's own thread counts as the UI thread.
TEST(PrincipalGuards, TheUiThreadRefusalNamesTheRoute) {
  ApiPeer peer;
  auto probe = std::make_shared<FakeProbe>();
  kestrin_test::install_probe(probe);
  auto tokens = std::make_shared<FakeTokens>();
  auto client = PrincipalClient::create(peer.base(), tokens);
  EXPECT_EQ(kestrin_error_of([&] { client->set_ai_consent(false); }),
            (KestrinError{KestrinError::Other{"blocking core call on the UI thread: POST /api/principal/ai-consent"}}));
  // Unlike read-only mode, this guard refuses a read as well.
  EXPECT_EQ(kestrin_error_of([&] { kestrin::KestrinApi::create(peer.base(), tokens)->principals_proposals(); }),
            (KestrinError{KestrinError::Other{"blocking core call on the UI thread: GET /api/principals/proposals"}}));
  EXPECT_TRUE(peer.requests().empty());
  // The refusal comes before a token is asked for, not just before the request is sent.
  EXPECT_EQ(tokens->asked, 0);
}

}  // namespace
