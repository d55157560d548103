// The state stream against the scripted API peer: one token per connection, what reaches the listener, the waits
// between connections, and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/streams/state_stream.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using kestrin::KestrinApi;
using kestrin::StateStream;
using kestrin_test::ApiPeerSuite;
using kestrin_test::CallLog;
using kestrin_test::ReceivedRequest;
using kestrin_test::SocketEvent;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;


// Runs a real StateStream against a peer that answers its token requests and plays WebSocket
// connections in a scripted order. One round is a POST for a token, an upgrade carrying that
// token, messages passed to the listener, an ending and a wait before the next POST. The tests
// rebuild these rounds from the peer's records, whose times give the waits, and compare the log
// with what the listener should have heard. The token answer is scripted in SetUp, because the
// stream connects as soon as it is started.
class StateStreamTest : public ApiPeerSuite {
 protected:
  void SetUp() override {
    ApiPeerSuite::SetUp();
    // The characters +, / and = have to be escaped in a query, so the upgrade's target shows
    // whether the token was encoded: a%2Bb%2Fc%3D.
    peer_->script("POST", "/api/state-token", 200, R"({"token":"a+b/c="})");
  }

  vesk::kit::ffi::Ref<StateStream> start() {
    return StateStream::start(api_, std::make_shared<kestrin_test::LoggingStateListener>(log_));
  }
  std::vector<ReceivedRequest> token_posts() {
    std::vector<ReceivedRequest> out;
    for (auto& r : peer_->requests()) {
      // Moving the elements out relies on requests() returning a copy of the peer's list; the
      // tests call this helper repeatedly while polling.
      if (r.method == "POST" && r.path() == "/api/state-token") out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<SocketEvent> events(const std::string& kind) {
    std::vector<SocketEvent> out;
    for (auto& e : peer_->socket_events()) {
      if (e.event == kind) out.push_back(std::move(e));
    }
    return out;
  }

  vesk::kit::ffi::Ref<KestrinApi> api_ = KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

TEST_F(StateStreamTest, EveryMessageIsAliveAndOnlyStateFramesReachOnFrame) {
  // Of the seven messages, two reach on_frame: the one of type "other", and the one without a type
  // whose sessions is an array, logged as "state". A sessions of 5 does not qualify.
  peer_->script_socket("/api/state/ws", {SocketPlay{0,
                                                    {SocketFrame::text(R"({"type":"hb"})"), SocketFrame::text("not json"),
                                                     SocketFrame::text(R"({"sessions":5})"), SocketFrame::binary("xyz"),
                                                     SocketFrame::text(R"({"type":"other"})"),
                                                     SocketFrame::text(R"({"ts":5,"sessions":[{"name":"claude1"}],"extra":1})"),
                                                     SocketFrame::text(R"({"type":"hb"})")}}});
  auto stream = start();
  // The heartbeat comes last, so once the seventh "alive" is logged, both frame calls are in the
  // log as well.
  ASSERT_TRUE(log_->wait_for("alive", 7));
  EXPECT_TRUE(stream->is_connected());
  stream->stop();
  EXPECT_FALSE(stream->is_connected());
  // on_alive comes before on_frame for the same message.
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"alive", "alive", "alive", "alive", "alive", "frame:other", "alive",
                                                     "frame:state", "alive"}));
  const auto opens = events("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].target, "/api/state/ws?token=a%2Bb%2Fc%3D&delta=1");
  const auto posts = token_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("x-session-token"), "tok-1");
  EXPECT_EQ(posts[0].body, "");
}

TEST_F(StateStreamTest, WaitsAfterEachEndingWithAFreshTokenEveryTime) {
  // Close 1012, then a normal close, then two refused upgrades in a row, then an open connection.
  peer_->script_socket("/api/state/ws", {SocketPlay{0, {}, std::pair{1012, "restart"}},
                                         SocketPlay{0, {}, std::pair{1000, ""}}, SocketPlay{403}, SocketPlay{403},
                                         SocketPlay{}});
  auto stream = start();
  // Refused upgrades are not counted as "open", so the third one is the fifth play. The waits
  // before it add up to 300 + 3 * 2000 = 6,300 ms.
  ASSERT_TRUE(kestrin_test::eventually([&] { return events("open").size() == 3; }, 12s));
  stream->stop();

  const auto posts = token_posts();
  // Five plays, five tokens: refused upgrades use one up too.
  ASSERT_EQ(posts.size(), 5u);
  // Each ending, as the peer saw it, and the token request that follows it.
  const auto closes = events("close");
  const auto refusals = events("refused");
  // At least two, since stop also ends the third open connection, and its close may or may not be
  // recorded yet.
  ASSERT_GE(closes.size(), 2u);
  ASSERT_EQ(refusals.size(), 2u);
  const double endings[] = {closes[0].at_ms, closes[1].at_ms, refusals[0].at_ms, refusals[1].at_ms};
  // Only the close with 1012 gets the short wait. The second refusal in a row waits no longer than
  // the first.
  const double waits[] = {300, 2000, 2000, 2000};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // posts[0] opened the first connection, so the request that follows ending i is posts[i + 1].
    EXPECT_TRUE(kestrin_test::paused(posts[i + 1].at_ms - endings[i], waits[i]));
  }
}

TEST_F(StateStreamTest, ATokenFailureWaitsThreeSecondsAndTriesNoSocket) {
  // Takes the place of the answer from SetUp before the stream starts, so the first token request
  // already fails.
  peer_->script("POST", "/api/state-token", 500, R"({"error":"down"})");
  auto stream = start();
  ASSERT_TRUE(kestrin_test::eventually([&] { return token_posts().size() == 2; }, 5s));
  stream->stop();
  const auto posts = token_posts();
  EXPECT_TRUE(kestrin_test::paused(posts[1].at_ms - posts[0].at_ms, 3000));
  EXPECT_TRUE(peer_->socket_events().empty());
  EXPECT_TRUE(log_->whats().empty());
}

TEST_F(StateStreamTest, StopInAWaitEndsItAndReleasingHaltsTheSocket) {
  peer_->script_socket("/api/state/ws", {SocketPlay{0, {SocketFrame::text(R"({"type":"hb"})")}, std::pair{1000, ""}}});
  auto stream = start();
  ASSERT_TRUE(kestrin_test::eventually([&] { return events("close").size() == 1; }));
  std::this_thread::sleep_for(200ms);  // inside the 2,000 ms wait
  const auto before = std::chrono::steady_clock::now();
  stream->stop();
  // About 1,800 ms of the wait are left here, so a stop that sat it out would exceed this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  const auto calls = log_->whats();
  // Runs past the end of the wait that was cut short, when another token request would have been
  // sent.
  std::this_thread::sleep_for(2300ms);
  EXPECT_EQ(token_posts().size(), 1u);
  EXPECT_EQ(log_->whats(), calls);

  // Releasing the last handle of an open stream closes its connection without waiting for the thread.
  peer_->reset();
  // The reset cleared the peer, so the token answer is scripted again, and the counts below start
  // from zero.
  peer_->script("POST", "/api/state-token", 200, R"({"token":"t"})");
  auto second = start();
  ASSERT_TRUE(kestrin_test::eventually([&] { return second->is_connected(); }));
  // Drops the only handle without calling stop, so the release itself has to end the connection.
  second = {};
  ASSERT_TRUE(kestrin_test::eventually([&] { return events("close").size() == 1; }, 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(token_posts().size(), 1u);
}

}  // namespace
