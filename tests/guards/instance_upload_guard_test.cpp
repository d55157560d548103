// The UI-thread guard on discovery, and the two exchanges that leave the request path: the presigned PUT and the
// transcription go out on the UI thread and in read-only mode alike.
#include <gtest/gtest.h>

#include "src/api/instance.h"
#include "tests/guards/guard_fakes.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin_test::ApiPeer;
using kestrin_test::FakeGuard;
using kestrin_test::FakeProbe;
using kestrin_test::kestrin_error_of;

// Returns the detail of an Other error. Any other kind gives a text beginning `not Other:`, so a
// failed comparison shows which error really came.
std::string other_detail(const KestrinError& e) {
  if (const auto* other = std::get_if<KestrinError::Other>(&e.value)) return other->detail;
  return "not Other: " + e.display();
}

TEST(DiscoveryGuard, RefusedOnTheUiThreadBeforeAnyFetch) {
  ApiPeer peer;
  // The peer has an answer ready, so the failures below come from the guard and not from a server
  // with nothing to serve.
  peer.script("GET", "/.well-known/vesk-kestrin.json", 200, R"({"api":"https://h.example"})");
  auto probe = std::make_shared<FakeProbe>();
  kestrin_test::install_probe(probe);
  EXPECT_EQ(other_detail(kestrin_error_of([] { kestrin::instance_discover("me@h.example"); })),
            "blocking core call on the UI thread: instance_discover");
  EXPECT_EQ(other_detail(kestrin_error_of([&] { kestrin::instance_from_server(peer.base()); })),
            "blocking core call on the UI thread: instance_from_server");
  EXPECT_EQ(probe->log.seen(), (std::vector<std::string>{"instance_discover", "instance_from_server"}));
  EXPECT_TRUE(peer.requests().empty());
  // A refused discovery leaves the current instance at its default.
  EXPECT_EQ(kestrin::current_instance(), kestrin::instance_default());
}

TEST(UnguardedExchanges, PutAndTranscribeGoOutOnTheUiThreadInReadOnlyMode) {
  ApiPeer peer;
  peer.script("PUT", "/r2/obj", 200, "");
  peer.script("POST", "/api/transcribe", 200, R"({"text":"hi"})");
  // Both fakes would refuse if consulted: the probe answers true and the guard is on with an empty
  // list. The zero counts below show that neither exchange asks them.
  auto probe = std::make_shared<FakeProbe>();
  auto guard = std::make_shared<FakeGuard>();
  kestrin_test::install_probe(probe);
  kestrin_test::install_guard(guard, {});
  const auto api = KestrinApi::create(peer.base(), std::make_shared<kestrin_test::FakeTokens>());
  api->put_to_r2(peer.base() + "/r2/obj", {1, 2});
  // This is a POST to an unlisted path, which the request path would have refused.
  EXPECT_EQ(api->transcribe({3}, "audio/mp4", 1000), "hi");
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(probe->asked, 0);
  EXPECT_EQ(guard->asked, 0);

  // The calls beside them that do use the request path are refused.
  EXPECT_EQ(other_detail(kestrin_error_of([&] { api->presign_dictation("launch", "r"); })),
            "blocking core call on the UI thread: GET /api/voice-presign");
  // Still the two earlier requests: the presign call was turned away by the probe before anything
  // was sent.
  EXPECT_EQ(peer.requests().size(), 2u);
}

}  // namespace
