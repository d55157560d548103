// A rescue from end to end against the scripted API peer as both the relay and the server's agent: sign in, list
// the hosts, grant one, open the sealed channel, work in its terminal, and open the disk key an encrypted server
// asks for inside the channel.
#include <gtest/gtest.h>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "kit/nostr/signer.h"
#include "src/recover/disk_unlock.h"
#include "src/rescue/disk_unlock_request.h"
#include "src/rescue/grant.h"
#include "src/rescue/relay_client.h"
#include "tests/src/recover/recover_fixtures.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"
#include "tests/support/stream_fakes.h"

namespace {

namespace json = vesk::kit::json;
using kestrin_test::AgentGrant;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;

// Holds one device key for as long as the object lives, so each sign-in made through it comes from
// the same identity. The first test also reaches into key directly, to put its public key into the
// grant and to sign it.
class ShellSigner final : public kestrin::RelaySigner {
 public:
  std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
  vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
};

class RescueFlowTest : public kestrin_test::ApiPeerSuite {};

TEST_F(RescueFlowTest, SignInGrantTerminalAndDiskKey) {
  // The id holds a space, an ampersand and an equals sign, so it must be percent-encoded to
  // survive in the terminal's query string: h%201%26x%3D2 in the target checked below.
  const std::string host_id = "h 1&x=2";
  peer_->script("POST", "/api/auth/session", 200,
                R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  peer_->script("GET", "/api/rescue/hosts", 200,
                R"({"hosts":[{"id":"h 1&x=2","eph":")" + std::string(AgentGrant::kEphHex) +
                    R"(","host":{"fp":"fp-1","hostname":"box","boot":"unlock"}}]})");
  peer_->script("POST", "/api/rescue/grant", 200, R"({"ok":true,"expires_at":1700003600})");
  peer_->script("POST", "/api/terminal-token", 200, R"({"token":"tt","snapshot":""})");

  auto shell = std::make_shared<ShellSigner>();
  // The base ends in a slash here and has none in the second test; both expect the same request
  // paths, with no doubled slash.
  auto client = kestrin::RescueRelayClient::create(shell, peer_->base() + "/");
  EXPECT_FALSE(client->signed_in());
  client->sign_in();
  EXPECT_TRUE(client->signed_in());
  const auto hosts = client->hosts();
  ASSERT_EQ(hosts.size(), 1u);
  const auto& host = hosts[0];
  EXPECT_EQ(host.boot, "unlock");

  const auto secret = kestrin::rescue::rescue_new_secret();
  const std::string e2e = kestrin::rescue::rescue_public_hex(secret);
  const std::string code = kestrin::rescue::rescue_pairing_code(host.eph);
  // The unsigned text is kept because the signer's answer is compared with it before the grant is
  // sent. The two times are 3600 seconds apart, and the public half of the new secret goes into
  // the grant.
  const std::string unsigned_json = kestrin::rescue::rescue_unsigned_grant(shell->key->pubkey_hex(), host.eph, code,
                                                                           host.fp, e2e, 1700000000, 1700003600);
  const std::string ready =
      kestrin::rescue::rescue_check_signed_grant(shell->key->sign_event(unsigned_json), unsigned_json);
  const kestrin::GrantResult result = client->grant(host.id, ready);
  ASSERT_TRUE(std::holds_alternative<kestrin::GrantResult::Granted>(result.value));
  // The id of the signed event is the grant id. The string is copied out within this statement,
  // since the parsed value it points into is gone at its end.
  const std::string grant_id = *json::parse(ready).find("id")->if_string();

  // The agent must hold the secret whose public half went into the grant, and that grant's id,
  // before the channel is opened; otherwise it would keep its own defaults and not belong to this
  // grant.
  AgentGrant agent;
  agent.secret = secret;
  agent.grant_id_hex = grant_id;
  auto channel = agent.open_with(*peer_);

  const recover_test::Keys& keys = recover_test::Keys::get();
  // The key is sealed with a line feed at its end, and the last check of the test expects it back
  // without one.
  const std::string sealed_key = vesk::kit::base64::encode(keys.seal("disk-key-7\n"));
  const std::string unlock = R"({"device":"/dev/sda2","hostname":"box","sealed":")" + sealed_key +
                             R"(","type":"unlock_request"})";
  // The unsealed request stands between two sealed frames. Once the sealed request after it has
  // been logged, the planted one has already gone by, so its absence from the log means it was not
  // passed on.
  peer_->script_socket("/api/terminal/ws",
                       {SocketPlay{0,
                                   {SocketFrame::sealed(R"({"type":"init","data":")" +
                                                        vesk::kit::base64::encode(std::string_view("hello")) + R"("})"),
                                    SocketFrame::text(R"({"type":"unlock_request","hostname":"planted"})"),
                                    SocketFrame::sealed(unlock)}}});
  auto log = std::make_shared<kestrin_test::CallLog>();
  auto terminal = client->terminal(host.id, channel);
  terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
  ASSERT_TRUE(log->wait_for("screen:hello"));
  ASSERT_TRUE(log->wait_for("sealed:unlock_request:" + unlock));
  terminal->submit("ls");
  // One submit sends two sealed messages, the raw text and then the Enter key. Stopping before the
  // peer has opened both could cut off the second, so the test waits for two events with plain
  // text.
  ASSERT_TRUE(kestrin_test::eventually([&] {
    std::size_t plain = 0;
    for (const auto& e : peer_->socket_events()) plain += e.plain ? 1 : 0;
    return plain >= 2;
  }));
  terminal->stop();
  // The planted request is looked for with its members in name order, hostname before type, though
  // the frame was sent the other way round.
  EXPECT_EQ(log->count("sealed:unlock_request:{\"hostname\":\"planted\",\"type\":\"unlock_request\"}"), 0u);

  std::vector<std::string> from_app;
  std::string target;
  for (const auto& e : peer_->socket_events()) {
    if (e.event == "open") target = e.target;
    // A message the peer could not open is kept with its raw text, so that it fails the comparison
    // below and shows what was sent.
    if (e.event == "message") from_app.push_back(e.plain.value_or("<not sealed: " + e.text + ">"));
  }
  EXPECT_EQ(target, "/api/terminal/ws?session=h%201%26x%3D2&token=tt&patch=1");
  EXPECT_EQ(from_app, (std::vector<std::string>{R"({"data":"ls","type":"raw"})", R"({"data":"Enter","type":"keys"})"}));
  // Sign-in is left out because it is the call that fetches the token; each other request must
  // carry it.
  for (const auto& r : peer_->requests()) {
    if (r.path() != "/api/auth/session") {
      EXPECT_EQ(r.header("x-session-token"), std::optional<std::string>("rt"));
    }
  }

  const auto request = kestrin::rescue::disk_unlock_request_parse(unlock);
  ASSERT_TRUE(request && request->sealed);
  EXPECT_EQ(kestrin::recover::disk_unlock::open(*request->sealed, keys.identity()), "disk-key-7");
}

// The relay drops its sessions while the terminal is connected: the next mint is refused with 401, the terminal
// forgets the dead session, signs in once more and mints again, and is back at the next connection.
TEST_F(RescueFlowTest, ATerminalWhoseRelaySessionWasDroppedSignsInOnceAndComesBack) {
  // Both sessions expire at the same far time, so the clock gives the client no reason to sign in
  // again. Only the 401 does.
  const auto session = [](const std::string& token) {
    return kestrin_test::ScriptedAnswer(
        200, R"({"token":")" + token + R"(","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
  };
  // The answers are given out in order: the first token mint gets tt, the second the 401, and the
  // third, made with session rt2, gets tt2.
  peer_->script("POST", "/api/auth/session", {session("rt"), session("rt2")});
  peer_->script("POST", "/api/terminal-token",
                {kestrin_test::ScriptedAnswer(200, R"({"token":"tt","snapshot":""})"),
                 kestrin_test::ScriptedAnswer(401, R"({"error":"unknown session"})"),
                 kestrin_test::ScriptedAnswer(200, R"({"token":"tt2","snapshot":""})")});
  // The first play closes the connection with code 1000, the normal close of the WebSocket
  // protocol. The terminal is expected to connect again even after that.
  peer_->script_socket("/api/terminal/ws",
                       {SocketPlay{0, {}, std::make_pair(1000, std::string("relay restarted")), 200}, SocketPlay{}});
  auto client = kestrin::RescueRelayClient::create(std::make_shared<ShellSigner>(), peer_->base());
  client->sign_in();
  AgentGrant agent;
  auto terminal = client->terminal("h1", agent.open_with(*peer_));
  auto log = std::make_shared<kestrin_test::CallLog>();
  terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
  // The second connected:1 is logged only after the refused mint, the new sign-in and the third
  // mint, hence the longer limit of eight seconds.
  EXPECT_TRUE(kestrin_test::eventually([&] { return log->count("connected:1") == 2; }, std::chrono::seconds(8)));
  terminal->stop();

  // Each entry is a path and the session token sent with it, or a dash for none. The list is
  // compared whole, so a second sign-in or a retry with the dead rt would fail it.
  std::vector<std::string> calls;
  for (const auto& r : peer_->requests())
    calls.push_back(r.path() + " " + r.header("x-session-token").value_or("-"));
  EXPECT_EQ(calls, (std::vector<std::string>{"/api/auth/session -", "/api/terminal-token rt", "/api/terminal-token rt",
                                             "/api/auth/session -", "/api/terminal-token rt2"}));
  std::vector<std::string> targets;
  for (const auto& e : peer_->socket_events())
    if (e.event == "open") targets.push_back(e.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/terminal/ws?session=h1&token=tt&patch=1",
                                               "/api/terminal/ws?session=h1&token=tt2&patch=1"}));
}

}  // namespace
