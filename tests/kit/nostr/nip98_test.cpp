/*
 * Checks the Nostr HTTP login helpers against exact strings and tables. Event text is signed by a
 * device key and wrapped in a base64 authorization header, which a Node child process then judges.
 * The server's reply is covered as a refusal, sorted by status and body into a LoginRefusal, and
 * as a session token that is read, written back and tested for renewal. The tests share no state.
 */
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"
#include "kit/clock.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/nostr/nip98.h"
#include "kit/nostr/signer.h"

namespace vesk::kit::nip98 {
namespace {

TEST(Nip98, UnsignedEventHasTheExactForm) {
  EXPECT_EQ(unsigned_event("pk", "https://h/x?a=1", "get", 17, std::nullopt),
            R"({"pubkey":"pk","created_at":17,"kind":27235,"tags":[["u","https://h/x?a=1"],["method","GET"]],)"
            R"("content":""})");
  EXPECT_EQ(unsigned_event("pk", "u", "post", -1, "n1"),
            R"({"pubkey":"pk","created_at":-1,"kind":27235,"tags":[["u","u"],["method","POST"],["nonce","n1"]],)"
            R"("content":""})");
  // The sharp s becomes SS, so upper-casing goes beyond ASCII. An empty nonce still yields a tag,
  // unlike nullopt, and the newline comes out as a two-character JSON escape.
  EXPECT_EQ(unsigned_event("pk", "u\n", "pa\xC3\x9F", 0, ""),
            R"({"pubkey":"pk","created_at":0,"kind":27235,"tags":[["u","u\n"],["method","PASS"],["nonce",""]],)"
            R"("content":""})");
}

TEST(Nip98, AuthorizationHeaderIsPaddedBase64OfTheText) {
  // Three bytes fill one base64 group and need no padding; the fourth byte in the next case opens
  // a second group, hence the ==.
  EXPECT_EQ(authorization_header("{}x"), "Nostr e314");
  EXPECT_EQ(authorization_header("{}xy"), "Nostr e314eQ==");
  EXPECT_EQ(authorization_header(""), "Nostr ");
}

TEST(Nip98, HeaderOfADeviceKeySignatureValidatesInNostrTools) {
  auto key = DeviceKey::generate();
  const std::string url = "https://box.example/api/auth/session?x=1";
  std::string event = unsigned_event(key->pubkey_hex(), url, "post", kit::now_ms() / 1000, std::nullopt);
  std::string header = authorization_header(key->signer()->sign_event(event));
  json::Value request = json::parse(R"([{"op":"validate98"},{"op":"validate98"}])");
  for (auto& r : *request.if_array()) {
    r.set("header", json::Value(header));
    r.set("url", json::Value(url));
  }
  // The event was built for "post", which is upper-cased, so POST matches and the same header must
  // fail for GET.
  request.if_array()->at(0).set("method", "POST");
  request.if_array()->at(1).set("method", "GET");
  std::string out = kestrin_test::run_peer({"node", kestrin_test::peer_path("nostr-peer.mjs")}, json::dump(request));
  json::Value answers = json::parse(out);
  EXPECT_EQ(json::dump(answers.if_array()->at(0)), R"({"ok":true})");
  EXPECT_NE(json::dump(answers.if_array()->at(1)), R"({"ok":true})");  // another method is refused
}

TEST(Nip98, LoginRefusalTable) {
  using U = LoginRefusal::UnauthorisedPubkey;
  using R = LoginRefusal::Rejected;
  // A missing or non-string pubkey falls back to the signer passed in. Without a readable string
  // error, the code is built from the status, so 502 gives http_502.
  const struct {
    std::uint16_t status;
    std::string_view body;
    LoginRefusal expected;
  } cases[] = {
      {401, R"({"error":"unauthorised_pubkey"})", U{"signer"}},
      {403, R"({"error":"unauthorized_pubkey"})", U{"signer"}},
      {401, R"({"error":"unauthorised_pubkey","pubkey":"ab"})", U{"ab"}},
      {401, R"({"error":"unauthorised_pubkey","pubkey":7})", U{"signer"}},
      {403, R"({"error":"suspended"})", R{"suspended", 403}},
      {502, "<html>bad gateway</html>", R{"http_502", 502}},
      {400, R"({"error":42})", R{"http_400", 400}},
      {403, R"({"error":"UNAUTHORISED_PUBKEY"})", R{"UNAUTHORISED_PUBKEY", 403}},
      {500, R"(["error"])", R{"http_500", 500}},
      {500, "", R{"http_500", 500}},
      {409, R"({"error":"a"} trailing)", R{"http_409", 409}},
  };
  for (const auto& c : cases) EXPECT_EQ(login_refusal(c.status, c.body, "signer"), c.expected) << c.body;
}

TEST(Nip98, SessionTokenReading) {
  SessionToken t = read_session_token(R"({"expires_at":4,"extra":{"x":[1]},"pubkey":"p","issued_at":3,"token":"t"})");
  EXPECT_EQ(t, (SessionToken{"t", "p", 3, 4}));
  EXPECT_EQ(write_session_token(t), R"({"token":"t","pubkey":"p","issued_at":3,"expires_at":4})");
  // Besides missing and mistyped fields, a repeated token, the exponent form 1e3 and
  // 9223372036854775808, one above the int64 maximum, are refused.
  const std::string_view refused[] = {
      R"({"token":"t","pubkey":"p","issued_at":3})",
      R"({"token":"t","pubkey":"p","issued_at":1.5,"expires_at":4})",
      R"({"token":"t","pubkey":"p","issued_at":3,"expires_at":4,"token":"u"})",
      R"({"token":1,"pubkey":"p","issued_at":3,"expires_at":4})",
      R"({"token":"t","pubkey":"p","issued_at":3,"expires_at":1e3})",
      R"({"token":"t","pubkey":"p","issued_at":3,"expires_at":9223372036854775808})",
      R"({"token":"t","pubkey":null,"issued_at":3,"expires_at":4})",
      "not json",
  };
  for (auto text : refused) {
    EXPECT_TRUE(kestrin_test::kit_error_text([&] { read_session_token(text); }).starts_with("json: ")) << text;
  }
}

TEST(Nip98, RenewalIsDueSevenDaysBeforeExpiry) {
  SessionToken t{"t", "p", 0, 1'000'000};
  // Seven days are 604800 seconds, so renewal falls due at 395200: 395199 is still too early, and
  // the boundary itself counts as due.
  EXPECT_FALSE(needs_renewal(t, 1'000'000 - 604800 - 1));
  EXPECT_TRUE(needs_renewal(t, 1'000'000 - 604800));
  EXPECT_TRUE(needs_renewal(t, 2'000'000));
  // Plain int64 arithmetic would overflow here, taking seven days from the minimum, so the
  // comparison has to hold at both ends of the range.
  SessionToken far_past{"t", "p", 0, std::numeric_limits<std::int64_t>::min()};
  EXPECT_TRUE(needs_renewal(far_past, std::numeric_limits<std::int64_t>::min()));
  SessionToken far_future{"t", "p", 0, std::numeric_limits<std::int64_t>::max()};
  EXPECT_FALSE(needs_renewal(far_future, std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
}  // namespace vesk::kit::nip98
