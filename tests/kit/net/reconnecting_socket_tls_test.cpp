// wss:// against the scripted peer with certificates made for the test: the socket trusts only the
// built-in roots plus what a test adds, and checks the server's name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/net/reconnecting_socket.h"
#include "kit/net/trusted_roots.h"
#include "tests/support/ws_peer.h"

namespace vesk::kit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Listener final : public SocketListener {
 public:
  void on_open() override { record("open"); }
  void on_frame(std::string text) override { record("frame:" + text); }
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t code) override { record("close:" + std::to_string(code)); }
  bool wait_for(const std::string& what, std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }
  // The first call recorded, once there is one.
  std::string first(std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, limit, [&] { return !seen_.empty(); }) ? seen_.front() : "nothing";
  }

 private:
  void record(std::string what) {
    std::lock_guard lock{mutex_};
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A throw-away authority and server certificates under a temporary folder.
class TestPki {
 public:
  TestPki() : dir_(fs::temp_directory_path() / ("kestrin-tls-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~TestPki() { fs::remove_all(dir_); }

  void make_authority(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
        " -keyout " + path(name + ".key") + " -out " + path(name + ".crt"));
  }
  // Gives the certificate and key paths of a server certificate for `alt_names`, issued by `authority`.
  std::pair<std::string, std::string> make_server(const std::string& name, const std::string& authority,
                                                  const std::string& alt_names) {
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
        path(name + ".key") + " -out " + path(name + ".csr"));
    run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(authority + ".crt") + " -CAkey " +
        path(authority + ".key") + " -CAcreateserial -extfile " + path(name + ".ext") + " -out " +
        path(name + ".crt"));
    return {path(name + ".crt"), path(name + ".key")};
  }
  std::string certificate(const std::string& name) { return read_text(path(name + ".crt")); }

 private:
  std::string path(const std::string& file) const { return (dir_ / file).string(); }
  fs::path dir_;
};

BackoffPolicy slow_policy() {
  BackoffPolicy policy = BackoffPolicy_exponential();
  policy.fixed_ms = 5000;
  return policy;
}

std::string connect_once(const std::string& url) {
  auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(url), slow_policy());
  auto listener = std::make_shared<Listener>();
  EXPECT_TRUE(socket->start(listener));
  const std::string outcome = listener->first(5s);
  if (outcome == "open") {
    EXPECT_TRUE(socket->send("over tls"));
    EXPECT_TRUE(listener->wait_for("frame:over tls", 5s));
  }
  socket->stop();
  return outcome;
}

TEST(ReconnectingSocketTls, TrustsOnlyTheBuiltInRootsAndAddedAuthorities) {
  TestPki pki;
  pki.make_authority("trusted-ca");
  pki.make_authority("stranger-ca");
  kestrin_test::WsPeer trusted(pki.make_server("good", "trusted-ca", "IP:127.0.0.1,DNS:localhost"));
  kestrin_test::WsPeer stranger(pki.make_server("unknown", "stranger-ca", "IP:127.0.0.1,DNS:localhost"));
  kestrin_test::WsPeer misnamed(pki.make_server("misnamed", "trusted-ca", "DNS:elsewhere.invalid"));

  EXPECT_EQ(connect_once(trusted.url("/echo")), "close:-1");  // not yet trusted
  trusted_roots::add_for_tests(pki.certificate("trusted-ca"));
  EXPECT_EQ(connect_once(trusted.url("/echo")), "open");
  EXPECT_EQ(connect_once("wss://localhost:" + std::to_string(trusted.port()) + "/echo"), "open");
  EXPECT_EQ(connect_once(stranger.url("/echo")), "close:-1");
  EXPECT_EQ(connect_once(misnamed.url("/echo")), "close:-1");
}

}  // namespace
}  // namespace vesk::kit
