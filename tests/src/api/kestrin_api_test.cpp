// KestrinApi against the scripted server: the bytes each call sends, and what it makes of the answers.
#include <gtest/gtest.h>

#include <functional>

#include "src/owner/gates.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/ws_peer.h"

namespace {

using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin_test::ApiPeer;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;
using kestrin_test::ReceivedRequest;

// Compared as a whole string, so a change to the spacing or the charset part fails the tests that
// expect a body type.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// The scripted server peer_ comes from the base suite. Tests script an answer on it, make a call
// through api(), then read back what arrived.
class KestrinApiTest : public kestrin_test::ApiPeerSuite {
 protected:

  // An empty base means the scripted server. The client gets whatever tokens_ points to at the
  // time of the call, so a test that swaps the token source must do so before it calls api().
  vesk::kit::ffi::Ref<KestrinApi> api(std::string base = {}) {
    return KestrinApi::create(base.empty() ? peer_->base() : base, tokens_);
  }
  // The one request a call sent.
  ReceivedRequest only_request() {
    // EXPECT is used because ASSERT cannot return from a function that yields a value. With
    // nothing received, an empty request goes back, so the caller's comparisons fail instead of
    // front() being called on an empty vector.
    const auto all = peer_->requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ReceivedRequest{} : all.front();
  }

  // Shared with the clients, so a test can set fails or read asked on the same object after a
  // client was built. By default it hands out the token "tok-1".
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
};

// Turns an Api failure into one comparable string, status first. Another kind of failure gets the
// "not Api: " prefix, so a mismatch prints what really came instead of throwing on the wrong
// variant.
std::string api_text(const KestrinError& e) {
  if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) {
    return std::to_string(api->status) + " " + api->detail;
  }
  return "not Api: " + e.display();
}

// Bodies are compared as text, so key order counts: the keys are expected in sorted order,
// whatever the order of the arguments. inject takes the session first, for example, yet "paste"
// leads its body.
TEST_F(KestrinApiTest, EachCallSendsItsMethodTargetAndBody) {
  struct Row {
    const char* name;
    std::function<void(const KestrinApi&)> call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body and no content type
  };
  // Only this one preference is set. The other six values in the save_prefs row are the defaults
  // of SessionPrefs, so changing a default changes that expected body.
  kestrin::SessionPrefs prefs;
  prefs.show_heal_sessions = true;
  // The paired rows pin how absent values travel. set_focus sends an explicit null, while
  // account_mgr_action drops "model", report_running_version drops "staged", and inject drops
  // "paste" when it is false. The report_job rows show that the job text is parsed and nested as
  // JSON with sorted keys, not sent as a quoted string.
  const Row rows[] = {
      {"rename", [](auto& a) { a.rename("claude3", "Build"); }, "PATCH", "/api/session-labels",
       R"({"label":"Build","session_name":"claude3"})"},
      {"set_focus none", [](auto& a) { a.set_focus(std::nullopt); }, "POST", "/api/session-focus", R"({"session":null})"},
      {"set_focus", [](auto& a) { a.set_focus("claude1"); }, "POST", "/api/session-focus", R"({"session":"claude1"})"},
      {"force_idle", [](auto& a) { a.force_idle("s"); }, "POST", "/api/session-activity", R"({"session":"s"})"},
      {"inject", [](auto& a) { a.inject("s", "hi", false); }, "PATCH", "/api/sessions", R"({"session":"s","text":"hi"})"},
      {"inject paste", [](auto& a) { a.inject("s", "hi", true); }, "PATCH", "/api/sessions",
       R"({"paste":true,"session":"s","text":"hi"})"},
      {"send_key", [](auto& a) { a.send_key("s", "C-c"); }, "POST", "/api/sessions/keys", R"({"key":"C-c","session":"s"})"},
      {"kill", [](auto& a) { a.kill("s"); }, "DELETE", "/api/sessions", R"({"session":"s"})"},
      {"kill_task_row", [](auto& a) { a.kill_task_row("s"); }, "DELETE", "/api/sessions/task", R"({"session_name":"s"})"},
      {"save_prefs", [prefs](auto& a) { a.save_prefs(prefs); }, "POST", "/api/session-prefs",
       R"({"showHealSessions":true,"showInboxSessions":true,"showIntelSessions":false,"showOtherSessions":true,)"
       R"("showParkedSessions":true,"showPasnSessions":true,"sortOrder":"numeric"})"},
      {"report_running_version", [](auto& a) { a.report_running_version("mac", "d1", "1.1", "running", std::nullopt, 1700000000000); },
       "POST", "/api/apps/running-version",
       R"({"app":"mac","at":1700000000000,"device_id":"d1","state":"running","version":"1.1"})"},
      {"report_running_version staged", [](auto& a) { a.report_running_version("mac", "d1", "1.1", "staged", "1.2", -1); },
       "POST", "/api/apps/running-version",
       R"({"app":"mac","at":-1,"device_id":"d1","staged":"1.2","state":"staged","version":"1.1"})"},
      {"delete_voice_recording", [](auto& a) { a.delete_voice_recording("a b/c"); }, "DELETE",
       "/api/voice-recording-delete?key=a%20b%2Fc", nullptr},
      {"macbook_clipboard", [](auto& a) { a.macbook_clipboard("line\n\"q\""); }, "POST", "/api/macbook-clipboard",
       R"({"text":"line\n\"q\""})"},
      {"report_job", [](auto& a) { a.report_job("d1", "android", R"({"z":1,"a":{"y":2,"b":3}})"); }, "POST", "/api/jobs",
       R"({"device_id":"d1","job":{"a":{"b":3,"y":2},"z":1},"platform":"android"})"},
      {"report_job array", [](auto& a) { a.report_job("d1", "mac", " [1,\"x\"] "); }, "POST", "/api/jobs",
       R"({"device_id":"d1","job":[1,"x"],"platform":"mac"})"},
      {"account_mgr_action", [](auto& a) { a.account_mgr_action("wake-all", std::nullopt); }, "POST",
       "/api/account-mgr/action", R"({"action":"wake-all"})"},
      {"account_mgr_action model", [](auto& a) { a.account_mgr_action("switch", "opus"); }, "POST",
       "/api/account-mgr/action", R"({"action":"switch","model":"opus"})"},
      {"open_gate_session", [](auto& a) { a.open_gate_session("g\"1"); }, "POST", "/api/gates/session", R"({"id":"g\"1"})"},
      {"client_report", [](auto& a) { a.client_report({"mac", "crash", "m", "d", "s", "1.0", "dev", "w"}); }, "POST",
       "/api/client-report",
       R"({"app_version":"1.0","client":"mac","detail":"d","device":"dev","kind":"crash","message":"m","screen":"s","window":"w"})"},
  };
  // One client serves all the rows, so a row also shows that nothing carries over from the calls
  // before it.
  const auto client = api();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the previous row's request; without this only_request() would count more than one
    // from the second row on.
    peer_->reset();
    peer_->script("*", "/api/account-mgr/action", 200, "{}");
    peer_->script("*", "/api/gates/session", 200, "{}");
    // Only KestrinError is swallowed. Another exception type escapes and fails the test.
    try {
      row.call(*client);
    } catch (const KestrinError&) {
      // the unscripted paths answer 404; only the request matters here
    }
    const ReceivedRequest sent = only_request();
    EXPECT_EQ(sent.method, row.method);
    EXPECT_EQ(sent.target, row.target);
    EXPECT_EQ(sent.header("x-session-token"), "tok-1");
    // A missing content type is compared with nullopt, which tells a header that was not sent from
    // one sent with an empty value.
    if (row.body) {
      EXPECT_EQ(sent.body, row.body);
      EXPECT_EQ(sent.header("content-type"), kJsonType);
    } else {
      EXPECT_EQ(sent.body, "");
      EXPECT_EQ(sent.header("content-type"), std::nullopt);
    }
  }
}

TEST_F(KestrinApiTest, SpawnSendsItsQueryOriginAndAnEmptyJsonBody) {
  peer_->script("POST", "/api/sessions", 200, R"({"ok":true,"session":"claude4","attachCmd":"tmux a"})");
  // The base ends in three extra slashes. They must be gone from both the target and the Origin
  // header, which are compared with the plain base below.
  const auto result = api(peer_->base() + "///")->spawn_default("m1");
  EXPECT_EQ(result, (kestrin::SpawnResult{true, "claude4", "tmux a"}));
  const ReceivedRequest sent = only_request();
  EXPECT_EQ(sent.method, "POST");
  ASSERT_TRUE(sent.target.starts_with("/api/sessions?harness=claude-corrl&model=m1&rid=")) << sent.target;
  // The request id differs from call to call, so only its length of 32 is checked here; its digits
  // are checked in the retry tests.
  EXPECT_EQ(sent.target.size(), std::string("/api/sessions?harness=claude-corrl&model=m1&rid=").size() + 32);
  // The body is empty but the JSON content type is still sent, unlike delete_voice_recording,
  // which sends neither.
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("content-type"), kJsonType);
  EXPECT_EQ(sent.header("Origin"), peer_->base());
  // The token header comes first, then the caller's.
  ASSERT_GE(sent.headers.size(), 2u);
  // The received headers keep their order, so positions can be compared. A missing token header
  // gives end(), which is not before Origin, and the check fails; a missing Origin is already
  // caught above.
  const auto token_at = std::find_if(sent.headers.begin(), sent.headers.end(), [](auto& h) { return h.first == "x-session-token"; });
  const auto origin_at = std::find_if(sent.headers.begin(), sent.headers.end(), [](auto& h) { return h.first == "Origin"; });
  EXPECT_LT(token_at, origin_at);

  peer_->reset();
  peer_->script("POST", "/api/sessions", 200, R"({"ok":true,"session":"claude5"})");
  // Without a model the whole parameter disappears from the query instead of being sent empty.
  api()->spawn_default(std::nullopt);
  EXPECT_TRUE(only_request().target.starts_with("/api/sessions?harness=claude-corrl&rid="));
}

// The cuts count characters, not bytes. The first text is 200 two-byte characters, or 400 bytes,
// and a cut by bytes would shorten it too early or split a character.
TEST_F(KestrinApiTest, ReportErrorCutsByCharactersAndSortsItsKeys) {
  peer_->script("POST", "/api/client-report", 200, "");
  std::string what;
  for (int i = 0; i < 200; ++i) what += "\xc3\xa9";
  api()->report_error("kestrin", what, std::string(600, 'x'));
  std::string screen;
  // The screen field keeps the first 120 of the 200 characters, which is 240 bytes.
  for (int i = 0; i < 120; ++i) screen += "\xc3\xa9";
  // The message stops at 500 characters: 200 from the first text, 2 for the separator, and 298 of
  // the 600 x's.
  const std::string message = what + ": " + std::string(298, 'x');
  EXPECT_EQ(only_request().body, R"({"app_version":"","client":"kestrin","detail":"","device":"","kind":"error","message":")" +
                                     message + R"(","screen":")" + screen + R"(","window":""})");
}

TEST_F(KestrinApiTest, AnswersThatDoNotReadFailAsJson) {
  const auto client = api();
  // The bodies are nothing at all, a good object followed by stray text, a token of the wrong
  // type, and JSON that is not an object. The status is 200 throughout, so the failure can only
  // come from reading the body.
  for (const char* body : {"", "{\"token\":\"t\"} x", "{\"token\":1}", "\"t\""}) {
    SCOPED_TRACE(body);
    peer_->script("POST", "/api/terminal-token", 200, body);
    const KestrinError e = kestrin_error_of([&] { client->terminal_token("s"); });
    EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
  }
  // White space after the object is accepted, unlike the stray text above, and the field the
  // answer leaves out reads as an empty string.
  peer_->script("POST", "/api/terminal-token", 200, R"({"token":"t"}  )" "\n");
  EXPECT_EQ(client->terminal_token("s"), (kestrin::TerminalToken{"t", ""}));
  peer_->script("POST", "/api/x", 204, "");
  // request_with hands back the body as it is, so an empty 204 is a success here although
  // terminal_token fails on an empty body.
  EXPECT_EQ(client->request_with("POST", "/api/x", std::nullopt, {}, {}), "");
}

TEST_F(KestrinApiTest, RefusalsCarryStatusAndTheServersWords) {
  peer_->script("PATCH", "/api/sessions", 409, R"({"error":"not_running"})");
  const KestrinError e = kestrin_error_of([&] { api()->inject("claude1", "hi", false); });
  // The status shows twice because the detail already holds method, path, status and body, and
  // api_text puts the status in front again.
  EXPECT_EQ(api_text(e), R"(409 PATCH /api/sessions → 409 {"error":"not_running"})");
  EXPECT_TRUE(e.is_not_running());
  // A refusal need not be JSON; plain text is carried over word for word.
  peer_->script("POST", "/api/jobs", 404, "no jobs here");
  EXPECT_EQ(api_text(kestrin_error_of([&] { api()->report_job("d", "p", "{}"); })), "404 POST /api/jobs → 404 no jobs here");
}

// There is no explicit check for exceptions, since one that escaped from these calls would fail
// the test.
TEST_F(KestrinApiTest, FireAndForgetCallsStayQuiet) {
  peer_->script("*", "/api/macbook-clipboard", 500, "down");
  peer_->script("*", "/api/voice-recording-delete", 500, "down");
  api()->macbook_clipboard("x");
  api()->delete_voice_recording("k");
  // Being quiet must not mean being skipped: both requests really went out and both were answered
  // with 500.
  EXPECT_EQ(peer_->requests().size(), 2u);
  // Nothing listens on this port, which covers the failure where no answer comes at all, besides
  // the error status above.
  const auto closed = api("http://127.0.0.1:" + std::to_string(kestrin_test::closed_port()));
  closed->macbook_clipboard("x");
  closed->delete_voice_recording("k");
}

// The job text is parsed first, so bad text costs neither a token nor a request; the two checks at
// the end hold that order.
TEST_F(KestrinApiTest, ReportJobRefusesTextThatIsNotJsonBeforeSending) {
  const KestrinError e = kestrin_error_of([&] { api()->report_job("d1", "android", "nope"); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
  EXPECT_EQ(tokens_->asked, 0);
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(KestrinApiTest, TokenSourceDecidesTheTokenHeader) {
  // An empty token means no header at all, not a header with an empty value.
  tokens_ = std::make_shared<FakeTokens>("");
  peer_->script("GET", "/api/sessions", 200, "{}");
  api()->request_with("GET", "/api/sessions", std::nullopt, {}, {});
  EXPECT_EQ(only_request().header("x-session-token"), std::nullopt);
  EXPECT_TRUE(api()->token_headers().empty());

  tokens_ = std::make_shared<FakeTokens>("abc");
  EXPECT_EQ(api()->token_headers(), (KestrinApi::Pairs{{"x-session-token", "abc"}}));

  peer_->reset();
  // The source now fails instead of answering. The call must stop there with the signer's message,
  // and token() must report the same failure.
  tokens_->fails = true;
  const KestrinError e = kestrin_error_of([&] { api()->rename("a", "b"); });
  ASSERT_TRUE(std::holds_alternative<KestrinError::Other>(e.value)) << e.display();
  EXPECT_EQ(std::get<KestrinError::Other>(e.value).detail, "signer: signer refused");
  EXPECT_EQ(e.display(), kestrin_error_of([&] { api()->token(); }).display());
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(KestrinApiTest, NoAnswerIsANetworkFailure) {
  // With no HTTP status to report, the failure must be Network and not Api.
  const auto closed = api("http://127.0.0.1:" + std::to_string(kestrin_test::closed_port()));
  const KestrinError e = kestrin_error_of([&] { closed->account_mgr_state(); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(e.value)) << e.display();
}

TEST_F(KestrinApiTest, AccountManagerAnswersComeBackAsTheyRead) {
  peer_->script("POST", "/api/account-mgr/action", 200, R"({"b":1,"a":[]})");
  // The answer is parsed and written out again, so its keys come back sorted: "b" arrives first
  // and "a" leaves first.
  EXPECT_EQ(api()->account_mgr_action_text("wake-all", std::nullopt), R"({"a":[],"b":1})");
  peer_->script("GET", "/api/account-mgr/state", 200,
                R"({"accounts":[{"email":"o@x","isCurrent":true}],"loginUrl":null,"currentModel":"opus"})");
  // A null loginUrl must not make the whole answer unreadable.
  const auto state = api()->account_mgr_state();
  ASSERT_EQ(state.accounts.size(), 1u);
  EXPECT_TRUE(state.accounts[0].is_current);
  EXPECT_EQ(state.current_model, "opus");
}

}  // namespace
