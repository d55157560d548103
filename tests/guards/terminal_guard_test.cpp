// The terminal session under the guards (each test installs for good, so ctest runs each in a process of its
// own): read-only mode holds back every socket frame, and the UI-thread probe refuses key, input and submit and
// silences resize.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/streams/terminal_session.h"
#include "tests/guards/guard_fakes.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/stream_fakes.h"

namespace {

using namespace std::chrono_literals;
using kestrin::KestrinError;
using kestrin::TerminalSession;
using kestrin_test::FakeGuard;
using kestrin_test::FakeProbe;
using kestrin_test::kestrin_error_of;

// Connects a session to a scripted peer before the test body installs a guard, so the token
// request and the connection go through unguarded and only later calls meet the guard.
class TerminalGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.script("POST", "/api/terminal-token", 200, R"({"token":"t","snapshot":""})");
    peer_.script("POST", "/api/sessions/send", 200, "{}");
    terminal_->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log_));
    // Without this wait a "Not connected" error could come from a socket still opening rather than
    // from the guard.
    ASSERT_TRUE(log_->wait_for("connected:1"));
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Other socket events are skipped, so the list holds just the frames the peer received, in
    // order.
    for (const auto& e : peer_.socket_events()) {
      if (e.event == "message") out.push_back(e.text);
    }
    return out;
  }
  std::size_t posts(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.method == "POST" && r.path() == path;
    return n;
  }

  // Order matters: terminal_ is built from peer_.base(), and as the last member it is destroyed
  // first, while the peer and the log still exist.
  kestrin_test::ApiPeer peer_;
  std::shared_ptr<kestrin_test::CallLog> log_ = std::make_shared<kestrin_test::CallLog>();
  vesk::kit::ffi::Ref<TerminalSession> terminal_ =
      TerminalSession::create(kestrin::KestrinApi::create(peer_.base(), std::make_shared<kestrin_test::FakeTokens>()), "s");
};

// The prefix keeps the two refusals apart: a held-back frame gives a Network error, the UI-thread
// probe an Other error.
std::string detail(const KestrinError& e) {
  if (const auto* n = std::get_if<KestrinError::Network>(&e.value)) return "network: " + n->detail;
  if (const auto* o = std::get_if<KestrinError::Other>(&e.value)) return "other: " + o->detail;
  return e.display();
}

TEST_F(TerminalGuards, ReadOnlyHoldsBackInput) {
  auto guard = std::make_shared<FakeGuard>();
  kestrin_test::install_guard(guard, {});
  EXPECT_EQ(detail(kestrin_error_of([&] { terminal_->input({'a'}); })), "network: Not connected to the server.");
  // Resize has no error to check: its held-back frame shows only in the guard's log.
  terminal_->resize(80, 24);
  // A frame that slipped through would arrive on another thread, so the peer gets time to record
  // it before the list is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(guard->log.seen(), (std::vector<std::string>{"socket tinput", "socket resize"}));
}

TEST_F(TerminalGuards, ASubmitWhoseEnterIsHeldBackFailsWithoutTypingItTwice) {
  // The guard lets the first frame through and holds back the second.
  auto guard = std::make_shared<FakeGuard>();
  class Flip final : public kestrin::E2eGuard {
   public:
    explicit Flip(std::shared_ptr<FakeGuard> log) : log_(std::move(log)) {}
    // The first question finds calls_ at 0 and answers false, so the text frame passes; the second
    // finds 1 and answers true, so the Enter frame is held back.
    bool enabled() override { return calls_++ > 0; }
    void blocked(std::string what) override { log_->blocked(std::move(what)); }

   private:
    std::shared_ptr<FakeGuard> log_;
    std::atomic<int> calls_{0};
  };
  kestrin_test::install_guard(std::make_shared<Flip>(guard), {"/api/sessions/send"});
  EXPECT_EQ(detail(kestrin_error_of([&] { terminal_->submit("ls"); })), "network: Not connected to the server.");
  // First wait for the text frame that was let through, then pause below so that a stray second
  // frame would show up.
  ASSERT_TRUE(kestrin_test::eventually([&] { return messages().size() == 1; }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"data":"ls","type":"raw"})"}));
  // The text has already reached the terminal, so sending it again by POST would type "ls" twice;
  // submit has to fail instead.
  EXPECT_EQ(posts("/api/sessions/send"), 0u);
  EXPECT_EQ(guard->log.seen(), (std::vector<std::string>{"socket keys"}));
}

TEST_F(TerminalGuards, TheUiThreadProbeRefusesTheBlockingCalls) {
  auto probe = std::make_shared<FakeProbe>();
  kestrin_test::install_probe(probe);
  EXPECT_EQ(detail(kestrin_error_of([&] { terminal_->key("C-c"); })),
            "other: blocking core call on the UI thread: terminal key");
  EXPECT_EQ(detail(kestrin_error_of([&] { terminal_->input({'a'}); })),
            "other: blocking core call on the UI thread: terminal input");
  EXPECT_EQ(detail(kestrin_error_of([&] { terminal_->submit("ls"); })),
            "other: blocking core call on the UI thread: terminal submit");
  // Called on the refused thread, resize returns without an error and sends nothing, yet the probe
  // still gets its name as the fourth entry.
  terminal_->resize(80, 24);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(posts("/api/sessions/send"), 0u);
  EXPECT_EQ(probe->log.seen(), (std::vector<std::string>{"terminal key", "terminal input", "terminal submit",
                                                         "terminal resize"}));
}

}  // namespace
