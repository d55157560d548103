// The demo shell against the API peer: a live frame shows as connected, and Ctrl-C ends it with the socket closed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/api_peer_suite.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using kestrin_test::ApiPeerSuite;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;

class DemoLive : public ApiPeerSuite {};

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
  for (int i = 0; i < 100 && !connected; ++i) {
    auto line = demo.read_line(3000ms);
    if (!line) break;
    connected = line->find("connected yes") != std::string::npos;
  }
  ASSERT_TRUE(connected);
  demo.send_signal(SIGINT);
  auto status = demo.wait(3000ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    for (const auto& e : peer_->socket_events()) closed = closed || e.event == "close";
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
}

}  // namespace
