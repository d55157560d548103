// The developer terminal while it connects: each hop's whole handshake and sign-in has one deadline, a peer may send
// only so much before its "SSH-" banner, and a stop ends a terminal still connecting. Gateways that are no SSH
// server (a wrong port, a middlebox, a hostile one) are TCP listeners here; a machine that is none is a command the
// tests' gateway runs in place of the machine's sshd.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/principal/dev_terminal.h"
#include "tests/support/dev_terminal_support.h"
#include "tests/support/temp_folder.h"

namespace {

namespace dt = kestrin::dev_terminal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrin_test::SshPeers;
using kestrin_test::TerminalEar;

// A TCP listener on 127.0.0.1 that answers every connection with text lines and never an SSH banner: as fast as the
// connection takes them, one every `every`, or none at all.
class NotSsh {
 public:
  enum class Talk { Flood, Drip, Silent };

  NotSsh(Talk talk, std::chrono::milliseconds every = 0ms) : talk_(talk), every_(every) {
    const auto listener = kestrin_test::loopback_socket(8);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~NotSsh() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // One connection at a time, for as long as the client keeps it (each loop bounded by the test's own time).
  void serve() {
    while (!done_) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      const std::string line = "220 mail.example ESMTP ready for you and your friends\r\n";
      const auto end = Clock::now() + 60s;
      while (!done_ && Clock::now() < end) {
        if (talk_ != Talk::Silent && ::send(conn, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
        pollfd p{conn, POLLIN, 0};
        const int wait_ms = talk_ == Talk::Flood ? 0 : talk_ == Talk::Drip ? static_cast<int>(every_.count()) : 50;
        if (::poll(&p, 1, wait_ms) > 0) {
          char sink[4096];
          if (::recv(conn, sink, sizeof sink, 0) <= 0) break;  // the client went
        }
      }
      ::close(conn);
    }
  }

  const Talk talk_;
  const std::chrono::milliseconds every_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class DevTerminalConnectTest : public kestrin_test::SshPeersTest {
 protected:
  void TearDown() override {
    SshPeersTest::TearDown();
    dt::set_config_for_tests(std::nullopt);
  }
  // A connecting limit of the test's own, shorter than the 40 s the library keeps.
  static void limit_connecting(std::chrono::milliseconds limit) {
    dt::Config config;
    config.connect_limit = limit;
    dt::set_config_for_tests(config);
  }
};

double seconds_since(Clock::time_point begun) { return std::chrono::duration<double>(Clock::now() - begun).count(); }

// Each peer that never shows itself as SSH ends the terminal with its hop's sentence: a gateway's within the
// deadline (at once when it talks past the cap), a machine's the same way through the gateway's channel.
TEST_F(DevTerminalConnectTest, APeerThatIsNoSshServerEndsTheTerminalWithinTheBound) {
  NotSsh flood(NotSsh::Talk::Flood);
  NotSsh drip(NotSsh::Talk::Drip, 300ms);
  NotSsh silent(NotSsh::Talk::Silent);
  struct Row {
    std::string name;
    std::uint16_t gateway_port;  // 0: the tests' gateway
    std::string machine_stand_in;
    std::string_view text;
    double at_least_s;  // the deadline's share of the wait: none for a peer that talks past the cap
  };
  const std::vector<Row> rows = {
      {"a gateway that talks endlessly before a banner", flood.port(), "", dt::kNoGateway, 0},
      {"a gateway that drips a line now and then", drip.port(), "", dt::kNoGateway, 2.9},
      {"a gateway that says nothing", silent.port(), "", dt::kNoGateway, 2.9},
      {"a machine that talks endlessly before a banner", 0, "yes 'not an ssh banner'", dt::kMachineSilent, 0},
      {"a machine that says nothing", 0, "sleep 60", dt::kMachineSilent, 2.9},
  };
  limit_connecting(3000ms);  // room for the tests' gateway to sign in on a loaded machine
  for (const auto& row : rows) {
    peers_->set({.machine_stand_in = row.machine_stand_in});
    dt::Endpoint endpoint = endpoint_;
    if (row.gateway_port != 0) endpoint.gateway_port = row.gateway_port;
    auto ear = std::make_shared<TerminalEar>();
    const auto begun = Clock::now();
    auto terminal = kestrin::DevTerminal::open(endpoint, pane_, ear);
    EXPECT_EQ(ear->closed(10s), std::optional<std::string>(row.text)) << row.name;
    const double took = seconds_since(begun);
    EXPECT_GE(took, row.at_least_s) << row.name;
    EXPECT_LT(took, 3.0 + 3.0) << row.name;  // the deadline, and a loaded machine's lateness
    EXPECT_EQ(ear->events(), std::vector<std::string>({"closed"})) << row.name;
    EXPECT_FALSE(terminal->is_open()) << row.name;
  }
}

// The library's own deadline is the README's 40 s for all of a hop; a peer that talks past the cap does not wait for
// it, however fast it talks.
TEST_F(DevTerminalConnectTest, TalkingPastTheCapEndsTheTerminalLongBeforeTheDeadline) {
  EXPECT_EQ(dt::config().connect_limit, 40s);
  NotSsh flood(NotSsh::Talk::Flood);
  dt::Endpoint endpoint = endpoint_;
  endpoint.gateway_port = flood.port();
  auto ear = std::make_shared<TerminalEar>();
  const auto begun = Clock::now();
  auto terminal = kestrin::DevTerminal::open(endpoint, pane_, ear);
  EXPECT_EQ(ear->closed(30s), std::optional<std::string>(dt::kNoGateway));
  EXPECT_LT(seconds_since(begun), 10.0);
}

// A stop while the terminal connects ends it within a second, wherever the connecting waits: on a gateway that
// drips or says nothing, and on a machine that says nothing.
TEST_F(DevTerminalConnectTest, StopEndsAConnectingTerminalWithinASecond) {
  NotSsh drip(NotSsh::Talk::Drip, 300ms);
  NotSsh silent(NotSsh::Talk::Silent);
  struct Row {
    std::string name;
    std::uint16_t gateway_port;
    std::string machine_stand_in;
  };
  const std::vector<Row> rows = {
      {"a gateway that drips", drip.port(), ""},
      {"a gateway that says nothing", silent.port(), ""},
      {"a machine that says nothing", 0, "sleep 60"},
  };
  for (const auto& row : rows) {
    peers_->set({.machine_stand_in = row.machine_stand_in});
    dt::Endpoint endpoint = endpoint_;
    if (row.gateway_port != 0) endpoint.gateway_port = row.gateway_port;
    auto ear = std::make_shared<TerminalEar>();
    auto terminal = kestrin::DevTerminal::open(endpoint, pane_, ear);
    std::this_thread::sleep_for(row.gateway_port != 0 ? 300ms : 1500ms);  // well inside the connecting
    const auto begun = Clock::now();
    terminal->stop();
    EXPECT_EQ(ear->closed(10s), std::nullopt) << row.name;
    EXPECT_LT(seconds_since(begun), 1.0 + 1.0) << row.name;  // a second, and a loaded machine's lateness
    EXPECT_EQ(ear->events(), std::vector<std::string>({"closed"})) << row.name;
  }
}

}  // namespace
