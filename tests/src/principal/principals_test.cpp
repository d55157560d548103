// The principal client against the scripted server: the bytes each route sends, and what it makes of answers.
#include <gtest/gtest.h>

#include <functional>

#include "kit/json/json.h"
#include "src/principal/principals.h"
#include "src/principal/principals_ffi.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

using kestrin::KestrinError;
using kestrin::PrincipalApi;
using kestrin::PrincipalClient;
using kestrin_test::FakeTokens;
using kestrin_test::kestrin_error_of;

// A record complete enough for onboarding() to read, used wherever that call has to succeed.
// Dropping "script" makes the read fail, and the "done" state makes the record not pending.
constexpr const char* kOnboarding = R"({"script":{"skip":"s","steps":[],"ask":{},"finish":{}},"state":"done"})";

// Fixture for the principal's client, reached in two ways: tests use PrincipalApi by value or the
// PrincipalClient handle, both against the same scripted peer and token source.
class PrincipalApiTest : public kestrin_test::ApiPeerSuite {
 protected:
  // The added slash checks that a base URL with a trailing slash still gives targets with a single
  // one.
  PrincipalApi api() { return PrincipalApi(peer_->base() + "/", tokens_); }
  // Returns the one request the peer saw. It uses EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value, and it hands back an empty request when there is
  // none, since front() on an empty vector is undefined. The caller's own checks then fail as
  // well.
  kestrin_test::ReceivedRequest only_request() {
    const auto all = peer_->requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? kestrin_test::ReceivedRequest{} : all.front();
  }
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
};

// Pins the wire format of each route in the table: method, encoded target, token header and exact
// body bytes with sorted keys.
TEST_F(PrincipalApiTest, EachRouteSendsItsMethodTargetAndBody) {
  struct Row {
    const char* name;
    std::function<void(const PrincipalClient&)> call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: none
  };
  // Filled by position, so the order of the struct's fields matters: each has a different value,
  // and a swap would show up in the expected body. The quote in the message checks JSON escaping.
  vesk::kit::ClientReport report{"principal-ios", "error", "m\"", "d", "s", "1.2", "iPhone", "w"};
  // The client adds some values itself: the version sent with the consent, and the confirm word
  // for deleting the account. Both signing calls post to one path: agreement_sign sends the event
  // text as a JSON string, agreement_sign_managed a typed name and consent. A device id stays one
  // path segment whatever it holds, so "../sessions/x?y#z" has its slashes, '?' and '#' escaped
  // and cannot reach another route or start a query.
  const Row rows[] = {
      {"me", [](auto& c) { c.me(); }, "GET", "/api/principal/me", nullptr},
      {"view", [](auto& c) { c.view(); }, "GET", "/api/principal/view", nullptr},
      {"account_state", [](auto& c) { c.account_state(); }, "GET", "/api/principal/account", nullptr},
      {"ai_consent", [](auto& c) { c.ai_consent(); }, "GET", "/api/principal/ai-consent", nullptr},
      {"set_ai_consent false", [](auto& c) { c.set_ai_consent(false); }, "POST", "/api/principal/ai-consent",
       R"({"consent":false,"version":"2026-10-19"})"},
      {"set_ai_consent true", [](auto& c) { c.set_ai_consent(true); }, "POST", "/api/principal/ai-consent",
       R"({"consent":true,"version":"2026-10-19"})"},
      {"delete_account", [](auto& c) { c.delete_account(); }, "POST", "/api/principal/account/delete",
       R"({"confirm":"DELETE"})"},
      {"agreement", [](auto& c) { c.agreement(); }, "GET", "/api/principal/agreement", nullptr},
      {"agreement_copy", [](auto& c) { c.agreement_copy(); }, "GET", "/api/principal/agreement/copy", nullptr},
      {"agreement_draft", [](auto& c) { c.agreement_draft("Ann", true); }, "POST", "/api/principal/agreement/draft",
       R"({"consent":true,"typed_name":"Ann"})"},
      {"agreement_sign", [](auto& c) { c.agreement_sign(R"({"id":"x","tags":[]})"); }, "POST",
       "/api/principal/agreement/sign", R"({"event":"{\"id\":\"x\",\"tags\":[]}"})"},
      {"agreement_sign_managed", [](auto& c) { c.agreement_sign_managed("Ann", false); }, "POST",
       "/api/principal/agreement/sign", R"({"consent":false,"typed_name":"Ann"})"},
      {"devices", [](auto& c) { c.devices(); }, "GET", "/api/principal/devices", nullptr},
      {"remove_device", [](auto& c) { c.remove_device("0f3c-a1"); }, "DELETE", "/api/principal/devices/0f3c-a1",
       nullptr},
      {"remove_device a/b", [](auto& c) { c.remove_device("a/b"); }, "DELETE", "/api/principal/devices/a%2Fb", nullptr},
      {"remove_device ../", [](auto& c) { c.remove_device("../sessions/x?y#z"); }, "DELETE",
       "/api/principal/devices/..%2Fsessions%2Fx%3Fy%23z", nullptr},
      {"support_views", [](auto& c) { c.support_views(); }, "GET", "/api/principal/support-views", nullptr},
      {"reset_environment", [](auto& c) { c.reset_environment(); }, "POST", "/api/principal/environment/reset", "{}"},
      {"onboarding", [](auto& c) { c.onboarding(); }, "GET", "/api/principal/onboarding", nullptr},
      {"onboarding_progress", [](auto& c) { c.onboarding_progress("done", 7); }, "POST", "/api/principal/onboarding",
       R"({"state":"done","step":7})"},
      {"ask_for", [](auto& c) { c.ask_for("a calendar", "chat"); }, "POST", "/api/principal/requests",
       R"({"request":"a calendar","source":"chat"})"},
      {"client_report", [report](auto& c) { c.client_report(report); }, "POST", "/api/principal/client-report",
       R"({"app_version":"1.2","client":"principal-ios","detail":"d","device":"iPhone","kind":"error",)"
       R"("message":"m\"","screen":"s","window":"w"})"},
  };
  // Two trailing slashes this time, and the expected targets still start with a single one.
  auto client = PrincipalClient::create(peer_->base() + "//", tokens_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    const std::string path = std::string(row.target).substr(0, std::string(row.target).find('?'));
    // The wildcard answer suits calls that want an object, and its unsigned_event is what
    // agreement_draft needs to return normally.
    peer_->script("*", path, 200, R"({"unsigned_event":{"kind":1}})");
    // The two onboarding routes need answers of their own: the GET must deliver a readable record,
    // which the wildcard answer is not, and the POST shows that an empty 204 is accepted.
    peer_->script("GET", "/api/principal/onboarding", 200, kOnboarding);
    peer_->script("POST", "/api/principal/onboarding", 204, "");
    row.call(*client);
    const auto r = only_request();
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, row.target);
    EXPECT_EQ(r.header("x-session-token"), "tok-1");
    // No body also means no content-type header. That differs from reset_environment, which sends
    // "{}".
    if (row.body == nullptr) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-type"), std::nullopt);
    } else {
      EXPECT_EQ(r.body, row.body);
    }
  }
}

// remove_device puts the id into the path, so the values that cannot stand as a segment are
// rejected up front. The id "../sessions/x?y#z" is accepted, because once its slashes are encoded
// it is no longer a dot segment.
TEST_F(PrincipalApiTest, IdsThatNameNoSegmentAreRefusedBeforeSending) {
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(kestrin_error_of([&] { api().remove_device(id); }),
              (KestrinError{KestrinError::InvalidInput{"id: not a path segment"}}))
        << id;
  }
  EXPECT_TRUE(peer_->requests().empty());
  // No token was requested either, so the check runs before the client prepares the request.
  EXPECT_EQ(tokens_->asked, 0);
}

// me() does not return the server's bytes but parses them and writes them again, which gives
// callers one stable form.
TEST_F(PrincipalApiTest, ObjectAnswersComeBackSortedAndCompact) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"b":1,"a":1.50})", R"({"a":1.5,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {" \n{\"n\":18446744073709551615,\"m\":-9223372036854775808} \t",
       R"({"m":-9223372036854775808,"n":18446744073709551615})"},
      {R"({"z":{"y":[{"b":null,"a":"\u00e9"}]}})", "{\"z\":{\"y\":[{\"a\":\"\u00e9\",\"b\":null}]}}"},
  };
  auto client = PrincipalClient::create(peer_->base(), tokens_);
  for (const auto& [answer, text] : rows) {
    peer_->script("GET", "/api/principal/me", 200, answer);
    EXPECT_EQ(client->me(), text) << answer;
  }
  // Valid JSON of the wrong type gets this fixed message.
  for (const char* answer : {"[]", "\"x\"", "null", "7"}) {
    peer_->script("GET", "/api/principal/me", 200, answer);
    EXPECT_EQ(kestrin_error_of([&] { client->me(); }), (KestrinError{KestrinError::Json{"expected a JSON object"}}))
        << answer;
  }
  // Text that is not exactly one JSON document gives the same kind of error but with another
  // detail, so the two cases can be told apart.
  for (const char* answer : {"{} {}", "", "{"}) {
    peer_->script("GET", "/api/principal/me", 200, answer);
    const KestrinError e = kestrin_error_of([&] { client->me(); });
    // Stops here on another error kind, since std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << answer << ": " << e.display();
    EXPECT_NE(std::get<KestrinError::Json>(e.value).detail, "expected a JSON object");
  }
  peer_->script("GET", "/api/principal/view", 403, R"({"error":"no_live_grant"})");
  EXPECT_EQ(kestrin_error_of([&] { client->view(); }),
            (KestrinError{KestrinError::Api{403, R"(GET /api/principal/view → 403 {"error":"no_live_grant"})"}}));
}

// agreement_draft returns the object under unsigned_event and drops the rest of the answer.
TEST_F(PrincipalApiTest, AgreementDraftAnswersTheInnerEvent) {
  // A missing key, a null and an event sent as a string all give the same Other error. An answer
  // that is not an object fails earlier, with a Json error.
  const std::pair<const char*, std::variant<std::string, KestrinError>> rows[] = {
      {R"({"unsigned_event":{"tags":[],"kind":30078},"other":1})", std::string(R"({"kind":30078,"tags":[]})")},
      {"{}", KestrinError{KestrinError::Other{"no unsigned_event"}}},
      {R"({"unsigned_event":"{\"kind\":1}"})", KestrinError{KestrinError::Other{"no unsigned_event"}}},
      {R"({"unsigned_event":null})", KestrinError{KestrinError::Other{"no unsigned_event"}}},
      {"[]", KestrinError{KestrinError::Json{"expected a JSON object"}}},
  };
  for (const auto& [answer, outcome] : rows) {
    peer_->script("POST", "/api/principal/agreement/draft", 200, answer);
    // The variant's alternative decides whether the row expects a returned text or a thrown error.
    if (const auto* text = std::get_if<std::string>(&outcome)) {
      EXPECT_EQ(api().agreement_draft("Ann", true), *text) << answer;
    } else {
      EXPECT_EQ(kestrin_error_of([&] { api().agreement_draft("Ann", true); }), std::get<KestrinError>(outcome))
          << answer;
    }
  }
}

// Consent needs the JSON boolean true. A missing key, "yes" and 1 read as no consent rather than
// as errors.
TEST_F(PrincipalApiTest, ConsentedOnlyForTrue) {
  const std::pair<const char*, bool> rows[] = {
      {R"({"consented":true,"version":"2026-10-19"})", true},
      {R"({"consented":false})", false},
      {R"({"consented":"yes"})", false},
      {R"({"consented":1})", false},
      {R"({})", false},
  };
  for (const auto& [answer, consented] : rows) {
    peer_->script("GET", "/api/principal/ai-consent", 200, answer);
    EXPECT_EQ(api().ai_consented(), consented) << answer;
  }
  // An array is not taken as "no consent": it throws, so a malformed answer stays distinct from a
  // refusal.
  peer_->script("GET", "/api/principal/ai-consent", 200, "[true]");
  EXPECT_EQ(kestrin_error_of([&] { api().ai_consented(); }),
            (KestrinError{KestrinError::Json{"expected a JSON object"}}));
}

// set_ai_consent and ask_for return nothing and look only at the status, so a 200 with a body that
// is not JSON and an empty 201 both pass. onboarding(), by contrast, must be able to read its
// answer.
TEST_F(PrincipalApiTest, NothingRoutesAcceptAnySuccessAndOnboardingReadsItsRecord) {
  peer_->script("POST", "/api/principal/ai-consent", 200, "not json");
  peer_->script("POST", "/api/principal/requests", 201, "");
  api().set_ai_consent(true);
  api().ask_for("x", "y");
  peer_->script("GET", "/api/principal/onboarding", 200, kOnboarding);
  const kestrin::Onboarding o = api().onboarding();
  EXPECT_EQ(o.state, "done");
  EXPECT_FALSE(kestrin::principal_onboarding::pending(o));
  peer_->script("GET", "/api/principal/onboarding", 200, R"({"state":"new"})");
  const KestrinError e = kestrin_error_of([&] { api().onboarding(); });
  ASSERT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << e.display();
  // The error text has to name the absent key, which tells a caller what was wrong with the
  // record.
  EXPECT_NE(e.display().find("script"), std::string::npos) << e.display();
}

// The token is fetched before anything is sent, so when that fails the account deletion never
// reaches the server and the caller gets an Other error.
TEST_F(PrincipalApiTest, AFailingTokenSourceSendsNothing) {
  // Set before the call; the client shares this object and so sees the change.
  tokens_->fails = true;
  const KestrinError e = kestrin_error_of([&] { api().delete_account(); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Other>(e.value)) << e.display();
  EXPECT_TRUE(peer_->requests().empty());
}

}  // namespace
