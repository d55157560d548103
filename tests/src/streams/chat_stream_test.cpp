// The chat stream against a Python event-stream server: its requests and cursor, what reaches the listener, the
// 2-second wait, stopping, and a line far over the cap.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/streams/chat_stream.h"
#include "tests/support/api_fakes.h"
#include "tests/support/sse_peer.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/sanitizers.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using kestrin::ChatStream;
using kestrin::KestrinApi;
using kestrin_test::CallLog;
using kestrin_test::eventually;
using kestrin_test::SseAnswer;
using kestrin_test::SsePeer;


// Runs a real ChatStream against a local event-stream server and judges it from both ends: the
// requests the server received and the calls the listener logged. The server is shared by the
// suite and reset before each test, while the tokens, the API handle and the log are new for each
// test. Answers are scripted before the stream starts, because it connects on its own at once. The
// tests then wait for a logged status or message, or for a repeated token request, and stop the
// stream.
std::string message(const std::string& id, long long created_at) {
  return R"({"id":")" + id + R"(","direction":"in","text":"hi","created_at":)" + std::to_string(created_at) + "}";
}

class ChatStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new SsePeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }

  vesk::kit::ffi::Ref<ChatStream> start(std::optional<std::int64_t> since = std::nullopt, std::int64_t margin = 0,
                                        std::optional<std::int64_t> generation = std::nullopt) {
    // The space in the session name lets the request targets show that it is percent-encoded, as
    // claude%201.
    return ChatStream::start(api_, "claude 1", generation, since,
                             std::make_shared<kestrin_test::LoggingChatListener>(log_), margin);
  }

  static inline SsePeer* peer_ = nullptr;
  std::shared_ptr<kestrin_test::FakeTokens> tokens_ = std::make_shared<kestrin_test::FakeTokens>();
  // Members are initialised in order of declaration, so tokens_ has to stay above this line. peer_
  // exists by now, as gtest calls SetUpTestSuite before it builds a fixture. The added slash must
  // not end up doubled in the request targets.
  vesk::kit::ffi::Ref<KestrinApi> api_ = KestrinApi::create(peer_->base() + "/", tokens_);
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

TEST_F(ChatStreamTest, ReadsDataLinesAndAsksOnlyForWhatIsNewer) {
  // The "old" message comes last and has the smaller time: it still reaches the listener, but the
  // cursor stays at 1'700'000'000.
  peer_->script({SseAnswer{200,
                           {": comment", "event: message", "data:   " + message("fails", 1'700'000'000) + "  ",
                            "data: not a message", "id: 3", "", "data:" + message("old", 1'600'000'000)}},
                 SseAnswer{410}});
  auto stream = start();
  // The script holds a single 410, yet two are awaited: the last answer repeats, which gives a
  // third request to time the wait with.
  ASSERT_TRUE(log_->wait_for("status:410", 2, 7s));
  stream->stop();
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "message:fails", "message:old", "status:410",
                                                     "status:410"}));
  EXPECT_EQ(stream->since(), 1'700'000'000);

  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/session-chat-stream?session=claude%201");
  EXPECT_EQ(requests[1].target, "/api/session-chat-stream?session=claude%201&since=1700000000");
  EXPECT_TRUE(kestrin_test::paused(requests[2].at_ms - requests[1].at_ms, 2000));
  bool accept = false;
  bool token = false;
  for (const auto& [name, value] : requests[0].headers) {
    accept |= name == "Accept" && value == "text/event-stream";
    token |= name == "x-session-token" && value == "tok-1";
  }
  EXPECT_TRUE(accept);
  EXPECT_TRUE(token);
}

TEST_F(ChatStreamTest, TheCursorStartsFromSinceAndMovesOnlyForward) {
  peer_->script({SseAnswer{404}});
  // With a margin of 30 the first request asks from 1'700'000'000 - 30 = 1'699'999'970, while
  // since() gives the cursor without the margin.
  auto stream = start(1'700'000'000, 30, 12);
  ASSERT_TRUE(log_->wait_for("status:404"));
  stream->set_since(5);
  EXPECT_EQ(stream->since(), 1'700'000'000);
  // Set while the stream waits after the 404, so the next request picks it up: 1'700'000'100 - 30
  // = 1'700'000'070.
  stream->set_since(1'700'000'100);
  EXPECT_EQ(stream->since(), 1'700'000'100);
  ASSERT_TRUE(log_->wait_for("status:404", 2, 4s));
  stream->stop();
  const auto requests = peer_->requests();
  EXPECT_EQ(requests[0].target, "/api/session-chat-stream?session=claude%201&generation=12&since=1699999970");
  EXPECT_EQ(requests[1].target, "/api/session-chat-stream?session=claude%201&generation=12&since=1700000070");

  // A negative since counts as no cursor at all.
  auto fresh = start(-5, -3);
  EXPECT_EQ(fresh->since(), std::nullopt);
  fresh->stop();
}

TEST_F(ChatStreamTest, StopInTheWaitSendsNothingMore) {
  peer_->script({SseAnswer{502}});
  tokens_->fails = false;
  auto stream = start();
  ASSERT_TRUE(log_->wait_for("status:502"));
  std::this_thread::sleep_for(300ms);
  stream->stop();
  // The next request was due about 1,700 ms after stop, so this sleep runs past that moment.
  std::this_thread::sleep_for(2300ms);
  EXPECT_EQ(peer_->requests().size(), 1u);
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:502"}));
}

TEST_F(ChatStreamTest, AFailingTokenSourceSkipsTheRequest) {
  peer_->script({SseAnswer{200}});
  tokens_->fails = true;
  auto stream = start();
  // A second ask shows that the stream tries again after a token failure instead of ending.
  ASSERT_TRUE(eventually([&] { return tokens_->asked >= 2; }, 4s));
  stream->stop();
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_TRUE(log_->whats().empty());
}

#if !KESTRIN_TEST_SANITIZED
long peak_rss_kb() {
  // ru_maxrss is the process's high-water mark, in kilobytes on Linux. It does not fall again, so
  // even a short peak between two readings is caught.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
#endif

TEST_F(ChatStreamTest, ALineOverTheCapIsSkippedWithoutHoldingIt) {
  peer_->script({SseAnswer{200, {"data: " + message("after", 1'700'000'001)}, 0, 200'000'000, true}});
#if !KESTRIN_TEST_SANITIZED  // a sanitizer's shadow memory would be counted
  const long before = peak_rss_kb();
#endif
  auto stream = start();
  ASSERT_TRUE(log_->wait_for("message:after", 1, 60s));
  stream->stop();
#if !KESTRIN_TEST_SANITIZED
  // The limit is 100 MiB, about half of the 200'000'000 bytes sent, so buffering the whole line
  // would break it.
  EXPECT_LT(peak_rss_kb() - before, 100 * 1024);
#endif
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "message:after"}));
}

}  // namespace
