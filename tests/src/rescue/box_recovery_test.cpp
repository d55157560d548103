// Box recovery: the action table, the unsigned action event and the signer's-answer check, the status view and
// the phase sentences; then the relay's answers to an action and to the status (the scripted API peer as the
// relay, nostr-tools verifying every signed event it gets).
#include <gtest/gtest.h>

#include <limits>

#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "src/rescue/box_recovery.h"
#include "src/rescue/relay_client.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::BoxActionResult;
using kestrin::BoxStatusView;
using kestrin_test::failure_text;
using kestrin_test::ScriptedAnswer;
namespace box = kestrin::box_recovery;

// Serves only as the pubkey field of unsigned events; tests that need a signature generate their
// own key.
constexpr const char* kPk = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// The ids are compared as an ordered list, so moving a row fails here as surely as removing one.
TEST(BoxRecoveryRules, TheTableAndWhichActionsAreDisruptive) {
  std::vector<std::string> ids;
  for (const auto& row : box::box_actions()) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"hw", "power", "power_long", "wol", "rescue_vkvm", "rescue_linux",
                                           "rescue_cancel"}));
  EXPECT_EQ(box::box_actions().front().label, "HARD RESET");
  EXPECT_EQ(box::box_actions().back().says,
            "Turns rescue boot off again so the next restart boots the box normally.");
  // Ids match by exact case, and an unknown or empty id answers false instead of failing. A false
  // therefore does not prove that the action exists; box_unsigned_action is what refuses unknown
  // ids.
  const struct {
    const char* id;
    bool disruptive;
  } cases[] = {{"hw", true},   {"power", true},          {"power_long", true}, {"rescue_linux", true},
               {"rescue_vkvm", true}, {"wol", false}, {"rescue_cancel", false}, {"HW", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(box::box_action_disruptive(c.id), c.disruptive) << c.id;
}

// Phases match by exact case, so "Down" is as unknown as an absent or empty phase, and each of
// these gets the same one-word answer.
TEST(BoxRecoveryRules, PhaseSentencesMatchExactly) {
  const struct {
    std::optional<std::string> phase;
    const char* words;
  } cases[] = {
      {"down", "Gone: no answer from outside, no heartbeat, no ping. The relay presses the power button once."},
      {"healthy", "Answering normally."},
      {"suspect", "Not answering from outside. The box gets a few minutes to fix itself (tunnel, Kestrin)."},
      {"degraded",
       "Not answering from outside, but the box itself is alive. A reset would not help; nothing is pressed."},
      {"needs_orik", "Still down. Your tap: the suggested action is highlighted."},
      {"auto_pressed", "The relay pressed the power button. Waiting for the box to come back."},
      {"Down", "Unknown."},
      {std::nullopt, "Unknown."},
      {"", "Unknown."},
  };
  for (const auto& c : cases) EXPECT_EQ(box::box_phase_words(c.phase), c.words) << c.phase.value_or("(none)");
}

// The event is compared as text, so key order, tag order and the lack of spaces all count, not
// just the values.
TEST(BoxRecoveryRules, TheUnsignedActionIsExactAndItsExpirationNeverOverflows) {
  const std::string pk = kPk;
  // The text stops before the closing brackets so that both forms can share it: "]}" ends the
  // plain event, while the override form first adds one more tag.
  const std::string base = R"({"content":"Box recovery: HARD RESET on 192.0.2.10","created_at":1700000000,)"
                           R"("kind":27304,"pubkey":")" + pk + R"(","tags":[["purpose","vesk-box-recovery/1"],)"
                           R"(["action","hw"],["server","192.0.2.10"],["challenge","c1"],["expiration","1700000300"])";
  EXPECT_EQ(box::box_unsigned_action(pk, "hw", "192.0.2.10", "c1", 1700000000, false), base + "]}");
  EXPECT_EQ(box::box_unsigned_action(pk, "hw", "192.0.2.10", "c1", 1700000000, true),
            base + R"(,["override","healthy"]]})");
  // The expiration is created_at plus 300 seconds, written as a decimal string. The largest int64,
  // 9223372036854775807, gives 9223372036854776107, which no int64 can hold, so the sum must not
  // be done in that type. The -300 and -301 rows check the step across zero.
  const struct {
    std::int64_t created_at;
    const char* expiration;
  } sums[] = {{std::numeric_limits<std::int64_t>::max(), "9223372036854776107"},
              {std::numeric_limits<std::int64_t>::min(), "-9223372036854775508"},
              {-300, "0"},
              {-301, "-1"}};
  for (const auto& s : sums) {
    const json::Value event = json::parse(box::box_unsigned_action(pk, "wol", "s", "c", s.created_at, false));
    // With the override off, the expiration is the last tag; with it on, back() would return the
    // override tag instead.
    EXPECT_EQ(json::dump(event.find("tags")->if_array()->back()),
              std::string(R"(["expiration",")") + s.expiration + "\"]");
  }
  // Server and challenge share one message: empty text, a line break and a double quote are each
  // refused with it. The first row also has an empty challenge, yet reports only the unknown
  // action.
  const struct {
    const char *id, *server, *challenge, *failure;
  } refused[] = {
      {"reboot", "192.0.2.10", "", "InvalidInput: invalid input: unknown action reboot"},  // the id comes first
      {"HW", "192.0.2.10", "c1", "InvalidInput: invalid input: unknown action HW"},
      {"hw", "192.0.2.10", "", "InvalidInput: invalid input: server and challenge must be printable ASCII"},
      {"hw", "", "c1", "InvalidInput: invalid input: server and challenge must be printable ASCII"},
      {"hw", "192.0.2.10", "c\"1", "InvalidInput: invalid input: server and challenge must be printable ASCII"},
      {"hw", "192.0.2.10\n", "c1", "InvalidInput: invalid input: server and challenge must be printable ASCII"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(failure_text([&] { box::box_unsigned_action(pk, r.id, r.server, r.challenge, 1, false); }), r.failure)
        << r.id << " " << r.server << " " << r.challenge;
  }
  // An id outside the table stands in for its own label here, where box_unsigned_action would
  // throw. A known id such as hw shows its label, HARD RESET.
  EXPECT_EQ(box::content("custom", "s1"), "Box recovery: custom on s1");
}

// An answer passes only if it is properly signed and also carries what was asked for. The three
// bad answers break these separately: altered after signing, validly signed for another action,
// and no event at all.
TEST(BoxRecoveryRules, TheSignersAnswerMustBeTheEventSignedForItsKind) {
  auto key = vesk::kit::DeviceKey::generate();
  const std::string unsigned_json = box::box_unsigned_action(key->pubkey_hex(), "wol", "192.0.2.10", "c1", 1700000000,
                                                             false);
  const std::string signed_json = key->sign_event(unsigned_json);
  EXPECT_EQ(failure_text([&] { box::box_check_signed(signed_json, unsigned_json); }), "no error");
  // Changing the content after signing leaves the old id and signature in place, so they no longer
  // fit the event.
  json::Value tampered = json::parse(signed_json);
  tampered.set("content", "Box recovery: HARD RESET on 192.0.2.10");
  // Here the signature is good, but the event says wol while hw was asked for, so checking the
  // signature alone would let it through.
  const std::string other_unsigned =
      box::box_unsigned_action(key->pubkey_hex(), "hw", "192.0.2.10", "c1", 1700000000, false);
  for (const auto& [answer, against] : std::vector<std::pair<std::string, std::string>>{
           {json::dump(tampered), unsigned_json}, {signed_json, other_unsigned}, {"{}", unsigned_json}}) {
    const std::string outcome = failure_text([&, &against = against, &answer = answer] { box::box_check_signed(answer, against); });
    // Only the start and the end are fixed, since the reason in between differs from case to case.
    EXPECT_TRUE(outcome.starts_with("Other: ") && outcome.ends_with(" Not sent.")) << outcome;
  }
  // Broken text on the unsigned side is a parse error, kept apart from a bad answer by the signer.
  EXPECT_TRUE(failure_text([&] { box::box_check_signed(signed_json, "{no"); }).starts_with("Json: "));
}

// Flattens the view into one line so that a single comparison covers all fifteen fields. An absent
// optional prints "-", while an empty string prints nothing between its bars, so the two stay
// distinct.
std::string view_text(const BoxStatusView& v) {
  auto opt = [](const auto& o) {
    if (!o) return std::string("-");
    // The bool branch has to come before to_string, which would print 1 or 0. The branches are
    // constexpr because to_string does not compile for a string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, bool>) return std::string(*o ? "true" : "false");
    else if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, std::string>) return *o;
    else return std::to_string(*o);
  };
  return v.server + "|" + v.phase + "|" + v.mode + "|" + v.challenge + "|" + (v.healthy ? "true" : "false") + "|" +
         opt(v.recommended) + "|" + opt(v.canary_ok) + "|" + opt(v.canary_down_since) + "|" + opt(v.ping_ok) + "|" +
         v.ping_detail + "|" + opt(v.heartbeat_age) + "|" + opt(v.robot_ok) + "|" + opt(v.robot_power) + "|" +
         opt(v.auto_blocked) + "|" + opt(v.last_probe_at);
}

// No shape of valid JSON makes the view fail: an array or a bare number reads like an empty
// object. The defaults are phase "unknown", mode "?", healthy false, and the rest empty or absent.
TEST(BoxRecoveryRules, TheStatusViewReadsLenientlyWithItsDefaults) {
  // Text converts where it fits: "false" becomes a bool, and "42" and "17" become integers. The
  // last row shows the limits: the number 1 is not true, 1.5 is not an integer, and a ping given
  // as an array is ignored, while mode 7 turns into the text "7".
  const struct {
    const char *answer, *view;
  } cases[] = {
      {R"({"phase":null,"ping":{"ok":"false"},"heartbeat":{"age_secs":"42"}})", "|unknown|?||false|-|-|-|false||42|-|-|-|-"},
      {"[]", "|unknown|?||false|-|-|-|-||-|-|-|-|-"},
      {"7", "|unknown|?||false|-|-|-|-||-|-|-|-|-"},
      {R"({"server_ip":"192.0.2.10","phase":"needs_orik","mode":"auto","challenge":"c1","box_looks_healthy":"true",)"
       R"("recommended_action":"hw","canary":{"ok":false,"down_since":1700000000},"ping":{"ok":true,"detail":"2 ms"},)"
       R"("robot":{"ok":true,"operating_status":"running"},"auto":{"blocked":"cooldown"},"last_probe_at":"17"})",
       "192.0.2.10|needs_orik|auto|c1|true|hw|false|1700000000|true|2 ms|-|true|running|cooldown|17"},
      {R"({"box_looks_healthy":1,"ping":[{"ok":true}],"canary":{"down_since":1.5},"mode":7,"robot":null})",
       "|unknown|7||false|-|-|-|-||-|-|-|-|-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view_text(box::view_of(box::BoxStatus(json::parse(c.answer)))), c.view) << c.answer;
  }
}

// Runs a real relay client against the scripted peer. The client and the test share one key, so
// the login and the action events come from the same signer.
class BoxRecoveryRelayTest : public kestrin_test::ApiPeerSuite {
 protected:
  class Signers final : public kestrin::SignerSource {
   public:
    std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
    // Public so that tests can sign with it directly; it is generated anew for each fixture
    // object, so no test may rely on a fixed pubkey.
    vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
  };

  // The base set-up comes first, then the login answer is scripted, because a client logs in
  // before its first call. The token "rt" is what the header checks below look for.
  void SetUp() override {
    ApiPeerSuite::SetUp();
    peer_->script("POST", "/api/auth/session", 200,
                  R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  }
  // Each call builds a new client, which has to log in again; a test that wants one session across
  // several calls keeps the result in a variable.
  vesk::kit::ffi::Ref<kestrin::RescueRelayClient> client() {
    return vesk::kit::ffi::make_ref<kestrin::RescueRelayClient>(kestrin::RescueRelay::create(signers_, peer_->base()));
  }
  // Follows the order the rules require: build, sign, check. A failed check throws, so a bad event
  // stops the test here instead of showing up as an odd relay answer.
  std::string signed_action() {
    const std::string unsigned_json =
        box::box_unsigned_action(signers_->key->pubkey_hex(), "hw", "192.0.2.10", "c1", 1700000000, false);
    const std::string signed_json = signers_->key->sign_event(unsigned_json);
    box::box_check_signed(signed_json, unsigned_json);
    return signed_json;
  }
  // Keeps the order of arrival, so back() is the latest request to that path.
  std::vector<kestrin_test::ReceivedRequest> sent(std::string_view path) {
    std::vector<kestrin_test::ReceivedRequest> out;
    for (auto& r : peer_->requests()) {
      if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }
  // Puts either outcome on one line, such as "Done real [POST /reset] -", where the final "-"
  // means no rescue password. A refusal shows the HTTP status and then the reason.
  static std::string text(const BoxActionResult& result) {
    if (const auto* done = std::get_if<BoxActionResult::Done>(&result.value)) {
      std::string out = std::string("Done ") + (done->dry_run ? "dry" : "real");
      for (const auto& call : done->calls) out += " [" + call + "]";
      return out + " " + done->rescue_password.value_or("-");
    }
    const auto& refused = std::get<BoxActionResult::Refused>(result.value);
    return "Refused " + std::to_string(refused.status) + " " + refused.reason;
  }

  std::shared_ptr<Signers> signers_ = std::make_shared<Signers>();
};

// The event must be nested as JSON, not as a quoted string. The signature covers its fields and
// not its spacing, so it still verifies after being parsed and written again.
TEST_F(BoxRecoveryRelayTest, TheBodyCarriesTheEventAsAnObjectThatVerifies) {
  const std::string ready = signed_action();
  peer_->script("POST", "/api/box/action", 200, R"({"ok":true,"dry_run":true,"calls":[]})");
  EXPECT_EQ(text(client()->box_action(ready, true)), "Done dry -");
  const auto posts = sent("/api/box/action");
  // An assert, because the lines below index the first post and would read past the end if none
  // was sent.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"dry_run":true,"event":)" + json::dump(json::parse(ready)) + "}");
  EXPECT_EQ(posts[0].header("x-session-token"), std::optional<std::string>("rt"));
  EXPECT_EQ(posts[0].event_valid, std::optional<bool>(true));
}

TEST_F(BoxRecoveryRelayTest, EveryAnswerButA401IsDoneOrRefused) {
  const std::string ready = signed_action();
  // Done needs a success status and an ok that is true or "true"; the number 1 does not count, and
  // a 409 is refused even with ok true. A reason that is missing, unreadable or not text becomes
  // "The relay answered HTTP" and the status. In a Done, a bad field does not cause a refusal:
  // dry_run "yes" counts as real, calls that are not an array are dropped, and a call without a
  // method or path shows null.
  const struct {
    ScriptedAnswer answer;
    std::string result;
  } cases[] = {
      {{200, R"({"ok":"true","calls":[{"method":"POST","path":"/reset"},{"path":3}]})"},
       "Done real [POST /reset] [null 3] -"},
      {{200, R"({"ok":true,"dry_run":"yes","calls":{"method":"GET"},"rescue_password":"pw1"})"}, "Done real pw1"},
      {{201, R"({"ok":true,"calls":[7],"rescue_password":5})"}, "Done real [null null] -"},
      {{200, R"({"ok":false,"error":"challenge expired"})"}, "Refused 200 challenge expired"},
      {{200, R"({"ok":1,"error":{"why":"x"}})"}, "Refused 200 The relay answered HTTP 200."},
      {{200, R"({"ok":true)"}, "Refused 200 The relay answered HTTP 200."},
      {{502, "<html>bad gateway</html>"}, "Refused 502 The relay answered HTTP 502."},
      {{409, R"({"ok":true,"error":"box looks healthy"})"}, "Refused 409 box looks healthy"},
  };
  auto c = client();
  for (const auto& row : cases) {
    // Scripted anew before each post, so every row gets its own answer while the client and the
    // signed event stay the same.
    peer_->script("POST", "/api/box/action", std::vector<ScriptedAnswer>{row.answer});
    EXPECT_EQ(text(c->box_action(ready, false)), row.result) << row.answer.body;
  }
}

// A 401 means the session has run out, not that the action was refused, so the client logs in
// again and posts once more. The caller sees only the second answer.
TEST_F(BoxRecoveryRelayTest, A401IsSentTwiceWithALoginBetweenAndBadEventTextIsNeverSent) {
  peer_->script("POST", "/api/box/action", std::vector<ScriptedAnswer>{{401, "expired"}, {200, R"({"ok":true})"}});
  EXPECT_EQ(text(client()->box_action(signed_action(), false)), "Done real -");
  std::vector<std::string> order;
  for (const auto& req : peer_->requests()) order.push_back(req.path());
  // The first login belongs to the new client and the second to the 401. The order matters: a
  // repeat before the new login would carry the old token.
  EXPECT_EQ(order, (std::vector<std::string>{"/api/auth/session", "/api/box/action", "/api/auth/session",
                                             "/api/box/action"}));
  // Clears the requests recorded so far; otherwise the two posts above would make the emptiness
  // check below fail.
  peer_->reset();
  // The event text is parsed before the post is made, so bad text fails on this side and the relay
  // never sees an action.
  EXPECT_TRUE(failure_text([&] { client()->box_action("{not json", false); }).starts_with("Json: "));
  EXPECT_TRUE(sent("/api/box/action").empty());
}

// A 404 is a normal answer meaning there is no box status, so it gives nullopt and does not throw.
// A 200 that is not JSON and a 500 both throw, with different prefixes that keep a garbled answer
// apart from a failing relay.
TEST_F(BoxRecoveryRelayTest, TheStatusIsNoneOn404AndFailsOnText) {
  auto c = client();
  peer_->script("GET", "/api/box/status", 404, R"({"error":"no box"})");
  EXPECT_FALSE(c->box_status().has_value());
  peer_->script("GET", "/api/box/status", 200, "<html>");
  EXPECT_TRUE(failure_text([&] { c->box_status(); }).starts_with("Json: "));
  peer_->script("GET", "/api/box/status", 500, "boom");
  EXPECT_TRUE(failure_text([&] { c->box_status(); }).starts_with("Api: "));
  // Only three fields are sent, so the rest of the line shows the same defaults as the view test,
  // this time through the whole client.
  peer_->script("GET", "/api/box/status", 200, R"({"server_ip":"192.0.2.10","phase":"down","challenge":"c1"})");
  const auto view = c->box_status();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view_text(*view), "192.0.2.10|down|?|c1|false|-|-|-|-||-|-|-|-|-");
  EXPECT_EQ(sent("/api/box/status").back().header("x-session-token"), std::optional<std::string>("rt"));
}

}  // namespace
