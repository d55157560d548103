// The principal's NIP-98 login against a login peer that checks the header with nostr-tools, and the wording of
// a failed sign-in by key.
#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "kit/net/http.h"
#include "kit/nostr/signer.h"
#include "src/principal/principals.h"
#include "src/principal/principals_ffi.h"
#include "tests/support/api_fakes.h"
#include "tests/support/child_process.h"

namespace {

using kestrin::KestrinError;
using kestrin_test::kestrin_error_of;
namespace json = vesk::kit::json;

class PrincipalLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new kestrin_test::ChildProcess({"node", kestrin_test::peer_path("nip98-login-server.mjs")});
    const auto line = server_->read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value()) << "login server did not start";
    base_ = "http://127.0.0.1:" + *line;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static json::Value last() { return json::parse(vesk::kit::http::exchange("GET", base_ + "/last", {}, {}).body); }

  static inline kestrin_test::ChildProcess* server_ = nullptr;
  static inline std::string base_;
};

TEST_F(PrincipalLoginTest, SignsForThePrincipalSessionUrl) {
  auto key = vesk::kit::DeviceKey::generate();
  const vesk::kit::SessionToken token = kestrin::principals_ffi::principal_login(base_ + "///", key->signer(), "VESK");
  EXPECT_EQ(token, (vesk::kit::SessionToken{"tok-1", key->pubkey_hex(), 100, 200}));
  const json::Value seen = last();
  EXPECT_TRUE(seen.find("problem")->is_null()) << json::dump(seen);
  EXPECT_EQ(*seen.find("method")->if_string(), "POST");
  EXPECT_EQ(*seen.find("url")->if_string(), base_ + "/api/principal/session");
  EXPECT_EQ(json::dump(*seen.find("event")->find("tags")),
            R"([["u",")" + base_ + R"(/api/principal/session"],["method","POST"]])");
}

TEST_F(PrincipalLoginTest, RefusalsAndBadTokensBecomeCoreErrors) {
  auto key = vesk::kit::DeviceKey::generate();
  auto signer = key->signer();
  EXPECT_EQ(kestrin_error_of([&] { kestrin::PrincipalApi::login(base_ + "/not-a-principal", *signer, "VESK"); }),
            (KestrinError{KestrinError::Other{"login refused (403): not_a_principal"}}));
  EXPECT_EQ(kestrin_error_of([&] { kestrin::PrincipalApi::login(base_ + "/unauthorized/", *signer, "Kestrin"); }),
            (KestrinError{KestrinError::Other{"key " + key->pubkey_hex() + " is not authorised for Kestrin"}}));
  const KestrinError no_expiry =
      kestrin_error_of([&] { kestrin::PrincipalApi::login(base_ + "/no-expiry", *signer, "VESK"); });
  EXPECT_TRUE(std::holds_alternative<KestrinError::Json>(no_expiry.value)) << no_expiry.display();
  EXPECT_TRUE(std::holds_alternative<KestrinError::Network>(
      kestrin_error_of([&] { kestrin::PrincipalApi::login("http://127.0.0.1:9", *signer, "VESK"); }).value));
}

TEST(PrincipalSignInProblemTest, EachFailureGetsItsSentence) {
  const std::string not_yet = "This key has no access here yet. Send Orik your public key below so he can add it.";
  const std::string owner = "This is the owner's key: use the normal sign-in above.";
  const std::string withdrawn = "Your access has been withdrawn.";
  const std::string unauthorised = "key abcd is not authorised for VESK";
  struct Row {
    std::optional<std::uint16_t> status;
    std::string detail;
    std::string sentence;
  };
  const Row rows[] = {
      {403, "login refused (403): not_a_principal", not_yet},
      {std::nullopt, "login refused (403): not_a_principal", not_yet},
      {std::nullopt, "login refused (403): not_a_principal ", not_yet},
      {std::nullopt, "login refused (403): not_a_principal_yet", "login refused (403): not_a_principal_yet"},
      {403, "login refused (403): not_a_principal_yet", withdrawn},
      {std::nullopt, "login refused (409): owner_key_use_auth_session", owner},
      {403, "login refused (409): owner_key_use_auth_session", owner},
      {std::nullopt, "Login refused (403): not_a_principal", "Login refused (403): not_a_principal"},
      {std::nullopt, "login refused (403) not_a_principal", "login refused (403) not_a_principal"},
      {std::nullopt, unauthorised, unauthorised},
      {std::nullopt, "", "Sign-in failed."},
      {std::nullopt, " \t ", "Sign-in failed."},
      {403, "", withdrawn},
      {500, "  boom ", "  boom "},
      {std::nullopt, "network: connection refused", "network: connection refused"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kestrin::principals_ffi::principal_sign_in_problem(row.status, row.detail), row.sentence)
        << row.detail << " / " << (row.status ? std::to_string(*row.status) : "none");
  }
}

}  // namespace
