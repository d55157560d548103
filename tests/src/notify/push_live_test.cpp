// The live push stream against the Python event-stream server: its request, what reaches the listener, the
// 3-second pause, stopping (also from inside the listener and by release), and that a stop ends a quiet or
// unanswered connection at once and lets the thread, the client and the listener go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "src/notify/push.h"
#include "tests/support/api_fakes.h"
#include "tests/support/sse_peer.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/sanitizers.h"
#include "tests/support/waits.h"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using kestrin_test::CallLog;
using kestrin_test::eventually;
using kestrin_test::SseAnswer;
using kestrin_test::SsePeer;

// The span from one request to the next holds the pause and the exchange that ended before it.
void expect_one_pause(double span_ms) { EXPECT_TRUE(kestrin_test::paused(span_ms, 3000)); }

// Puts the id between two raw strings: "m1" gives data: {"type":"gate","m":"m1"}. The id is not
// escaped, so it must hold no quotes or backslashes.
std::string wake_line(const std::string& id) { return R"(data: {"type":"gate","m":")" + id + R"("})"; }

// Writes wakes and statuses to one log, so the tests can check their order against each other as
// well as their content.
class LoggingPushListener final : public PushLiveListener {
 public:
  explicit LoggingPushListener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void on_wake(PushWake wake) override {
    // Logged before the hook and the throw, so a wake counts as heard even when handling it
    // releases the stream or fails.
    log_->add("wake:" + wake.message_id);
    if (on_wake_hook) on_wake_hook(wake);
    if (wake.message_id == "bad") throw std::runtime_error("listener broke");
  }
  void on_status(uint16_t status) override { log_->add("status:" + std::to_string(status)); }
  // Set it before the stream starts: on_wake reads it without a lock.
  std::function<void(const PushWake&)> on_wake_hook;

 private:
  std::shared_ptr<CallLog> log_;
};

// Threads of this process whose name is the stream's, as Linux keeps it.
int push_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The name is compared in the 15 characters Linux keeps. A thread that ended during the walk
    // reads as an empty name and adds nothing.
    count += name == "kestrin-push-li";
  }
  return count;
}

// One peer serves the whole suite and is reset before each test; the other members are new for
// each test. Their order matters: api_ is built from tokens_, and listener_ from log_. The peer
// must exist before a fixture is constructed, which SetUpTestSuite ensures.
class PushLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new SsePeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }
  // Every stream a test started has stopped; its thread ends once the transfer it was in is aborted.
  void TearDown() override { EXPECT_TRUE(eventually([] { return push_threads() == 0; }, 3s)); }

  vesk::kit::ffi::Ref<PushLive> start() { return PushLive::start(api_, listener_); }

  static inline SsePeer* peer_ = nullptr;
  std::shared_ptr<kestrin_test::FakeTokens> tokens_ = std::make_shared<kestrin_test::FakeTokens>();
  // The extra slashes are deliberate: the first test expects a request target with a single
  // leading slash, so the client has to drop them from the base.
  vesk::kit::ffi::Ref<KestrinApi> api_ = KestrinApi::create(peer_->base() + "//", tokens_);
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<LoggingPushListener> listener_ = std::make_shared<LoggingPushListener>(log_);
};

TEST_F(PushLiveTest, ReadsEveryDataLineAsAWakeAndPausesBetweenTries) {
  // Each data line stands alone. A missing space after the colon, a trailing carriage return and
  // 9000 trailing spaces do no harm. The JSON split over two data lines is not joined, and m4 is
  // dropped because its urgent is not a string. Lines with another field name or none (m6, m7) are
  // passed over. The listener throws on "bad", yet m5 and m8 still arrive.
  peer_->script({SseAnswer{200,
                           {": hello", "event: wake", wake_line("m1"), "", R"(data:{"m":"m2"})",
                            R"(data: {"m":"m3"})" "\r", "data: {broken", R"(data: {"m":)", R"(data: "x"})",
                            R"(data: {"m":"bad"})", R"(data: {"m":"m4","urgent":true})",
                            R"(data: {"m":"m5"})" + std::string(9000, ' '), "id: 7", "retry: 10",
                            R"(event: {"m":"m6"})", R"({"m":"m7"})", R"(data: {"m":"m8"})"}},
                 SseAnswer{401}});
  auto live = start();
  // Waits for the second 401, so that two requests with nothing streamed between them exist. The
  // last scripted answer is repeated, which makes three requests out of two answers.
  ASSERT_TRUE(log_->wait_for("status:401", 2, 10s));
  live->stop();
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "wake:m1", "wake:m2", "wake:m3", "wake:bad",
                                                     "wake:m5", "wake:m8", "status:401", "status:401"}));
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/native-push/live?app=vesk-kestrin");
  // Measured between the two 401 requests, as the first exchange also spent time streaming. The
  // earlier "retry: 10" line has not shortened the pause.
  expect_one_pause(requests[2].at_ms - requests[1].at_ms);
  bool accept = false;
  bool token = false;
  for (const auto& [name, value] : requests[0].headers) {
    // The flags gather over all headers with |=, so a later header that does not match cannot
    // clear one already found.
    accept |= name == "Accept" && value == "text/event-stream";
    token |= name == "x-session-token" && value == "tok-1";
  }
  EXPECT_TRUE(accept);
  EXPECT_TRUE(token);
}

TEST_F(PushLiveTest, AFailingTokenSourceSendsNothingAndTriesAgain) {
  // An answer is scripted although none should be used: a request sent by mistake would then show
  // up both at the peer and in the log.
  peer_->script({SseAnswer{200}});
  tokens_->fails = true;
  const auto begun = std::chrono::steady_clock::now();
  auto live = start();
  ASSERT_TRUE(eventually([&] { return tokens_->asked >= 2; }, 5s));
  const auto took = std::chrono::steady_clock::now() - begun;
  live->stop();
  // The second token request comes after one 3000 ms pause; 150 ms of leeway is left. The clock
  // started before the stream did, so start-up time can only lengthen the span.
  EXPECT_GT(took, 2850ms);
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_TRUE(log_->whats().empty());
}

TEST_F(PushLiveTest, AnEmptyTokenSendsNoTokenHeader) {
  peer_->script({SseAnswer{200}});
  auto api = KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>(""));
  auto live = PushLive::start(api, listener_);
  ASSERT_TRUE(log_->wait_for("status:200"));
  live->stop();
  const auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header must be absent altogether, not sent with an empty value.
  for (const auto& [name, value] : requests[0].headers) EXPECT_NE(name, "x-session-token") << value;
}

TEST_F(PushLiveTest, AWakeArrivingInPiecesIsRead) {
  // A wake line here is 30 bytes, so at 7 bytes a piece it spans at least five pieces. The reader
  // has to keep the unfinished part until the line ends.
  SseAnswer pieces{200, {"event: wake", wake_line("m1") + "\r", wake_line("m2")}};
  pieces.chunk_bytes = 7;
  pieces.chunk_delay_ms = 50;
  peer_->script({pieces, SseAnswer{204}});
  auto live = start();
  ASSERT_TRUE(log_->wait_for("status:204", 1, 20s));
  live->stop();
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "wake:m1", "wake:m2", "status:204"}));
}

TEST_F(PushLiveTest, InvalidUtf8EndsTheConnectionAndTheNextComesAfterThePause) {
  // In Latin-1 the last character of x is the single byte FF, which never occurs in valid UTF-8.
  // The JSON is otherwise a readable wake, so m2 is missing because of its encoding alone. The
  // peer holds the connection open, so the client has to end it, and m3 is never delivered.
  SseAnswer broken{200, {wake_line("m1"), "data: {\"m\":\"m2\",\"x\":\"\u00ff\"}", wake_line("m3")}, 0, 0, true};
  broken.latin1 = true;
  peer_->script({broken, SseAnswer{200, {wake_line("m4")}}});
  auto live = start();
  ASSERT_TRUE(log_->wait_for("wake:m4", 1, 10s));
  live->stop();
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "wake:m1", "status:200", "wake:m4"}));
  const auto requests = peer_->requests();
  ASSERT_GE(requests.size(), 2u);
  expect_one_pause(requests[1].at_ms - requests[0].at_ms);
}

TEST_F(PushLiveTest, APeerThatClosesWithoutAHeadIsTriedEveryPause) {
  // With no response head there is no status to report, so the log stays empty. The single
  // scripted answer repeats for each try.
  SseAnswer dropped;
  dropped.drop = true;
  peer_->script({dropped});
  auto live = start();
  // Three requests give two spans to measure, which shows that the pause stays the same after a
  // repeated failure.
  ASSERT_TRUE(eventually([&] { return peer_->requests().size() >= 3; }, 10s));
  live->stop();
  const auto requests = peer_->requests();
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    expect_one_pause(requests[i].at_ms - requests[i - 1].at_ms);
  }
  EXPECT_TRUE(log_->whats().empty());
}

// On Linux ru_maxrss is in kilobytes and is the peak so far. It never falls, so a difference shows
// only growth beyond the earlier peak.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(PushLiveTest, ALineOverTheCapIsSkippedAndTheStreamGoesOn) {
  // The oversized line is 200,000,000 bytes and the allowed growth is 100 * 1024 kB, about 105
  // million bytes. Holding the whole line in memory would therefore break the limit.
  peer_->script({SseAnswer{200, {wake_line("after")}, 0, 200'000'000, true}});
  [[maybe_unused]] const long before = peak_rss_kb();
  auto live = start();
  ASSERT_TRUE(log_->wait_for("wake:after", 1, 60s));
  live->stop();
#if !KESTRIN_TEST_SANITIZED  // the sanitizers' shadow memory would count
  EXPECT_LT(peak_rss_kb() - before, 100 * 1024);
#endif
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "wake:after"}));
}

TEST_F(PushLiveTest, TheListenerMayFetchTheMessage) {
  // The peer answers the fetch with its next scripted answer: the envelope as the body.
  peer_->script({SseAnswer{200, {wake_line("ab12")}, 0, 0, true}, SseAnswer{200, {R"({"data":{"title":"T"}})"}}});
  // The fetch runs inside on_wake, while the event stream is still open, so it must not depend on
  // that stream finishing. The envelope carries no id, so the message takes the wake's, which
  // gives "T/ab12".
  listener_->on_wake_hook = [&](const PushWake& wake) {
    const auto message = api_->fetch_push_message(wake.message_id);
    log_->add("fetched:" + (message ? message->title + "/" + message->id.value_or("") : "none"));
  };
  auto live = start();
  ASSERT_TRUE(log_->wait_for("fetched:T/ab12"));
  live->stop();
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "wake:ab12", "fetched:T/ab12"}));
  EXPECT_EQ(peer_->requests().at(1).target, "/api/native-push/message/ab12");
}

TEST_F(PushLiveTest, StopInThePauseEndsTheThreadAtOnce) {
  peer_->script({SseAnswer{502}});
  auto live = start();
  ASSERT_TRUE(log_->wait_for("status:502"));
  // Puts the stop well inside the 3-second pause, with about 2.7 seconds of it left. The thread
  // must then end within 200 ms, so the pause itself has to be interrupted.
  std::this_thread::sleep_for(300ms);
  live->stop();
  // A second stop must be harmless.
  live->stop();
  EXPECT_TRUE(eventually([] { return push_threads() == 0; }, 200ms));
  // Outlasts the full pause, so a try that was still pending would show up as a second request.
  std::this_thread::sleep_for(3200ms);
  EXPECT_EQ(peer_->requests().size(), 1u);
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:502"}));
}

TEST_F(PushLiveTest, StopOrReleaseFromInsideTheListener) {
  peer_->script({SseAnswer{200, {wake_line("m1"), wake_line("m2")}, 0, 0, true}});
  std::mutex held;
  std::optional<vesk::kit::ffi::Ref<PushLive>> live;
  // Drops the test's only reference from within the stream's own callback. A release that waited
  // for the thread to end would be waiting for itself here. The m2 line must then go unheard.
  listener_->on_wake_hook = [&](const PushWake&) {
    std::lock_guard guard{held};
    live.reset();
  };
  {
    // Held across start, so the hook cannot run its reset before the reference is stored.
    // Otherwise it would clear an empty optional, and the assignment afterwards would leave the
    // stream running.
    std::lock_guard guard{held};
    live = start();
  }
  ASSERT_TRUE(log_->wait_for("wake:m1"));
  EXPECT_TRUE(eventually([] { return push_threads() == 0; }, 2s));
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "wake:m1"}));
  EXPECT_TRUE(eventually([&] { return peer_->events().size() == 2; }, 2s));
  std::lock_guard guard{held};
  live.reset();
}

TEST_F(PushLiveTest, StopCutsAQuietOrUnansweredConnection) {
  for (const bool head : {true, false}) {
    peer_->reset();
    peer_->script({SseAnswer{200, {}, 0, 0, true, head}});
    // Watches the listener without keeping it alive. Once the test drops its own pointer, expiry
    // means that the library has let go too.
    std::weak_ptr<LoggingPushListener> heard;
    {
      auto listener = std::make_shared<LoggingPushListener>(log_);
      heard = listener;
      std::optional<vesk::kit::ffi::Ref<PushLive>> live = PushLive::start(api_, listener);
      listener.reset();
      ASSERT_TRUE(eventually([&] { return peer_->requests().size() == 1; }, 3s));
      // Without a head no status ever comes, so only the first round can wait for one.
      if (head) {
        ASSERT_TRUE(log_->wait_for("status:200"));
      }
      std::this_thread::sleep_for(200ms);
      const double stopped_at = peer_->now_ms();
      if (head)
        (*live)->stop();
      else
        live.reset();  // the release alone stops it
      std::vector<kestrin_test::SseEvent> closed;
      ASSERT_TRUE(eventually(
          [&] {
            // The condition runs repeatedly, and each round collects the events afresh.
            closed.clear();
            for (auto& e : peer_->events())
              if (e.event == "closed") closed.push_back(e);
            return !closed.empty();
          },
          3s))
          << head;
      EXPECT_LT(closed[0].at_ms - stopped_at, 2000) << head;
    }
    EXPECT_TRUE(eventually([] { return push_threads() == 0; }, 2s)) << head;
    // The block above has ended, so in the round that called stop the stream reference is gone as
    // well by now.
    EXPECT_TRUE(eventually([&] { return heard.expired(); }, 2s)) << head;
    EXPECT_EQ(peer_->requests().size(), 1u) << head;
  }
}

}  // namespace
}  // namespace kestrin
