// The files a sync writes, used as the card tells the person to: the stock ssh client with the folder's ssh_config
// reaches the machine through the gateway, two real sshd, with a certificate that ssh-keygen signed as the CA. The
// folder's path holds a blank.
#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "src/principal/dev_machine.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/dev_terminal_support.h"
#include "tests/support/child_process.h"
#include "tests/support/ssh_peers.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kestrin::DevMachine;
using kestrin::DevMachineState;
using kestrin_test::SshPeers;
using testing_support::slurp;

// Each test gets folders of its own, while the two sshd are started once for the suite and shared.
// Tests call approved() to bring the folder to a usable certificate, then work from the files or
// from the object it returns.
class DevMachineSshTest : public kestrin_test::ApiPeerSuite {
 protected:
  // This static hides the one in ApiPeerSuite and GoogleTest calls only the fixture's, so the
  // base's setup has to be called by hand.
  static void SetUpTestSuite() {
    ApiPeerSuite::SetUpTestSuite();
    peers_ = new SshPeers();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
    ApiPeerSuite::TearDownTestSuite();
  }

  // A folder whose key the server approved, with the certificate files of an answer pinning `host_key` or none.
  vesk::kit::ffi::Ref<DevMachine> approved(const std::optional<std::string>& host_key) {
    fs::remove(dir_ / "machine.json");  // a kept certificate would be used as it is
    // The first sync exists to make the key: until it has run there is no id_ed25519.pub for the
    // certificate to be signed over. The pending answer stops it before any certificate request.
    peer_->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab","status":"pending"})");
    auto machine = DevMachine::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(), dir_.string(),
                                      "test");
    EXPECT_TRUE(std::holds_alternative<DevMachineState::Pending>(machine->sync("r").value));

    vesk::kit::json::Value gateway = vesk::kit::json::Value::object();
    gateway.set("host", "127.0.0.1");
    gateway.set("port", peers_->port());
    gateway.set("user", SshPeers::user());
    // With no host_key in the answer the sync pins nothing, and learning the gateway's key is left
    // to ssh.
    if (host_key) gateway.set("host_key", *host_key);
    vesk::kit::json::Value answer = vesk::kit::json::Value::object();
    answer.set("certificate", peers_->certify(dir_ / "id_ed25519.pub"));
    answer.set("principal", "env-7");
    answer.set("gateway", gateway);
    answer.set("mosh_ports", "60000:60010");
    answer.set("valid_before", "2099-01-01T00:00:00Z");
    answer.set("user", SshPeers::user());
    // The key is now approved, so the second sync goes on to ask for the certificate and writes
    // the files ssh needs.
    peer_->script("POST", "/api/principal/ssh/key", 200, R"({"session_id":"ab","status":"approved"})");
    peer_->script("POST", "/api/principal/ssh/certificate", 200, vesk::kit::json::dump(answer));
    EXPECT_TRUE(std::holds_alternative<DevMachineState::Ready>(machine->sync("r").value));
    return machine;
  }

  // Runs the command on the host the synced configuration calls machine. With -F, ssh leaves both
  // the user's and the system's own configuration unread, so only the folder's file decides the
  // route.
  kestrin_test::ChildResult stock_ssh(const std::string& command) {
    kestrin_test::ChildOptions options;
    options.capture_stderr = true;
    options.env = {"HOME=" + home_.path().string()};
    kestrin_test::ChildProcess child({"ssh", "-F", (dir_ / "ssh_config").string(), "machine", command}, options);
    return child.finish(std::chrono::seconds(30));
  }

  static inline SshPeers* peers_ = nullptr;
  testing_support::TempFolder root_;
  testing_support::TempFolder home_;
  // Must stay declared below root_: members are initialised in the order they are declared, and
  // this one reads root_'s path. Only the temporary root is made here; the two folders under it
  // come with the first sync.
  fs::path dir_ = root_.path() / "my files" / "app";
};

TEST_F(DevMachineSshTest, StockSshReachesTheMachineAndTrustsTheGatewayOnFirstUse) {
  approved(std::nullopt);
  // The sum is worked out by the remote shell, so 42 in the output shows that the command ran
  // there and was not merely echoed.
  const auto result = stock_ssh("echo machine-$((40+2))");
  ASSERT_TRUE(result.exited_with(0)) << result.err;
  EXPECT_EQ(result.out, "machine-42\n");
  EXPECT_NE(peers_->gateway_log().find("env-7\n"), std::string::npos);
  const std::string hosts = slurp(dir_ / "known_hosts");
  // Cuts the line at its second blank, which leaves the host and the key type. The host has the
  // bracketed form with a port that ssh uses for ports other than 22.
  EXPECT_EQ(hosts.substr(0, hosts.find(' ', hosts.find(' ') + 1)),
            "[127.0.0.1]:" + std::to_string(peers_->port()) + " " +
                peers_->gateway_key().substr(0, peers_->gateway_key().find(' ')));
  EXPECT_NE(hosts.find(peers_->gateway_key()), std::string::npos);
}

TEST_F(DevMachineSshTest, APinnedGatewayKeyIsTheOnlyOneTrusted) {
  approved(peers_->gateway_key());
  // No ssh has run yet in this test, so this line was written by the sync itself from the pinned
  // key.
  EXPECT_EQ(slurp(dir_ / "known_hosts"),
            "[127.0.0.1]:" + std::to_string(peers_->port()) + " " + peers_->gateway_key() + "\n");
  const auto good = stock_ssh("true");
  EXPECT_TRUE(good.exited_with(0)) << good.err;

  // A well-formed key that is not the gateway's. approved() drops machine.json first, so the new
  // answer is fetched and its pin takes the place of the good one.
  approved("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOhTUNmNnH8Q7ZLAFXTFB6yKYudyKzOH0PGOLeXXtc6n other");
  const auto refused = stock_ssh("true");
  EXPECT_FALSE(refused.exited_with(0));
}

TEST_F(DevMachineSshTest, TheTerminalOpensWithTheSyncedCertificate) {
  auto machine = approved(std::nullopt);
  auto pane = kestrin::VtPane::create(80, 24);
  auto ear = std::make_shared<kestrin_test::TerminalEar>();
  auto terminal = machine->open_terminal(pane, ear);
  ASSERT_TRUE(ear->opened());
  ASSERT_TRUE(terminal->input({'e', 'c', 'h', 'o', ' ', 'o', 'k', '\n'}));
  // The typed line may be echoed as "echo ok", where a blank stands before ok. Looking for a line
  // that starts with ok finds the command's output and not the echo.
  EXPECT_TRUE(kestrin_test::eventually([&] { return pane->text().find("\nok") != std::string::npos; }))
      << pane->text();
  ASSERT_TRUE(terminal->input({'e', 'x', 'i', 't', '\n'}));
  EXPECT_EQ(ear->closed(), std::nullopt);
  EXPECT_NE(peers_->gateway_log().find("env-7\n"), std::string::npos);
}

TEST_F(DevMachineSshTest, NoTerminalWithoutTheKeyOrPastTheCertificate) {
  auto machine = approved(std::nullopt);
  // The end is exclusive: one second before valid_before there is still an endpoint, at
  // valid_before there is none.
  ASSERT_TRUE(machine->endpoint_at(4070908799).has_value());  // 2098-12-31T23:59:59Z
  EXPECT_FALSE(machine->endpoint_at(4070908800).has_value());  // valid_before itself
  fs::remove(dir_ / "id_ed25519");
  // The state comes from the kept record, not from the key file, so it stays Ready without the
  // key. Opening a terminal does need the key, and that is where its absence shows.
  EXPECT_TRUE(std::holds_alternative<DevMachineState::Ready>(machine->cached().value));
  auto ear = std::make_shared<kestrin_test::TerminalEar>();
  try {
    machine->open_terminal(kestrin::VtPane::create(80, 24), ear);
    FAIL() << "opened";
  } catch (const kestrin::KestrinError& e) {
    const auto* invalid = std::get_if<kestrin::KestrinError::InvalidInput>(&e.value);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->detail, "no_certificate");
  }
}

}  // namespace
