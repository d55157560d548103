// The developer terminal's test side: a listener that records what it hears, a device key certified by the SSH
// peers' CA, and a look at the process's threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/age/ed25519.h"
#include "kit/crypto/random.h"
#include "src/principal/dev_terminal.h"
#include "src/principal/principal_ssh.h"
#include "src/terminal/vt_pane.h"
#include "tests/support/ssh_peers.h"
#include "tests/support/temp_folder.h"

namespace kestrin_test {

class TerminalEar final : public kestrin::DevTerminalListener {
 public:
  void on_open() override { add("open"); }
  void on_changed() override {
    std::lock_guard lock(mu_);
    ++changes_;
  }
  void on_closed(std::optional<std::string> error) override {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    events_.push_back("closed");
    cv_.notify_all();
  }

  // Waits (at most `limit`) for on_closed; its error, or "(still open)".
  std::optional<std::string> closed(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return has("closed"); })) return "(still open)";
    return error_;
  }
  bool opened(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return has("open") || has("closed"); }) && has("open");
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  bool has(const std::string& event) const {
    for (const auto& e : events_) {
      if (e == event) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::optional<std::string> error_;
  int changes_ = 0;
};

// A fresh device key and its certificate from the peers' CA, as an endpoint to the peers' gateway.
inline kestrin::dev_terminal::Endpoint certified_endpoint(SshPeers& peers, const std::filesystem::path& dir) {
  namespace ssh = kestrin::principal_ssh;
  ssh::Seed seed{};
  vesk::kit::crypto::random_fill(seed);
  const std::filesystem::path public_file = dir / "device_key.pub";
  testing_support::put(public_file.string(),
                       ssh::openssh_public_line(vesk::kit::age::ed25519_public_key(seed), "device") + "\n");
  kestrin::dev_terminal::Endpoint endpoint;
  endpoint.gateway_host = "127.0.0.1";
  endpoint.gateway_port = static_cast<std::uint16_t>(peers.port());
  endpoint.gateway_user = SshPeers::user();
  endpoint.known_hosts = dir / "known_hosts";
  endpoint.env_id = "env-7";
  endpoint.user = SshPeers::user();
  endpoint.certificate = peers.certify(public_file);
  endpoint.key_seed = seed;
  return endpoint;
}

// How many threads of this process carry the name.
inline int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// A TCP socket bound to a free port on 127.0.0.1, listening with `backlog` unless it is 0, and that port.
struct LoopbackSocket {
  int fd;
  std::uint16_t port;
};
inline LoopbackSocket loopback_socket(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (backlog > 0) ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

// A suite on the tests' two sshd, started once for the suite: each test has a folder of its own, an endpoint certified
// for the peers in it, and an 80 x 24 pane; the peers are set back to their plain setup after it.
class SshPeersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new SshPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override { endpoint_ = certified_endpoint(*peers_, dir_.path()); }
  void TearDown() override { peers_->set(SshPeers::Setup{}); }

  static inline SshPeers* peers_ = nullptr;
  testing_support::TempFolder dir_;
  kestrin::dev_terminal::Endpoint endpoint_;
  vesk::kit::ffi::Ref<kestrin::VtPane> pane_ = kestrin::VtPane::create(80, 24);
};

}  // namespace kestrin_test
