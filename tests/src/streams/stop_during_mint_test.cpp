// Stopping a live connection while its URL is still being minted (a token request the server does not answer):
// the box's terminal, the rescue terminal and the state stream each return from stop within a poll and the close
// wait, their listeners hear nothing after it, and the loop thread ends on its own once the mint comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kit/net/reconnecting_socket.h"
#include "src/rescue/relay_client.h"
#include "src/streams/state_stream.h"
#include "src/streams/terminal_session.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/rescue_support.h"
#include "tests/support/stream_fakes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the server holds each mint before it answers; far past the bound of stop.
constexpr int kMintHeldMs = 4000;
// stop's bound, and what a loaded machine may add to it.
constexpr auto kStopBound = vesk::kit::socket::POLL + vesk::kit::socket::kCloseWait;
constexpr auto kSlack = 1s;

class RelayKey final : public kestrin::RelaySigner {
 public:
  std::shared_ptr<vesk::kit::NostrSigner> signer() override { return key->signer(); }
  vesk::kit::ffi::Ref<vesk::kit::DeviceKey> key = vesk::kit::DeviceKey::generate();
};

// One live connection: started against the peer, then stopped.
struct Row {
  const char* name;
  const char* mint_path;
  // Starts the connection with a listener logging into `log`; gives its stop.
  std::function<std::function<void()>(kestrin_test::ApiPeer& peer, std::shared_ptr<kestrin_test::CallLog> log)> start;
};

const Row kRows[] = {
    {"the box's terminal", "/api/terminal-token",
     [](kestrin_test::ApiPeer& peer, std::shared_ptr<kestrin_test::CallLog> log) -> std::function<void()> {
       auto api = kestrin::KestrinApi::create(peer.base(), std::make_shared<kestrin_test::FakeTokens>());
       auto terminal = kestrin::TerminalSession::create(api, "s1");
       terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
       return [terminal] { terminal->stop(); };
     }},
    {"the rescue terminal", "/api/terminal-token",
     [](kestrin_test::ApiPeer& peer, std::shared_ptr<kestrin_test::CallLog> log) -> std::function<void()> {
       peer.script("POST", "/api/auth/session", 200,
                   R"({"token":"rt","pubkey":"ab","issued_at":0,"expires_at":9000000000})");
       auto client = kestrin::RescueRelayClient::create(std::make_shared<RelayKey>(), peer.base());
       client->sign_in();
       kestrin_test::AgentGrant agent;
       auto terminal = client->terminal("h1", agent.open_with(peer));
       terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log));
       return [terminal] { terminal->stop(); };
     }},
    {"the state stream", "/api/state-token",
     [](kestrin_test::ApiPeer& peer, std::shared_ptr<kestrin_test::CallLog> log) -> std::function<void()> {
       auto api = kestrin::KestrinApi::create(peer.base(), std::make_shared<kestrin_test::FakeTokens>());
       auto stream = kestrin::StateStream::start(api, std::make_shared<kestrin_test::LoggingStateListener>(log));
       return [stream] { stream->stop(); };
     }},
};

class StopDuringMint : public kestrin_test::ApiPeerSuite {};

TEST_F(StopDuringMint, ReturnsWithinAPollAndTheCloseWaitAndHearsNothingAfter) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    peer_->reset();
    peer_->script("POST", row.mint_path,
                  {kestrin_test::ScriptedAnswer(200, R"({"token":"t","snapshot":"late"})", {}, kMintHeldMs)});
    auto log = std::make_shared<kestrin_test::CallLog>();
    const auto stop = row.start(*peer_, log);
    ASSERT_TRUE(kestrin_test::eventually([&] {
      for (const auto& r : peer_->requests())
        if (r.path() == row.mint_path) return true;
      return false;
    }));
    const auto start = Clock::now();
    stop();
    EXPECT_LE(Clock::now() - start, kStopBound + kSlack);
    const auto heard = log->whats();
    // The mint comes back after stop: no snapshot, no connection, no listener call.
    std::this_thread::sleep_for(std::chrono::milliseconds(kMintHeldMs) + 500ms);
    EXPECT_EQ(log->whats(), heard);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "screen:late"), 0);
    for (const auto& e : peer_->socket_events()) EXPECT_NE(e.event, "open");
  }
}

}  // namespace
