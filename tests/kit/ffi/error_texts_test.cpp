// Error texts quote nothing they read: a damaged text that holds a secret, through the token reader a shell calls
// and one answer reader of each family against the scripted server, fails with a text that names the place and the
// kind of fault and holds no 8 characters in a row of the secret.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/ffi/buffer.h"
#include "kit/kit_error.h"
#include "kit/link/link_client.h"
#include "kit/nostr/login.h"
#include "kit/nostr/signer.h"
#include "src/api/kestrin_api.h"
#include "src/error.h"
#include "src/principal/principal_email.h"
#include "src/rescue/net_restore.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/ffi_support.h"

namespace {
namespace quiet_errors {

const std::string kToken = "st-5f0c2e9a7b1d4c8e9f60a1b2c3d4e5f6a7b8";
const std::string kDigits = "8392017465019384";

struct Damage {
  std::string name;
  std::string text;    // a session token answer, damaged
  std::string secret;  // what no error text may quote
};

std::vector<Damage> damages() {
  const std::string rest = R"(","pubkey":"p","issued_at":1,"expires_at":2})";
  return {
      {"cut inside a string", R"({"pubkey":"p","issued_at":1,"expires_at":2,"token":")" + kToken, kToken},
      {"a raw line feed", R"({"token":")" + kToken.substr(0, 14) + "\n" + kToken.substr(14) + rest, kToken},
      {"a control character", R"({"token":")" + kToken + "\x01" + rest, kToken},
      {"a bare word", R"({"token":)" + kToken + R"(,"pubkey":"p","issued_at":1,"expires_at":2})", kToken},
      {"a wrong type", R"({"token":"t","pubkey":"p","issued_at":")" + kToken + R"(","expires_at":2})", kToken},
      {"a wrong type beside the token", R"({"token":")" + kToken + R"(","pubkey":"p","issued_at":"1","expires_at":2})",
       kToken},
      {"a bad escape", R"({"token":")" + kToken + R"(\q)" + rest, kToken},
      {"a bad unicode escape", R"({"token":")" + kToken + R"(\u12x4)" + rest, kToken},
      {"a number where text is due", R"({"token":)" + kDigits + R"(,"pubkey":"p","issued_at":1,"expires_at":2})",
       kDigits},
      {"an overflowing number", R"({"token":"t","pubkey":"p","issued_at":1e)" + kDigits + R"(,"expires_at":2})",
       kDigits},
  };
}

// The first run of 8 characters of the secret the text holds, or "".
std::string quoted_part(const std::string& text, const std::string& secret) {
  for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 8)) != std::string::npos) return secret.substr(i, 8);
  }
  return "";
}

std::string text_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vesk::kit::KitError& e) {
    return e.display();
  } catch (const kestrin::KestrinError& e) {
    return e.display();
  }
  return "no error";
}

class ErrorTexts : public ::testing::Test {
 protected:
  // Every damaged answer through `call`: an error whose text quotes nothing and, where `place` says so, ends with
  // the place where reading stopped.
  void expect_quiet(const std::string& family, const std::function<void(const Damage&)>& call, bool place = true) {
    for (const Damage& d : damages()) {
      const std::string text = text_of([&] { call(d); });
      SCOPED_TRACE(family + ", " + d.name + ": " + text);
      EXPECT_NE(text, "no error");
      EXPECT_EQ(quoted_part(text, d.secret), "");
      if (place) {
        EXPECT_NE(text.find(" at line "), std::string::npos);
        EXPECT_NE(text.find(", column "), std::string::npos);
      }
    }
  }

  kestrin_test::ApiPeer peer_;
};

TEST_F(ErrorTexts, TheTokenReaderAShellCalls) {
  expect_quiet("session_token_parse", [](const Damage& d) {
    KestrinCallStatus status = kestrin_test::fresh_status();
    KestrinBuffer out = kestrin_ffi_vesk_client_kit_fn_func_session_token_parse(kestrin_test::buffer_of(d.text), &status);
    vesk::kit::ffi::free_buffer(out);
    if (status.code == 0) return;
    const std::vector<std::uint8_t> error(status.error_buffer.data, status.error_buffer.data + status.error_buffer.length);
    vesk::kit::ffi::free_buffer(status.error_buffer);
    // The serialised error: its text as it crosses to the shell.
    throw vesk::kit::KitError{vesk::kit::KitError::Json{std::string(error.begin(), error.end())}};
  });
}

TEST_F(ErrorTexts, TheLoginAnswer) {
  auto key = vesk::kit::DeviceKey::generate();
  expect_quiet("login", [&](const Damage& d) {
    peer_.script("POST", "/api/auth/session", 200, d.text);
    vesk::kit::auth_login(peer_.base(), key->signer(), std::nullopt, std::nullopt);
  });
}

// The link client reads its answers leniently: a text that does not read is a refusal with a fixed reason.
TEST_F(ErrorTexts, TheLinkClaimAnswer) {
  auto key = vesk::kit::DeviceKey::generate();
  auto client = vesk::kit::LinkClient::create(peer_.base());
  expect_quiet(
      "link",
      [&](const Damage& d) {
        peer_.script("POST", "/api/auth/link/claim", 200, d.text);
        client->claim(key->signer(), std::string(43, 'A'), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      },
      false);
}

TEST_F(ErrorTexts, TheRescueLoginAnswer) {
  auto api = kestrin::KestrinApi::create(peer_.base(), std::make_shared<kestrin_test::FakeTokens>());
  for (const Damage& d : damages()) {
    // The relay's answer with the rescue password where the token stood.
    std::string text = d.text;
    for (const char* key : {"\"token\"", "\"pubkey\"", "\"issued_at\"", "\"expires_at\""}) {
      text.replace(text.find(key), std::string(key).size(), std::string(key) == "\"token\"" ? "\"password\"" : "\"user\"");
    }
    peer_.script("POST", "/api/netrestore/rescue", 200, text);
    const std::string error = text_of([&] { api->hetzner_rescue(R"({"kind":27304})"); });
    SCOPED_TRACE(d.name + ": " + error);
    EXPECT_EQ(quoted_part(error, d.secret), "");
  }
}

// The e-mail sign-in's answers are general values: a text that does not read is "not a JSON object" on its route,
// which quotes nothing either.
TEST_F(ErrorTexts, TheEmailSignInAnswer) {
  const kestrin::EmailSignInApi api(peer_.base());
  expect_quiet(
      "e-mail sign-in",
      [&](const Damage& d) {
        peer_.script("POST", "/api/signin/email/verify", 200, d.text);
        api.verify_code("a@b.c", "123456", kestrin::DeviceInfo{"dev-1", "Pixel 9", "android"});
      },
      false);
}

}  // namespace quiet_errors
}  // namespace
