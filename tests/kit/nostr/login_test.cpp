#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/child_process.h"
#include "tests/support/error_detail.h"
#include "kit/net/http.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/nostr/login.h"
#include "kit/nostr/signer.h"

namespace vesk::kit {
namespace {

// Gives a well-formed pubkey and fails only when asked to sign, so the login gets as far as
// signing.
class RefusingSigner final : public NostrSigner {
 public:
  std::string pubkey() override { return std::string(64, 'a'); }
  std::string sign_event(std::string) override { throw KitError{KitError::Signer{"the person said no"}}; }
};

// A loopback login server that validates the header with nostr-tools.
class LoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new kestrin_test::ChildProcess({"node", kestrin_test::peer_path("nip98-login-server.mjs")});
    // The server's first line is its port. Reading it also waits until the server is up, for at
    // most 20 seconds.
    auto line = server->read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value()) << "login server did not start";
    base = "http://127.0.0.1:" + *line;
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static json::Value last() { return json::parse(http::exchange("GET", base + "/last", {}, {}).body); }
  static int posts() { return std::stoi(std::string(http::exchange("GET", base + "/count", {}, {}).body)); }

  static KitError error_of(auto&& call) { return kestrin_test::kit_error_of(call); }

  static inline kestrin_test::ChildProcess* server = nullptr;
  static inline std::string base;
};

TEST_F(LoginTest, LogsInWithAValidNip98Header) {
  auto key = DeviceKey::generate();
  // The trailing slashes must be dropped before the path is joined: the URL the server saw and the
  // signed "u" tag both have a single slash there.
  SessionToken token = auth_login(base + "//", key->signer(), std::nullopt, std::nullopt);
  EXPECT_EQ(token, (SessionToken{"tok-1", key->pubkey_hex(), 100, 200}));
  json::Value seen = last();
  EXPECT_EQ(seen.find("problem")->kind(), json::Value::Kind::Null) << json::dump(seen);
  EXPECT_EQ(*seen.find("url")->if_string(), base + "/api/auth/session");
  EXPECT_EQ(*seen.find("content_type")->if_string(), "application/json");
  EXPECT_EQ(*seen.find("body")->if_string(), "");
  const json::Value& event = *seen.find("event");
  EXPECT_EQ(*event.find("kind")->as_u64(), 27235u);
  EXPECT_EQ(json::dump(*event.find("tags")),
            R"([["u",")" + base + R"(/api/auth/session"],["method","POST"]])");
  EXPECT_EQ(*event.find("content")->if_string(), "");
  const json::Value& raw = *seen.find("raw_headers");
  std::vector<std::string> names;
  // The raw headers are a flat list of name, value, name, value, so the even positions are the
  // names.
  for (std::size_t i = 0; i < raw.if_array()->size(); i += 2) names.push_back(*raw.if_array()->at(i).if_string());
  EXPECT_FALSE(std::ranges::count(names, "x-session-token"));
  auto auth = std::ranges::find(names, "authorization");
  ASSERT_NE(auth, names.end());
  // The order of the two headers is checked too: content-type follows authorization directly.
  EXPECT_EQ(*(auth + 1), "content-type");
}

TEST_F(LoginTest, RefusalsBecomeTypedErrors) {
  auto key = DeviceKey::generate();
  auto signer = key->signer();
  // A null product falls back to "VESK". The first case expects the signer's own key in the error,
  // the second the key "ab" instead. A 401 becomes LoginRejected when its code is "expired", and
  // the status is kept beside the code.
  const struct {
    std::string path;
    std::optional<std::string> product;
    KitError expected;
  } cases[] = {
      {"/a/unauthorized", std::nullopt, KitError{KitError::UnauthorisedPubkey{key->pubkey_hex(), "VESK"}}},
      {"/a/unauthorised-with-key", "Relay", KitError{KitError::UnauthorisedPubkey{"ab", "Relay"}}},
      {"/a/broken", std::nullopt, KitError{KitError::LoginRejected{"http_500", 500}}},
      {"/a/expired", std::nullopt, KitError{KitError::LoginRejected{"expired", 401}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { auth_login(base, signer, c.path, c.product); }), c.expected) << c.path;
  }
  EXPECT_EQ(error_of([&] { auth_login(base, signer, "/a/unauthorized", std::nullopt); }).display(),
            "key " + key->pubkey_hex() + " is not authorised for VESK");
  // Checks the kind of error alone, since its text comes from the JSON handling.
  KitError no_expiry = error_of([&] { auth_login(base, signer, "/a/no-expiry", std::nullopt); });
  EXPECT_TRUE(std::holds_alternative<KitError::Json>(no_expiry.value)) << no_expiry.display();
}

TEST_F(LoginTest, RefusingSignerLeavesTheServerUntouched) {
  // The server counts for the whole suite, so only the difference across the call means something.
  int before = posts();
  EXPECT_EQ(error_of([] { auth_login(base, std::make_shared<RefusingSigner>(), std::nullopt, std::nullopt); }),
            (KitError{KitError::Signer{"the person said no"}}));
  EXPECT_EQ(posts(), before);
}

}  // namespace
}  // namespace vesk::kit
