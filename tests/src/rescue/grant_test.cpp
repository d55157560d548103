// Rescue grants: the channel key and pairing code vectors, the unsigned event, the check of the signer's answer
// and the relay's answers to a grant (the scripted API peer as the relay, nostr-tools verifying what it gets).
#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "src/rescue/grant.h"
#include "src/rescue/relay.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::GrantResult;
using kestrin_test::failure_text;
using kestrin_test::ScriptedAnswer;

constexpr const char* kEph = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
// The X25519 public key that belongs to a secret of 32 bytes of value 1. It is the expected result
// below and the e2e value in the grants of these tests.
constexpr const char* kE2e = "a4e09292b651c278b9772c569f5fa9bb13d906b46ab68c9df9dc2b4409f8a209";

TEST(RescueGrantValues, ChannelKeyAndPairingCode) {
  EXPECT_EQ(kestrin::rescue::rescue_public_hex(std::vector<std::uint8_t>(32, 1)), kE2e);
  // One byte short, one byte long and empty: the length must match exactly, and the secret is
  // neither padded nor cut.
  for (const std::size_t size : {31u, 33u, 0u}) {
    EXPECT_EQ(failure_text([&] { kestrin::rescue::rescue_public_hex(std::vector<std::uint8_t>(size, 1)); }),
              "InvalidInput: invalid input: the channel secret must be 32 bytes");
  }
  EXPECT_EQ(kestrin::rescue::rescue_pairing_code(kEph), "055893");  // below 100 000: the zero stays
  std::string upper = kEph;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Spaces around eph and upper-case digits must not change the code, since both sides have to
  // arrive at the same six digits.
  EXPECT_EQ(kestrin::rescue::rescue_pairing_code("  " + upper + "\n"), "055893");
  // 63 and 65 hex digits, one off the required 64 on either side.
  for (const std::string& bad : {std::string(kEph).substr(1), std::string(kEph) + "0"}) {
    EXPECT_EQ(failure_text([&] { kestrin::rescue::rescue_pairing_code(bad); }),
              "InvalidInput: invalid input: eph is not 32 bytes of hex");
  }
  // One hour, the same distance as between the created_at and expiration values used in these
  // tests, 1700000000 and 1700003600.
  EXPECT_EQ(kestrin::rescue::rescue_grant_ttl_secs(), 3600);
  EXPECT_EQ(kestrin::rescue::rescue_new_secret().size(), 32u);
}

TEST(RescueGrantValues, TheUnsignedGrantIsCompactAndOnlyPrintableValuesGoIn) {
  // The quotes in the public key are escaped and accepted, so the character rule does not extend
  // to that argument. Times differ in form: created_at is a JSON number, while the expiration tag
  // holds its value as text.
  EXPECT_EQ(kestrin::rescue::rescue_unsigned_grant("pk \"any\"", kEph, "055893", "fp-1", kE2e, 1700000000, 1700003600),
            std::string(R"({"content":"Open a rescue terminal on fp-1","created_at":1700000000,"kind":27302,)") +
                R"("pubkey":"pk \"any\"","tags":[["purpose","vesk-rescue-grant/1"],["eph",")" + kEph +
                R"("],["code","055893"],["host","fp-1"],["e2e",")" + kE2e + R"("],["expiration","1700003600"]]})");
  // Negative times are written out as they are and not refused. The expiration is read as the last
  // tag, so the tag order matters here.
  const json::Value negative =
      json::parse(kestrin::rescue::rescue_unsigned_grant("pk", kEph, "1", "f", kE2e, -5, -3605));
  EXPECT_EQ(json::dump(negative.find("tags")->if_array()->back()), R"(["expiration","-3605"])");
  // Each row spoils one of the four checked values. An empty text, a quote, a backslash, a tab and
  // a non-ASCII letter all give the same message, although a quote and a backslash are printable
  // ASCII themselves.
  const struct {
    std::string eph, code, fp, e2e;
  } refused[] = {
      {kEph, "", "fp", kE2e},         {kEph, "1", "f\"p", kE2e}, {kEph, "1", "f\\p", kE2e},
      {kEph, "1", "caf\xc3\xa9", kE2e}, {"", "1", "fp", kE2e},     {kEph, "1", "fp", "a\tb"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(failure_text([&] { kestrin::rescue::rescue_unsigned_grant("pk", r.eph, r.code, r.fp, r.e2e, 1, 2); }),
              "InvalidInput: invalid input: grant values must be printable ASCII")
        << r.fp;
  }
}

// Each test signs with a newly generated key and talks to the scripted peer, which stands in for
// the relay. The login answer is scripted in SetUp, so a test adds only its answers to the grant.
class RescueGrantTest : public kestrin_test::ApiPeerSuite {
 protected:
  class Signers final : public kestrin::SignerSource {
   public:
    std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
    // One key serves both the login and the grant, so the public key in the unsigned event is that
    // of the signer.
    vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
  };

  void SetUp() override {
    // The base class runs first because the next statement already uses peer_.
    ApiPeerSuite::SetUp();
    // The expiry lies far in the future, so a second login in these tests comes from a 401 and not
    // from the token's age. The token "rt" is looked for later in the request header.
    peer_->script("POST", "/api/auth/session", 200,
                  R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  }
  std::string signed_grant() {
    const std::string unsigned_json =
        kestrin::rescue::rescue_unsigned_grant(signers_->key->pubkey_hex(), kEph, "055893", "fp-1", kE2e, 1700000000,
                                               1700003600);
    // The check gets the unsigned text as well, so that the signer's answer can be compared with
    // what it was asked to sign.
    return kestrin::rescue::rescue_check_signed_grant(signers_->key->sign_event(unsigned_json), unsigned_json);
  }
  std::shared_ptr<kestrin::RescueRelay> relay() { return kestrin::RescueRelay::create(signers_, peer_->base()); }
  // Leaves out the login requests, so a test can count grants without knowing how often the client
  // logged in.
  std::vector<kestrin_test::ReceivedRequest> grants() {
    std::vector<kestrin_test::ReceivedRequest> out;
    for (auto& r : peer_->requests()) {
      if (r.path() == "/api/rescue/grant") out.push_back(std::move(r));
    }
    return out;
  }
  // Reduces either outcome to one line for comparison. A missing expiry shows as "-", and the last
  // word tells whether the relay reported a touch or the code was used.
  static std::string text(const GrantResult& result) {
    if (const auto* granted = std::get_if<GrantResult::Granted>(&result.value)) {
      return "Granted " + (granted->expires_at ? std::to_string(*granted->expires_at) : "-") + " " +
             (granted->touched ? "touched" : "code");
    }
    const auto& refused = std::get<GrantResult::Refused>(result.value);
    return "Refused " + std::to_string(refused.status) + " " + refused.reason;
  }

  std::shared_ptr<Signers> signers_ = std::make_shared<Signers>();
};

TEST_F(RescueGrantTest, TheSignedGrantIsRewrittenAndTheRelayGetsItVerifiable) {
  const std::string ready = signed_grant();
  const json::Value event = json::parse(ready);
  // Parsing and dumping again must give the identical text, which proves that the check returns
  // the compact form whatever layout the signer used.
  EXPECT_EQ(json::dump(event), ready);  // members in alphabetical order, compact
  peer_->script("POST", "/api/rescue/grant", 200, R"({"ok":true,"expires_at":1700003600,"touch":true})");
  EXPECT_EQ(text(relay()->grant("h1", ready)), "Granted 1700003600 touched");
  const auto sent = grants();
  ASSERT_EQ(sent.size(), 1u);
  // The signed text appears unchanged inside the body. It is inserted as an object and not as a
  // quoted string.
  EXPECT_EQ(sent[0].body, R"({"event":)" + ready + R"(,"host":"h1"})");
  EXPECT_EQ(sent[0].header("x-session-token"), std::optional<std::string>("rt"));
  EXPECT_EQ(sent[0].event_valid, std::optional<bool>(true));
}

// A grant needs both a 2xx status and a true ok, so 403 with ok true is refused, and so is 200
// with JSON cut short. The text "true" counts as true but the number 1 does not. An expiry of
// "-12" is read as a number, while 1.5e3 is treated as missing.
TEST_F(RescueGrantTest, TheRelaysAnswersBecomeGrantedOrRefused) {
  const std::string ready = signed_grant();
  const struct {
    ScriptedAnswer answer;
    std::string result;
  } cases[] = {
      {{200, R"({"ok":"true","touch":"true"})"}, "Granted - touched"},
      {{200, R"({"ok":true})"}, "Granted - code"},
      {{201, R"({"ok":true,"expires_at":"-12","touch":1})"}, "Granted -12 code"},
      {{200, R"({"ok":true,"expires_at":1.5e3})"}, "Granted - code"},
      {{200, R"({"ok":false,"error":"busy"})"}, "Refused 200 busy"},
      {{200, R"({"reason":"the agent said no"})"}, "Refused 200 the agent said no"},
      {{200, R"({"ok":true,"touch":true)"}, "Refused 200 The relay answered HTTP 200."},
      {{409, R"({"error":7,"reason":"why"})"}, "Refused 409 why"},
      {{404, ""}, "Refused 404 That server is no longer connected to the relay."},
      {{504, ""}, "Refused 504 The server did not answer the grant within 60 s."},
      {{502, "<html>bad gateway</html>"}, "Refused 502 The relay answered HTTP 502."},
      {{307, "", {{"location", "/api/rescue/elsewhere"}}}, "Refused 307 The relay answered HTTP 307."},
      {{403, R"({"ok":true})"}, "Refused 403 The relay answered HTTP 403."},
  };
  // One relay object serves all rows, so a refusal must not stop the grants after it from being
  // sent and answered.
  auto r = relay();
  for (const auto& c : cases) {
    peer_->script("POST", "/api/rescue/grant", std::vector<ScriptedAnswer>{c.answer});
    EXPECT_EQ(text(r->grant("h1", ready)), c.result) << c.answer.body;
  }
}

TEST_F(RescueGrantTest, A401IsSentTwiceWithALoginBetweenAndBadEventTextIsNeverSent) {
  // The two answers are given in turn: the first attempt gets 401, and the one after the new login
  // succeeds. The caller sees only the final result.
  peer_->script("POST", "/api/rescue/grant", std::vector<ScriptedAnswer>{{401, "expired"}, {200, R"({"ok":true})"}});
  EXPECT_EQ(text(relay()->grant("h1", signed_grant())), "Granted - code");
  std::vector<std::string> order;
  for (const auto& req : peer_->requests()) order.push_back(req.path());
  // The first login comes before the first grant, and the 401 causes exactly one more login and
  // one more attempt.
  EXPECT_EQ(order, (std::vector<std::string>{"/api/auth/session", "/api/rescue/grant", "/api/auth/session",
                                             "/api/rescue/grant"}));
  // Clears the recorded requests, so the empty list below speaks only for the call with the broken
  // event text. That call has to fail on parsing, before a grant goes out.
  peer_->reset();
  const std::string outcome = failure_text([&] { relay()->grant("h1", "{not json"); });
  EXPECT_TRUE(outcome.starts_with("Json: ")) << outcome;
  EXPECT_TRUE(grants().empty());
}

}  // namespace
