// Network restore against the scripted API peer as the relay (nostr-tools verifying every signed event it gets):
// each call's body and answers, the refusal words, and one whole restore in its order.
#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "src/rescue/net_restore.h"
#include "src/rescue/relay_client.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
namespace net = kestrin::net_restore;
using kestrin_test::failure_text;
using kestrin_test::ScriptedAnswer;

// A distinctive value, because the tests search request bodies and error texts for it. The
// broken-answer case searches for its first part alone, so a message that quoted just a piece of
// it would be caught too.
constexpr const char* kPassword = "hunter2-XYZ";

// Ties one generated key, the scripted peer and the relay client together. A test scripts the
// peer's answers, calls the client, then reads back what the peer received.
class NetRestoreRelayTest : public kestrin_test::ApiPeerSuite {
 protected:
  // Hands the client the same key that signed_checked signs with, so logins and events come from
  // one pubkey within a test.
  class Signers final : public kestrin::SignerSource {
   public:
    std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
    vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
  };

  // The base SetUp runs first because peer_ is used right after it. The session answer lets the
  // client log in before its first real call, and its expires_at lies far ahead so the token
  // doesn't run out during a test.
  void SetUp() override {
    ApiPeerSuite::SetUp();
    peer_->script("POST", "/api/auth/session", 200,
                  R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  }
  vesk::kit::ffi::Ref<kestrin::RescueRelayClient> client() {
    return vesk::kit::ffi::make_ref<kestrin::RescueRelayClient>(kestrin::RescueRelay::create(signers_, peer_->base()));
  }
  // The result of net_check_signed isn't used, so a signed event that differs from what was asked
  // for can show itself only as an exception, which fails the test before anything is sent.
  std::string signed_checked(const std::string& unsigned_json) {
    const std::string signed_json = signers_->key->sign_event(unsigned_json);
    net::net_check_signed(signed_json, unsigned_json);
    return signed_json;
  }
  // Returns the requests for one path in the order the peer lists them. path() is compared before
  // the move, as a moved-from request can't be relied on.
  std::vector<kestrin_test::ReceivedRequest> sent(std::string_view path) {
    std::vector<kestrin_test::ReceivedRequest> out;
    for (auto& r : peer_->requests()) {
      if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }

  // Held by the fixture as well as by the client, because the tests need the key itself for the
  // pubkey and for signing events.
  std::shared_ptr<Signers> signers_ = std::make_shared<Signers>();
};

// The HTTP status must survive while the detail is replaced: a JSON body with an error text gives
// that text, and other bodies give a plain sentence naming the status.
TEST_F(NetRestoreRelayTest, RefusalsReachTheCallerInTheRelaysWords) {
  auto c = client();
  const struct {
    ScriptedAnswer answer;
    std::string failure;
  } cases[] = {
      {{422, R"({"error":"no such server"})"}, "Api: "},
      {{500, "<html>oops</html>"}, "Api: "},
      {{500, R"({"error":")" + std::string(400, 'x') + R"("})"}, "Api: "},
  };
  // Matched to cases by index. The third body is valid JSON of 412 characters, yet it gets the
  // fallback sentence: the client keeps 300 characters of a body, and the cut piece no longer
  // parses.
  const std::string words[] = {"no such server", "The relay answered HTTP 500.", "The relay answered HTTP 500."};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    peer_->script("GET", "/api/netrestore/servers", std::vector<ScriptedAnswer>{cases[i].answer});
    try {
      c->hetzner_servers();
      // Without this, a call that returned normally would skip the catch block and the case would
      // pass unchecked.
      ADD_FAILURE() << "no error for " << cases[i].answer.body;
    } catch (const kestrin::KestrinError& e) {
      const auto* api = std::get_if<kestrin::KestrinError::Api>(&e.value);
      // Must be an ASSERT, since the next two lines dereference the pointer.
      ASSERT_NE(api, nullptr) << e.display();
      EXPECT_EQ(api->status, cases[i].answer.status);
      EXPECT_EQ(api->detail, words[i]);
    }
  }
  // The flag arrives as the string "true" and still has to read as true.
  peer_->script("GET", "/api/netrestore/servers", 200, R"({"servers":[{"ip":"192.0.2.7","live_box":"true"}]})");
  const auto servers = c->hetzner_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers[0].live_box);
  // With status 200 there is no refusal to reword, so a body that isn't JSON surfaces as a Json
  // error.
  peer_->script("GET", "/api/netrestore/servers", 200, "<html>");
  EXPECT_TRUE(failure_text([&] { c->hetzner_servers(); }).starts_with("Json: "));
}

TEST_F(NetRestoreRelayTest, TheRescueLoginNeedsAPasswordAndNeverQuotesIt) {
  auto c = client();
  const std::string event = signed_checked(net::net_unsigned_rescue(signers_->key->pubkey_hex(), "192.0.2.7", "c1",
                                                                     1700000000, false));
  peer_->script("POST", "/api/netrestore/rescue", 200, R"({"host":"192.0.2.7"})");
  try {
    c->hetzner_rescue(event);
    ADD_FAILURE() << "no error";
  } catch (const kestrin::KestrinError& e) {
    // The peer answered 200, but an answer without a password is of no use, so the client raises
    // its own Api error with status 502.
    EXPECT_EQ(e, (kestrin::KestrinError{kestrin::KestrinError::Api{502, "Hetzner returned no rescue password."}}));
  }
  // The closing quote and brace are missing, so parsing breaks off while it is reading the
  // password, the point where a parser's message could most easily quote it.
  peer_->script("POST", "/api/netrestore/rescue", 200, std::string(R"({"rescue_password":")") + kPassword);
  const std::string broken = failure_text([&] { c->hetzner_rescue(event); });
  EXPECT_TRUE(broken.starts_with("Json: ")) << broken;
  EXPECT_EQ(broken.find("hunter2"), std::string::npos) << broken;
  const auto posts = sent("/api/netrestore/rescue");
  ASSERT_FALSE(posts.empty());
  // The signed event travels as a nested object and not as a quoted string, hence the parse and
  // dump on the expected side.
  EXPECT_EQ(posts[0].body, R"({"event":)" + json::dump(json::parse(event)) + "}");
  EXPECT_EQ(posts[0].event_valid, std::optional<bool>(true));
  // Clears the earlier posts, so the empty check below speaks only for the malformed event, which
  // must be refused before anything goes out.
  peer_->reset();
  EXPECT_TRUE(failure_text([&] { c->hetzner_rescue("{nope"); }).starts_with("Json: "));
  EXPECT_TRUE(sent("/api/netrestore/rescue").empty());
}

TEST_F(NetRestoreRelayTest, StartCancelAndStatusAnswers) {
  auto c = client();
  const std::string cert = R"({"kind":27303,"content":"stick"})";
  peer_->reset();
  // The event "{}" parses, so it is the certificate that stops this call, again before a request
  // is made.
  EXPECT_TRUE(failure_text([&] { c->net_restore_start("{}", "not json", kPassword); }).starts_with("Json: "));
  EXPECT_TRUE(sent("/api/netrestore/start").empty());
  // Scripted again after the reset, because the calls below go to the peer and need a login.
  peer_->script("POST", "/api/auth/session", 200,
                R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  peer_->script("POST", "/api/netrestore/start", 200, R"({"ok":true})");
  try {
    c->net_restore_start(R"({"a":1})", cert, kPassword);
    ADD_FAILURE() << "no error";
  } catch (const kestrin::KestrinError& e) {
    // A 200 answer isn't enough to count as started: without a job there is nothing to show or
    // follow, so it is a Json error.
    EXPECT_EQ(e, (kestrin::KestrinError{kestrin::KestrinError::Json{"the relay's answer has no job"}}));
  }
  // Event and certificate are sent as objects with their keys in alphabetical order, which is why
  // content comes before kind here although cert has them the other way round. The client forwards
  // this unsigned event as it is.
  EXPECT_EQ(sent("/api/netrestore/start").back().body,
            R"({"event":{"a":1},"password":"hunter2-XYZ","stick_cert":{"content":"stick","kind":27303}})");

  // An empty 204 body must count as success, so cancelling can't depend on parsing an answer.
  peer_->script("POST", "/api/netrestore/cancel", 204, "");
  EXPECT_EQ(failure_text([&] { c->net_restore_cancel(); }), "no error");
  peer_->script("POST", "/api/netrestore/cancel", 409, R"({"error":"too late"})");
  try {
    c->net_restore_cancel();
    ADD_FAILURE() << "no error";
  } catch (const kestrin::KestrinError& e) {
    EXPECT_EQ(e, (kestrin::KestrinError{kestrin::KestrinError::Api{409, "too late"}}));
  }

  // For status, 404 is an ordinary answer and gives an empty optional, unlike other failures.
  peer_->script("GET", "/api/netrestore/status", 404, R"({"error":"none"})");
  EXPECT_FALSE(c->net_restore_status().has_value());
  // Status errors aren't reworded as those of the other calls are: the detail keeps the client's
  // own text, recognisable by the request path in it.
  peer_->script("GET", "/api/netrestore/status", 500, R"({"error":"relay words"})");
  const std::string unchanged = failure_text([&] { c->net_restore_status(); });
  EXPECT_TRUE(unchanged.starts_with("Api: ") && unchanged.find("/api/netrestore/status") != std::string::npos)
      << unchanged;
  // A null job and a job that isn't an object both read as no job, and the challenge beside them
  // is still delivered.
  for (const char* answer : {R"({"job":null,"challenge":"c1"})", R"({"job":"j1","challenge":"c1"})"}) {
    peer_->script("GET", "/api/netrestore/status", 200, answer);
    const auto status = c->net_restore_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->job.has_value());
    EXPECT_EQ(status->challenge, "c1");
  }
}

// Values flow from one answer into the next request: the status challenge into both signed events,
// the rescue login into the inspection, and the inspected host key, serials and stick key into the
// restore request.
TEST_F(NetRestoreRelayTest, OneWholeRestoreInItsOrder) {
  auto c = client();
  const std::string pk = signers_->key->pubkey_hex();
  peer_->script("GET", "/api/netrestore/status", 200, R"({"challenge":"c1","hetzner":true})");
  const auto first = c->net_restore_status();
  ASSERT_TRUE(first && first->hetzner && !first->job);

  const std::string rescue_event = signed_checked(net::net_unsigned_rescue(pk, "192.0.2.7", first->challenge,
                                                                            1700000000, false));
  peer_->script("POST", "/api/netrestore/rescue", 200,
                std::string(R"({"host":"192.0.2.7","port":22,"user":"root","rescue_password":")") + kPassword +
                    R"(","next":"inspect"})");
  const kestrin::RescueLogin login = c->hetzner_rescue(rescue_event);
  EXPECT_EQ(login.password, kPassword);

  peer_->script("POST", "/api/netrestore/inspect", 200,
                R"({"host":{"host":"192.0.2.7","port":22,"user":"root"},"host_key":{"type":"ed25519","fingerprint":"SHA256:k1"},)"
                R"("inspection":{"arch":"x86_64","uefi":true,"hostname":"rescue","stick_pub":")" +
                    std::string(64, 'b') +
                    R"(","disks":[{"path":"/dev/nvme0n1","bytes":512000000000,"serial":"N1"},)"
                    R"({"path":"/dev/sda","bytes":8000000000,"serial":"U1"}]},"blockers":[]})");
  const auto inspection = c->net_restore_inspect(login.host, login.port, login.user, login.password);
  // The target needs at least 16 GB, so only the 512 GB disk N1 qualifies, and the 8 GB disk U1
  // holds the 3 GB image.
  const auto pair = net::net_suggest_disks(inspection.disks, 3'000'000'000);
  ASSERT_TRUE(pair.target && pair.stick);
  EXPECT_EQ(net::net_pair_problem(pair.target, pair.stick, 3'000'000'000), std::nullopt);

  // Filled by position, with several strings side by side: swapping the two serials would still
  // compile and would name the wrong disk to erase.
  const kestrin::NetRestoreRequest request{login.host,         login.port,     login.user,  inspection.host_key,
                                           pair.target->serial, pair.stick->serial, "vesk.img", std::string(64, 'a'),
                                           3'000'000'000,      *inspection.stick_pub};
  const std::string restore_event = signed_checked(net::net_unsigned_restore(pk, request, "c1", 1700000100, false));
  const std::string cert = signers_->key->sign_event(
      R"({"content":"","created_at":1700000000,"kind":27303,"pubkey":")" + pk + R"(","tags":[]})");
  peer_->script("POST", "/api/netrestore/start", 200, R"({"job":{"id":"j1","phase":"connecting","host":"192.0.2.7"}})");
  const auto job = c->net_restore_start(restore_event, cert, login.password);
  EXPECT_EQ(job.headline, "Connecting to 192.0.2.7\u2026");
  EXPECT_TRUE(job.cancellable);

  // Megabytes are decimal here: 1500000000 of 3000000000 bytes gives 1500 of 3000 MB and 50%.
  const std::vector<std::pair<std::string, std::string>> phases{
      {R"({"phase":"writing","bytes_done":1500000000,"bytes_total":3000000000})",
       "Writing the restore image: 50% (1500 of 3000 MB)"},
      {R"({"phase":"verifying"})", "Reading the image back to check every byte\u2026"},
      {R"({"phase":"installing","host":"192.0.2.7","target_serial":"N1"})",
       "Handed over: 192.0.2.7 is installing VESK onto disk N1."}};
  for (const auto& [phase, headline] : phases) {
    peer_->script("GET", "/api/netrestore/status", 200, R"({"challenge":"c2","job":)" + phase + "}");
    const auto status = c->net_restore_status();
    ASSERT_TRUE(status && status->job);
    EXPECT_EQ(status->job->headline, headline);
  }

  std::vector<std::string> order;
  for (const auto& r : peer_->requests()) {
    // Logins are left out, so the expected order doesn't depend on when or how often the client
    // opens a session.
    if (r.path() != "/api/auth/session") order.push_back(r.method + " " + r.path());
    // The password may appear in these two bodies and must appear there; in the other requests,
    // logins included, it must be absent.
    const bool may_hold = r.path() == "/api/netrestore/inspect" || r.path() == "/api/netrestore/start";
    EXPECT_EQ(r.body.find(kPassword) != std::string::npos, may_hold) << r.path();
    if (r.path() == "/api/netrestore/rescue" || r.path() == "/api/netrestore/start") {
      EXPECT_EQ(r.event_valid, std::optional<bool>(true)) << r.path();
    }
  }
  // The first status call supplies the challenge, and the last three belong to the three phases
  // polled above.
  EXPECT_EQ(order, (std::vector<std::string>{"GET /api/netrestore/status", "POST /api/netrestore/rescue",
                                             "POST /api/netrestore/inspect", "POST /api/netrestore/start",
                                             "GET /api/netrestore/status", "GET /api/netrestore/status",
                                             "GET /api/netrestore/status"}));
  EXPECT_EQ(sent("/api/netrestore/inspect")[0].body,
            R"({"host":"192.0.2.7","password":"hunter2-XYZ","port":22,"user":"root"})");
}

}  // namespace
