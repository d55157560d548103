// The demo shell against the API peer: a live frame shows as connected, and Ctrl-C ends it with the socket closed.
// The demo's own live mode in one command: its server's sessions change and it stops the server when done.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api_peer_suite.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using kestrin_test::ApiPeerSuite;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;

class DemoLive : public ApiPeerSuite {};

// The peer's answers are all scripted before the child process starts, so its first request
// already finds them. Ctrl-C is then played by a SIGINT sent to the child.
TEST_F(DemoLive, AFrameShowsConnectedAndSigintStopsIt) {
  peer_->script("GET", "/api/session-prefs", 200, "{}");
  peer_->script("GET", "/api/sessions/task", 200, R"({"task_sessions":[],"heal_tasks":{}})");
  peer_->script("POST", "/api/state-token", 200, R"({"token":"t"})");
  peer_->script_socket(
      "/api/state/ws",
      {SocketPlay{0,
                  {SocketFrame::text(R"({"type":"state","ts":1,"sessions":[{"name":"claude5","created":"c"}],)"
                                     R"("labels":{},"activity":{},"lastSent":{},"focus":null,"models":{},)"
                                     R"("defaultModel":null,"task_sessions":[],"questions":{}})")}}});
  kestrin_test::ChildProcess demo({std::string(KESTRIN_BINARY_DIR) + "/bin/session-list", peer_->base()});
  bool connected = false;
  // The loop ends at the first line that holds "connected yes", at a read that yields no line, or
  // after 100 lines, so a silent child costs one wait of 3 s and not a hang.
  for (int i = 0; i < 100 && !connected; ++i) {
    auto line = demo.read_line(3000ms);
    if (!line) break;
    connected = line->find("connected yes") != std::string::npos;
  }
  ASSERT_TRUE(connected);
  demo.send_signal(SIGINT);
  auto status = demo.wait(3000ms);
  ASSERT_TRUE(status);
  // A process killed by the signal would fail WIFEXITED, so this passes only when the program took
  // the SIGINT itself and exited with 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  bool closed = false;
  // The peer may note the close a little after the child has gone, so its events are looked at up
  // to 50 times, 50 ms apart, about 2.5 s in all.
  for (int i = 0; i < 50 && !closed; ++i) {
    for (const auto& e : peer_->socket_events()) closed = closed || e.event == "close";
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
}

// One printed snapshot: its heading line and the names it lists.
struct Printed {
  std::string heading;
  std::set<std::string> names;
};

// Lines before the first "version " heading are dropped, as there is no snapshot yet to hold them.
// After it, a line counts as a name when it is indented by two spaces and longer than four
// characters, and its first four are cut: "    claude1" gives "claude1".
std::vector<Printed> snapshots_in(const std::string& out) {
  std::vector<Printed> shown;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("version ")) {
      shown.push_back({line, {}});
    } else if (!shown.empty() && line.size() > 4 && line.starts_with("  ")) {
      shown.back().names.insert(line.substr(4));
    }
  }
  return shown;
}

bool port_refuses(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

TEST(DemoLiveMode, OneCommandShowsSessionsComeAndGoAndStopsItsServer) {
  testing_support::TempFolder files;
  kestrin_test::ChildOptions options;
  options.env = {std::string("KESTRIN_BUILD_DIR=") + KESTRIN_BINARY_DIR, "KESTRIN_DEMO_FILES=" + files.path().string()};
  options.capture_stderr = true;
  kestrin_test::ChildProcess demo(
      {std::string(KESTRIN_SOURCE_DIR) + "/scripts/demo", "--live", "--seconds", "3", "--step-ms", "400"}, options);
  const auto result = demo.finish(20000ms);
  ASSERT_TRUE(result.exited_with(0)) << result.out << result.err;

  const std::set<std::string> first{"claude1", "claude2", "opencode1"};
  const std::set<std::string> appeared{"claude1", "claude2", "claude3", "opencode1"};
  const std::set<std::string> closed{"claude1", "claude3", "opencode1"};
  // The step moves forward only, so repeated or in-between snapshots are passed over: first,
  // first, appeared, closed gives 1, 1, 2, 3. The three sets differ, so one snapshot cannot
  // advance it twice.
  size_t step = 0;
  for (const auto& shown : snapshots_in(result.out)) {
    const bool connected = shown.heading.find("connected yes") != std::string::npos;
    if (step == 0 && connected && shown.names == first) step = 1;
    if (step == 1 && shown.names == appeared) step = 2;
    if (step == 2 && shown.names == closed) step = 3;
  }
  EXPECT_EQ(step, 3u) << result.out;
  EXPECT_NE(result.out.find("-- stopped\n-- demo server stopped\n"), std::string::npos) << result.out;

  const auto at = result.out.find("-- demo server on 127.0.0.1:");
  // Without this stop, adding the prefix's length to npos would wrap round to a small offset and
  // the port would be read from the wrong text.
  ASSERT_NE(at, std::string::npos) << result.out;
  const int port = std::stoi(result.out.substr(at + std::string("-- demo server on 127.0.0.1:").size()));
  // The command has already ended here, so a port that still took connections would mean its
  // server had outlived it.
  EXPECT_TRUE(port_refuses(port));
}

}  // namespace
