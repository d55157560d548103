// instance_from_server against the scripted server on 127.0.0.1: redirects followed and checked hop by hop, the
// body's size and UTF-8 limits, and a server that never answers.
#include <gtest/gtest.h>

#include <chrono>

#include "src/api/instance.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

using kestrin::InstanceManifest;
using kestrin::KestrinError;
using kestrin_test::kestrin_error_of;
using kestrin_test::ScriptedAnswer;

constexpr const char* kManifest = "/.well-known/vesk-kestrin.json";
// A std::string copy of the library's constant, so that it compares directly with the detail text
// network_failure returns.
const std::string kRefused(kestrin::instance::kRedirectRefused);

// A 302 with an empty body, so the only thing the client can act on is the Location header.
ScriptedAnswer redirect(std::string location) { return {302, "", {{"Location", std::move(location)}}}; }

// The Network detail of a failed fetch; another kind of error is shown as it displays.
std::string network_failure(const KestrinError& e) {
  if (const auto* n = std::get_if<KestrinError::Network>(&e.value)) return n->detail;
  return "not Network: " + e.display();
}

class InstanceLive : public kestrin_test::ApiPeerSuite {
 protected:
  // Fetches from the peer's own base address and hands back the error, so a script must be in
  // place before it is called.
  KestrinError failure() { return kestrin_error_of([&] { kestrin::instance_from_server(peer_->base()); }); }
};

TEST_F(InstanceLive, FollowsThreeRelativeRedirectsAndRefusesAFourth) {
  // A relative target resolves against the directory of the current URL: hop1 lands under
  // /.well-known/, /hop2 at the root, and ./hop3 beside /hop2.
  peer_->script("GET", kManifest, {redirect("hop1")});
  peer_->script("GET", "/.well-known/hop1", {redirect("/hop2")});
  peer_->script("GET", "/hop2", {redirect("./hop3")});
  peer_->script("GET", "/hop3", 200, R"({"api":"https://three.example"})");
  // The path of the given address is dropped, so the first request goes to the well-known path at
  // the root.
  EXPECT_EQ(kestrin::instance_from_server(peer_->base() + "/ignored/path").api, "https://three.example");
  std::vector<std::string> targets;
  for (const auto& r : peer_->requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{kManifest, "/.well-known/hop1", "/hop2", "/hop3"}));

  // The first two hops are still scripted, so this lengthens the same chain to four redirects.
  peer_->script("GET", "/hop3", {redirect("/hop4")});
  peer_->script("GET", "/hop4", 200, R"({"api":"https://four.example"})");
  const KestrinError e = failure();
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(e.value)) << e.display();
  // Too many redirects is its own failure, with a text other than the one for a target that is not
  // allowed.
  EXPECT_NE(network_failure(e), kRefused);
}

TEST_F(InstanceLive, RefusedHopsAreNeverRequested) {
  const std::string port = std::to_string(peer_->port());
  // In order: a query, two other hosts, a user name, a fragment and another scheme. Each is
  // refused from the Location text alone.
  for (const std::string& location :
       {std::string(kManifest) + "?x=1", "http://127.0.0.2:" + port + kManifest, "http://192.0.2.1" + std::string(kManifest),
        "http://user@127.0.0.1:" + port + "/m", std::string("/m#top"), std::string("ftp://127.0.0.1/m")}) {
    SCOPED_TRACE(location);
    peer_->reset();
    peer_->script("GET", kManifest, {redirect(location)});
    EXPECT_EQ(network_failure(failure()), kRefused);
    // The one request is the manifest itself; the redirect's target was not asked for.
    EXPECT_EQ(peer_->requests().size(), 1u);
  }
}

TEST_F(InstanceLive, BodyLimits) {
  const std::string manifest = R"({"api":"https://big.example"})";
  // Trailing spaces are valid in JSON, so only the size decides: 65,536 bytes pass and the 65,537
  // below fail.
  peer_->script("GET", kManifest, 200, manifest + std::string(65'536 - manifest.size(), ' '));
  EXPECT_EQ(kestrin::instance_from_server(peer_->base()).api, "https://big.example");

  // The other two bodies are small but not UTF-8. 0xff never occurs in it, and the three bytes ed
  // a0 80 would encode a surrogate, which UTF-8 forbids.
  for (const std::string& body :
       {manifest + std::string(65'537 - manifest.size(), ' '), std::string("{\"api\":\"https://h.example\",\"name\":\"\xff\"}"),
        std::string("{\"api\":\"https://h.example\",\"name\":\"\xed\xa0\x80\"}")}) {
    peer_->script("GET", kManifest, 200, body);
    const KestrinError e = failure();
    EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(e.value)) << body.size() << ": " << e.display();
  }
}

TEST_F(InstanceLive, ASilentServerFailsWithinTenSeconds) {
  // The answer is a valid manifest held back for 9,000 ms, so a client that waited for it would
  // succeed and no error would come.
  peer_->script("GET", kManifest, {ScriptedAnswer{200, R"({"api":"https://late.example"})", {}, 9'000}});
  const auto start = std::chrono::steady_clock::now();
  const KestrinError e = failure();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(std::holds_alternative<KestrinError::Other>(e.value)) << e.display();
  EXPECT_LT(took, std::chrono::seconds(10));
  // The lower bound rules out an immediate failure, such as a refused connection, which would also
  // stay under ten seconds.
  EXPECT_GE(took, std::chrono::milliseconds(5'500));
}

}  // namespace
