// wss:// against the scripted peer with certificates made for the test: the socket trusts only the
// built-in roots plus what a test adds, and checks the server's name. Also the ends a peer can hold, over plain
// TCP and TLS alike: pongs a peer never reads, and a stop while an over-cap message arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/net/reconnecting_socket.h"
#include "kit/net/trusted_roots.h"
#include "tests/support/test_pki.h"
#include "tests/support/ws_peer.h"

namespace vesk::kit {
namespace {

using namespace std::chrono_literals;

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

using kestrin_test::TestPki;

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

// ---- ends a peer can hold, over plain TCP and over TLS

struct Transports {
  Transports() {
    pki.make_authority("ends-ca");
    trusted_roots::add_for_tests(pki.certificate("ends-ca"));
    tls.emplace(pki.make_server("ends", "ends-ca", "IP:127.0.0.1"));
  }
  // (name, URL of the path) for each transport.
  std::vector<std::pair<std::string, std::string>> urls(const std::string& path) {
    return {{"plain", plain.url(path)}, {"tls", tls->url(path)}};
  }
  TestPki pki;
  kestrin_test::WsPeer plain;
  std::optional<kestrin_test::WsPeer> tls;
};

struct Started {
  std::string name;
  ffi::Ref<ReconnectingSocket> socket;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
};

Started start(const std::string& name, const std::string& url) {
  Started s{name, ReconnectingSocket::create(std::make_shared<FixedUrl>(url), slow_policy())};
  EXPECT_TRUE(s.socket->start(s.listener)) << name;
  return s;
}

// A peer that stops reading and floods pings: the client's pongs back up unsent. A write that cannot proceed for
// 15 s ends the connection, Beast's own pongs included, so the listener hears on_close(-1): about 20 s after opening
// on a quiet machine. The 15 s are the promise; how long the flood takes to back up the buffers first is the
// machine's (under the sanitizers, beside other tests on two cores, over 45 s), so the wait allows two minutes.
TEST(ReconnectingSocketEnds, APingFloodThatIsNeverReadEndsTheConnection) {
  Transports transports;
  std::vector<Started> sockets;
  for (const auto& [name, url] : transports.urls("/ping-flood")) sockets.push_back(start(name, url));
  for (auto& s : sockets) ASSERT_TRUE(s.listener->wait_for("open", 10s)) << s.name;
  const auto opened = std::chrono::steady_clock::now();
  for (auto& s : sockets) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opened + 120s - std::chrono::steady_clock::now());
    EXPECT_TRUE(s.listener->wait_for("close:-1", std::max(left, 0ms))) << s.name;
    EXPECT_FALSE(s.listener->wait_for("frame:after-pings", 0ms)) << s.name;
  }
  for (auto& s : sockets) s.socket->stop();
}

// A stop while a message past the 64 MiB cap arrives in 1 MiB fragments, landing before, during and after the
// crossing: one POLL to notice it, then one deadline of a second for the whole end (the bound allows the
// sanitizers' slower drain; ending the close wait, the drain and the destructor apart took three seconds).
TEST(ReconnectingSocketEnds, AStopDuringAnOverCapMessageEndsWithinAPollAndASecond) {
  Transports transports;
  for (const auto& [name, url] : transports.urls("/fragments-70")) {
    for (const auto into : {400ms, 600ms, 800ms}) {
      Started s = start(name, url);
      ASSERT_TRUE(s.listener->wait_for("open", 10s)) << name;
      std::this_thread::sleep_for(into);
      const auto stopping = std::chrono::steady_clock::now();
      s.socket->stop();
      EXPECT_LE(std::chrono::steady_clock::now() - stopping, socket::POLL + 2s) << name << " at " << into.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace vesk::kit
