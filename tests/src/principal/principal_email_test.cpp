// E-mail sign-in: the pure rules (links, codes, wording, the kept session) and the four routes against the
// scripted server, which carry no session token.
#include <gtest/gtest.h>

#include <set>

#include "kit/json/json.h"
#include "src/principal/principal_email.h"
#include "src/principal/principals_ffi.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"

namespace {

using kestrin::DeviceInfo;
using kestrin::EmailSession;
using kestrin::EmailSignInApi;
using kestrin::KestrinError;
using kestrin_test::kestrin_error_of;
namespace email = kestrin::principal_email;

const std::string kToken43(43, 'a');

TEST(SignInLinkTest, TakesTheTokenOfBothLinkForms) {
  const std::string t32 = "A-_" + std::string(29, 'z');
  const std::string t64(64, '9');
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"zizizirirav://signin/" + kToken43, kToken43},
      {"  zizizirirav://signin/" + kToken43 + "\n", kToken43},
      {"zizizirirav://signin/" + kToken43 + "/", kToken43},
      {"zizizirirav://signin/" + kToken43 + "?from=mail", kToken43},
      {"zizizirirav://signin/" + kToken43 + "/#x", kToken43},
      {"zizizirirav://signin/" + t32, t32},
      {"zizizirirav://signin/" + t64, t64},
      {"zizizirirav://signin/" + std::string(31, 'a'), std::nullopt},
      {"zizizirirav://signin/" + std::string(65, 'a'), std::nullopt},
      {"zizizirirav://signin/" + kToken43 + "/more", std::nullopt},
      {"zizizirirav://signin/" + kToken43 + "//", std::nullopt},
      {"zizizirirav://signin/" + kToken43 + ".html", std::nullopt},
      {"zizizirirav://signin/", std::nullopt},
      {"ZIZIZIRIRAV://signin/" + kToken43, std::nullopt},
      {"https://vesk.example:8443/open/signin/" + kToken43, kToken43},
      {"https://vesk.example/open/signin/" + kToken43 + "?a=b", kToken43},
      {"https:///open/signin/" + kToken43, std::nullopt},
      {"https://vesk.example/x/open/signin/" + kToken43, std::nullopt},
      {"https://vesk.example", std::nullopt},
      {"http://vesk.example/open/signin/" + kToken43, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, token] : rows) EXPECT_EQ(email::sign_in_link_parse(link), token) << link;
}

TEST(SignInCodeTest, KeepsTheFirstSixDigits) {
  const std::pair<const char*, const char*> rows[] = {
      {"123 456", "123456"},       {"12 34 56 78", "123456"}, {"12-3", "123"}, {"no digits", ""}, {"", ""},
      {"\u0661\u0662 123", "123"},
  };
  for (const auto& [raw, code] : rows) EXPECT_EQ(email::email_sign_in_clean_code(raw), code) << raw;
}

TEST(SignInWordingTest, EachFailureGetsItsSentence) {
  using E = KestrinError;
  const std::pair<E, std::string> rows[] = {
      {E{E::Api{429, "too_many_requests"}}, "Too many emails in a short time. Wait a few minutes, then ask again."},
      {E{E::Api{429, "too_many_codes_for_address"}},
       "Too many wrong codes. Use the link in the email, or ask for a new one in 15 minutes."},
      {E{E::Api{400, "invalid_code"}},
       "That code didn't work. Check the newest email: codes work once and last 15 minutes."},
      {E{E::Api{410, "link_expired_or_used"}}, "That link has been used or has expired. Ask for a new email below."},
      {E{E::Api{401, "principal_revoked: by owner"}}, "Your access has been withdrawn."},
      {E{E::Api{400, "email_invalid"}}, "That doesn't look like an email address."},
      {E{E::Api{429, "HTTP 429"}}, "Can't reach VESK right now. Try again in a moment."},
      {E{E::Api{503, "HTTP 503"}}, "Can't reach VESK right now. Try again in a moment."},
      {E{E::Api{404, "HTTP 404"}}, "http 404: HTTP 404"},
      {E{E::Api{400, "HTTP 400"}}, "http 400: HTTP 400"},
      {E{E::Network{"too_many_requests"}}, "network: too_many_requests"},
      {E{E::Json{"no token"}}, "json: no token"},
      {E{E::Other{""}}, "Sign-in failed."},
  };
  for (const auto& [error, sentence] : rows)
    EXPECT_EQ(email::email_sign_in_explain(error), sentence) << error.display();

  EXPECT_EQ(email::email_sign_in_explain_failure(std::nullopt, "connection refused"), "network: connection refused");
  EXPECT_EQ(email::email_sign_in_explain_failure(403, "link_expired_or_used"),
            "That link has been used or has expired. Ask for a new email below.");
  EXPECT_EQ(email::email_sign_in_explain_failure(429, ""), "Can't reach VESK right now. Try again in a moment.");
}

TEST(EmailSessionFormTest, WritesAndReadsTheKeptForm) {
  const EmailSession owner{"a@b.c", "pk", "rt", 5, "owner"};
  EXPECT_EQ(email::email_session_json(owner),
            R"({"email":"a@b.c","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":5,"role":"owner"})");
  EXPECT_EQ(email::email_session_parse(email::email_session_json(owner)), owner);

  const EmailSession old{"a@b.c", "pk", "rt", -9223372036854775807 - 1, "principal"};
  const std::pair<std::string, std::optional<EmailSession>> rows[] = {
      {R"({"email":"a@b.c","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":-9223372036854775808})", old},
      {R"( {"x":[1],"refreshExpiresAt":5,"role":"Owner","email":"a@b.c","pubkey":"pk","refreshToken":"rt"} )",
       EmailSession{"a@b.c", "pk", "rt", 5, "Owner"}},
      {R"(["a@b.c","pk","rt",5])", EmailSession{"a@b.c", "pk", "rt", 5, "principal"}},
      {R"(["a@b.c","pk","rt",5,"owner"])", owner},
      {R"({"email":"a@b.c","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":5.5})", std::nullopt},
      {R"({"email":"a@b.c","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":9223372036854775808})", std::nullopt},
      {R"({"email":"a@b.c","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":"5"})", std::nullopt},
      {R"({"email":"a@b.c","pubkey":"pk","refreshExpiresAt":5})", std::nullopt},
      {R"({"email":"a@b.c","email":"x","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":5})", std::nullopt},
      {R"({"email":"a@b.c","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":5} x)", std::nullopt},
      {R"({"email":"a@b.c","pubkey":"pk","refreshToken":"rt","refreshExpiresAt":5,"role":null})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, session] : rows) EXPECT_EQ(email::email_session_parse(text), session) << text;
  EXPECT_EQ(email::email_session_json(*email::email_session_parse(R"(["a","b","c",1])")),
            R"({"email":"a","pubkey":"b","refreshToken":"c","refreshExpiresAt":1,"role":"principal"})");
}

// ---- the routes

const DeviceInfo kDevice{"dev-1", "Pixel 9", "android"};
constexpr const char* kSigned =
    R"({"token":"t","pubkey":"pk","issued_at":1,"expires_at":2,"refresh_token":"r","refresh_expires_at":3,)"
    R"("email":"server@x.com","role":"owner"})";

class EmailSignInTest : public kestrin_test::ApiPeerSuite {
 protected:
  EmailSignInApi api() const { return EmailSignInApi(peer_->base() + "//"); }
  kestrin_test::ReceivedRequest only_request() {
    const auto all = peer_->requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? kestrin_test::ReceivedRequest{} : all.front();
  }
};

TEST_F(EmailSignInTest, RequestSendsTheTrimmedAddressWithoutAToken) {
  peer_->script("POST", "/api/signin/email/request", 200, R"({"ok":true})");
  api().request(" Foo@X.com \t");
  const auto r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/signin/email/request");
  EXPECT_EQ(r.body, R"({"email":"Foo@X.com"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(vesk::kit::json::dump(vesk::kit::json::Value(name)));
  for (const char* transport : {"\"Host\"", "\"Accept\"", "\"Content-Length\"", "\"Accept-Encoding\""}) {
    names.erase(transport);
  }
  EXPECT_EQ(names, std::set<std::string>{"\"content-type\""});
}

TEST_F(EmailSignInTest, VerifyCodeSendsEveryDigitAndKeepsTheAddressLowered) {
  peer_->script("POST", "/api/signin/email/verify", 200, kSigned);
  const kestrin::EmailSigned s = api().verify_code(" Foo@X.com", "12-34-56-7", kDevice);
  EXPECT_EQ(
      only_request().body,
      R"({"code":"1234567","device_id":"dev-1","device_name":"Pixel 9","email":"Foo@X.com","platform":"android"})");
  EXPECT_EQ(s.session, (EmailSession{"foo@x.com", "pk", "r", 3, "owner"}));
  EXPECT_EQ(s.token, (vesk::kit::SessionToken{"t", "pk", 1, 2}));
}

TEST_F(EmailSignInTest, VerifyLinkKeepsNoAddress) {
  peer_->script("POST", "/api/signin/email/verify", 200, kSigned);
  const kestrin::EmailSigned s = api().verify_link(kToken43, kDevice);
  EXPECT_EQ(only_request().body,
            R"({"device_id":"dev-1","device_name":"Pixel 9","platform":"android","token":")" + kToken43 + R"("})");
  EXPECT_EQ(s.session.email, "");
}

TEST_F(EmailSignInTest, AnswersBecomeSessionsOrTypedErrors) {
  using E = KestrinError;
  struct Row {
    int status;
    std::string body;
    std::variant<std::string, E> outcome;  // the kept role, or the error
  };
  const std::string base = R"("token":"t","pubkey":"pk","expires_at":2,"refresh_token":"r")";
  const Row rows[] = {
      {200, "{" + base + R"(,"issued_at":1,"refresh_expires_at":3,"role":"Owner"})", std::string("principal")},
      {200, "{" + base + R"(,"issued_at":1,"refresh_expires_at":3})", std::string("principal")},
      {201, "{" + base + R"(,"issued_at":1,"refresh_expires_at":3,"role":"owner"})", std::string("owner")},
      {200, "{" + base + R"(,"issued_at":1})", E{E::Json{"no refresh_expires_at"}}},
      {200, "{" + base + R"(,"issued_at":"1","refresh_expires_at":3})", E{E::Json{"no issued_at"}}},
      {200, "{" + base + R"(,"issued_at":1.0,"refresh_expires_at":3})", E{E::Json{"no issued_at"}}},
      {200, "[]", E{E::Json{"/api/signin/email/verify: not a JSON object"}}},
      {200, "", E{E::Json{"/api/signin/email/verify: not a JSON object"}}},
      {502, "", E{E::Api{502, "HTTP 502"}}},
      {400, R"({"error":"   "})", E{E::Api{400, "HTTP 400"}}},
      {400, R"({"error":7})", E{E::Api{400, "HTTP 400"}}},
      {429, R"({"error":"too_many_requests"})", E{E::Api{429, "too_many_requests"}}},
      {401, R"({"error":" principal_revoked "})", E{E::Api{401, " principal_revoked "}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    peer_->script("POST", "/api/signin/email/verify", row.status, row.body);
    if (const auto* role = std::get_if<std::string>(&row.outcome)) {
      EXPECT_EQ(api().verify_code("a@b.c", "1", kDevice).session.role, *role);
    } else {
      EXPECT_EQ(kestrin_error_of([&] { api().verify_code("a@b.c", "1", kDevice); }), std::get<E>(row.outcome));
    }
  }
  peer_->script("POST", "/api/signin/email/verify", 401, R"({"error":"principal_revoked_by_owner"})");
  EXPECT_EQ(email::email_sign_in_explain(kestrin_error_of([&] { api().verify_code("a@b.c", "1", kDevice); })),
            "Your access has been withdrawn.");
}

TEST_F(EmailSignInTest, RefreshReadsTheTokenAndKeepsTheStatus) {
  const EmailSession session{"a@b.c", "pk", "r\"1", 3, "principal"};
  peer_->script("POST", "/api/signin/refresh", 200, R"({"token":"t2","pubkey":"pk","issued_at":5,"expires_at":6})");
  EXPECT_EQ(api().refresh(session), (vesk::kit::SessionToken{"t2", "pk", 5, 6}));
  EXPECT_EQ(only_request().body, R"({"refresh_token":"r\"1"})");
  peer_->script("POST", "/api/signin/refresh", 401, R"({"error":"refresh_expired"})");
  EXPECT_EQ(kestrin_error_of([&] { api().refresh(session); }),
            (KestrinError{KestrinError::Api{401, "refresh_expired"}}));
  peer_->script("POST", "/api/signin/refresh", 200, R"({"token":"t2","pubkey":"pk","issued_at":5})");
  EXPECT_EQ(kestrin_error_of([&] { api().refresh(session); }), (KestrinError{KestrinError::Json{"no expires_at"}}));
}

TEST_F(EmailSignInTest, SignOutIsQuietWhateverHappens) {
  const EmailSession session{"a@b.c", "pk", "r", 3, "principal"};
  peer_->script("POST", "/api/signin/signout", 500, "<html>");
  api().sign_out(session);
  EXPECT_EQ(only_request().body, R"({"refresh_token":"r"})");
  EmailSignInApi("http://127.0.0.1:9").sign_out(session);
  EmailSignInApi("not a url").sign_out(session);
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(
      kestrin_error_of([&] { EmailSignInApi("http://127.0.0.1:9").request("a@b.c"); }).value));
}

TEST_F(EmailSignInTest, TheExportedObjectCallsTheSameRoutes) {
  peer_->script("POST", "/api/signin/email/verify", 200, kSigned);
  auto object = kestrin::EmailSignIn::create(peer_->base() + "/");
  EXPECT_EQ(object->verify_code("A@B.C", "123 456", kDevice).session.email, "a@b.c");
  EXPECT_EQ(only_request().target, "/api/signin/email/verify");
}

}  // namespace
