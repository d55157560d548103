// The principal's two live streams against real peers: the chat-list socket on the Node API server (upgrade
// headers, scripted frames, closes, a refused upgrade, the reconnect delays) and the message event stream on the
// Python event-stream server (requests, lines, statuses, stopping a silent stream, a line over the bound).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "kit/kit_error.h"
#include "src/json_text.h"
#include "src/principal/principal_chat.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer.h"
#include "tests/support/sse_peer.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/sanitizers.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using kestrin::ChatMessage;
using kestrin::PrincipalChat;
using kestrin::PrincipalStream;
using kestrin_test::ApiPeer;
using kestrin_test::CallLog;
using kestrin_test::eventually;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;
using kestrin_test::SseAnswer;
using kestrin_test::SsePeer;
namespace principal_chat = kestrin::principal_chat;

// Checks the chat-list socket and the message event stream from the bottom up: first the record
// readers, the reconnect delays, the resume query and the nap as plain calls, then whole streams
// over real connections. A stream test scripts a row of connections on its peer, spawns a
// PrincipalStream whose listener writes into a CallLog, and waits on that log or on the peer's
// record. After the stop it compares the log for content and order and the recorded times for the
// pauses. The script has to stand before the stream starts, because the stream connects from its
// own thread.
constexpr char kStatePath[] = "/api/principal/state/ws";

// The log is shared and outlives the listener, so a test can give its listener away, see it
// destroyed and still read what it was told.
class LoggingChats final : public kestrin::PrincipalChatsListener {
 public:
  explicit LoggingChats(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void on_chats(std::vector<PrincipalChat> chats) override {
    std::string what = "chats:";
    for (const auto& chat : chats) {
      // A chat becomes name, "=" and label if there is one, "?" and question id if there is one,
      // then ";". A chat "a b" labelled Trip and a chat "c" with question Q give "chats:a
      // b=Trip;c?Q;", and an empty list gives just "chats:".
      what += chat.name + (chat.label ? "=" + *chat.label : "") + (chat.question ? "?" + chat.question->id : "") + ";";
    }
    log_->add(what);
  }
  void on_closed(std::int32_t code) override { log_->add("closed:" + std::to_string(code)); }

 private:
  std::shared_ptr<CallLog> log_;
};

class LoggingMessages final : public kestrin::PrincipalMessagesListener {
 public:
  explicit LoggingMessages(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void on_message(ChatMessage message) override {
    log_->add("message:" + message.id);
    // The entry is logged before the throw, so a test sees that the message arrived and can check
    // that the stream carries on after its listener failed.
    if (message.id == "fails") throw std::runtime_error("listener broke");
  }
  void on_status(std::int32_t status) override { log_->add("status:" + std::to_string(status)); }

 private:
  std::shared_ptr<CallLog> log_;
};

// The reader's detail of a KestrinError::Json the call throws, or what it did instead.
template <class Call>
std::string json_failure(Call&& call) {
  try {
    call();
    // A call that wrongly succeeds returns this word, so the comparison with the expected detail
    // fails and shows what happened.
    return "read";
  } catch (const kestrin::KestrinError& e) {
    const auto* json = std::get_if<kestrin::KestrinError::Json>(&e.value);
    return json ? json->detail : std::string("other: ") + e.what();
  }
}

// The bare object without "data:", so that the stream tests can vary the spaces around it.
std::string message(const std::string& id, long long created_at) {
  return R"({"id":")" + id + R"(","direction":"from_session","text":"hi","created_at":)" + std::to_string(created_at) +
         "}";
}

// ---- records and rules

TEST(PrincipalRecords, ReadAsTheWireGivesThem) {
  // Unknown fields are skipped, a null label reads as no label, and a missing name reads as the
  // empty string while its chat stays in the list.
  const auto chats = principal_chat::parse_chat_list(
      R"({"type":"state","sessions":[{"name":"a","label":null,"extra":1},{"label":"Trip"},)"
      R"({"name":"q","question":{"id":"Q1","kind":"plan","input":{}}}]})");
  ASSERT_TRUE(chats.has_value());
  ASSERT_EQ(chats->size(), 3u);
  EXPECT_EQ((*chats)[0].name, "a");
  EXPECT_FALSE((*chats)[0].label.has_value());
  EXPECT_EQ((*chats)[1].name, "");
  EXPECT_EQ((*chats)[1].label, "Trip");
  ASSERT_TRUE((*chats)[2].question.has_value());
  EXPECT_EQ((*chats)[2].question->kind, "plan");

  struct Row {
    const char* text;
    bool list;
    std::size_t size;
  };
  // An empty list and no list are different results. A state frame without sessions is an empty
  // list, while sessions of the wrong type, a chat given as an array, another or missing type,
  // "State" with a capital, or text that is not JSON gives none.
  const Row rows[] = {
      {R"({"type":"state"})", true, 0},
      {R"({"type":"state","sessions":[]})", true, 0},
      {R"({"type":"hb"})", false, 0},
      {R"({"type":"State","sessions":[]})", false, 0},
      {"not json", false, 0},
      {R"({"type":"state","sessions":{}})", false, 0},
      {R"([{"type":"state"}])", false, 0},
      {R"({"sessions":[{"name":"a"}]})", false, 0},
      {R"(["state",[]])", false, 0},
      {R"({"type":"state","sessions":[["a"]]})", false, 0},
  };
  for (const Row& row : rows) {
    const auto list = principal_chat::parse_chat_list(row.text);
    EXPECT_EQ(list.has_value(), row.list) << row.text;
    if (list) {
      EXPECT_EQ(list->size(), row.size) << row.text;
    }
  }

  // Missing fields take their defaults, but a field that is present with the wrong type, null
  // included, throws. That is the difference between "{}" here and {"uploadUrl":null} below.
  const auto result = kestrin::from_json<kestrin::PrincipalVoiceResult>("{}");
  EXPECT_EQ(result, kestrin::PrincipalVoiceResult{});
  const auto presign =
      kestrin::from_json<kestrin::PrincipalVoicePresign>(R"({"uploadUrl":"u","publicUrl":"p","other":true})");
  EXPECT_EQ(presign, (kestrin::PrincipalVoicePresign{"u", "p", "", ""}));
  EXPECT_THROW(kestrin::from_json<kestrin::PrincipalVoiceResult>(R"({"ok":"yes"})"), kestrin::KestrinError);
  EXPECT_THROW(kestrin::from_json<kestrin::PrincipalVoicePresign>(R"({"uploadUrl":null})"), kestrin::KestrinError);
  EXPECT_THROW(kestrin::from_json<kestrin::PrincipalVoicePresign>("7"), kestrin::KestrinError);

  // An answer is one object: the array form, which other records read, is no presign or delivery.
  const struct {
    const char* text;
    std::string want;
  } not_objects[] = {
      {"[]", "invalid type: sequence, expected struct PrincipalVoicePresign at line 1, column 1"},
      {R"(["u","p","k","r"])", "invalid type: sequence, expected struct PrincipalVoicePresign at line 1, column 1"},
      {"null", "invalid type: null, expected struct PrincipalVoicePresign at line 1, column 1"},
  };
  for (const auto& row : not_objects) {
    EXPECT_EQ(json_failure([&] { kestrin::from_json<kestrin::PrincipalVoicePresign>(row.text); }), row.want)
        << row.text;
  }
  EXPECT_EQ(json_failure([] { kestrin::from_json<kestrin::PrincipalVoiceResult>("[true]"); }),
            "invalid type: sequence, expected struct PrincipalVoiceResult at line 1, column 1");
}

TEST(PrincipalRecords, TheListPolicyWaitsAsTheCodeSays) {
  const auto policy = principal_chat::list_policy();
  const struct {
    std::int32_t code;
    std::int64_t delay;
  } rows[] = {{-2, 3000}, {-1, 2000}, {1005, 2000}, {1012, 300}, {4401, 2000}};
  for (const auto& row : rows) {
    // The delay depends on the code alone: 5 or 40 failures in a row wait no longer than none. The
    // function passed in returns the same 0.5 each time, so the result cannot vary between runs.
    for (std::uint32_t failures : {0u, 5u, 40u}) {
      EXPECT_EQ(vesk::kit::delay_for(policy, row.code, failures, [] { return 0.5; }), row.delay) << row.code;
    }
  }
}

// The resume point moves a few seconds back, so that a message of the same second is asked for again.
TEST(PrincipalRecords, TheResumeQueryAsksFromAFewSecondsEarlier) {
  // The query asks from since minus 5, but from no lower than 1: 6 gives 1, and 3 would give -2
  // and so gives 1 too. The smallest 64-bit value also gives 1, although taking 5 from it directly
  // would overflow.
  const struct {
    std::optional<std::int64_t> since;
    const char* asked;
  } rows[] = {{std::nullopt, nullptr},
              {1'700'000'000, "1699999995"},
              {6, "1"},
              {3, "1"},
              {std::numeric_limits<std::int64_t>::max(), "9223372036854775802"},
              {std::numeric_limits<std::int64_t>::min(), "1"}};
  for (const auto& row : rows) {
    const auto query = principal_chat::message_query("a b", row.since);
    ASSERT_EQ(query.size(), row.asked ? 2u : 1u);
    // The name stays unescaped in the pair. The escaping to a%20b shows up in the request's
    // target, in the stream tests below.
    EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"session", "a b"}));
    if (row.asked) {
      EXPECT_EQ(query[1], (std::pair<std::string, std::string>{"since", row.asked}));
    }
  }
}

TEST(PrincipalRecords, NapEndsEarlyOnStop) {
  kestrin::StreamStop stop;
  const auto start = std::chrono::steady_clock::now();
  // True means the time ran out and false that a stop cut it short. A negative time counts as
  // already over.
  EXPECT_TRUE(principal_chat::nap(stop, -5));
  EXPECT_TRUE(principal_chat::nap(stop, 60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    stop.raise();
  });
  const auto before = std::chrono::steady_clock::now();
  // The stop comes after about 100 ms of a 10 second nap, so returning within a second shows that
  // the nap was woken and did not run out.
  EXPECT_FALSE(principal_chat::nap(stop, 10'000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The thread uses the local stop, so it has to end before the test returns. The checks above do
  // not return early, which would destroy a thread not yet joined and terminate the program.
  raiser.join();
}

// ---- the chat-list socket

class ListStreamTest : public ::testing::Test {
 protected:
  // One peer process serves the whole suite, and SetUp resets it so that neither scripts nor
  // records pass from one test to the next.
  static void SetUpTestSuite() { peer_ = new ApiPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }

  std::unique_ptr<PrincipalStream> start() {
    return PrincipalStream::spawn(principal_chat::list_body(
        "ws://127.0.0.1:" + std::to_string(peer_->port()) + kStatePath, tokens_, std::make_shared<LoggingChats>(log_)));
  }

  // The peer's times of each connection's start (an open or a refused upgrade).
  std::vector<double> attempts() {
    std::vector<double> at;
    for (const auto& e : peer_->socket_events()) {
      // A connection counts once, as an open or as a refusal. Its later close is left out.
      if (e.event == "open" || e.event == "refused") at.push_back(e.at_ms);
    }
    return at;
  }

  static inline ApiPeer* peer_ = nullptr;
  std::shared_ptr<kestrin_test::FakeTokens> tokens_ = std::make_shared<kestrin_test::FakeTokens>();
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

TEST_F(ListStreamTest, HandsOnStateFramesAndEveryCloseCode) {
  const std::string state =
      R"({"type":"state","sessions":[{"name":"a b","label":"Trip"},{"name":"c","question":{"id":"Q"}}]})";
  // Six connections in turn: frames and then a close with 4401, a close without a code, a close
  // with 1012, a refused upgrade, a drop without a close, and one that stays open. The heartbeat,
  // the delta and the text that is not JSON must leave no entry in the log.
  peer_->script_socket(kStatePath, {SocketPlay{0,
                                               {SocketFrame::text(R"({"type":"hb"})"), SocketFrame::text(state),
                                                SocketFrame::text(R"({"type":"delta"})"), SocketFrame::text("not json"),
                                                SocketFrame::text(R"({"type":"state"})")},
                                               std::pair{4401, std::string("gone")},
                                               100},
                                    SocketPlay{0, {}, std::pair{0, std::string()}},
                                    SocketPlay{0, {}, std::pair{1012, std::string("restart")}}, SocketPlay{503},
                                    SocketPlay{0, {}, std::nullopt, 0, true}, SocketPlay{0}});
  auto stream = start();
  ASSERT_TRUE(log_->wait_for("closed:-1", 2, 15s));
  // The sixth connection has to be there before the stop, because the fifth pause is measured up
  // to its start.
  ASSERT_TRUE(eventually([&] { return attempts().size() >= 6; }, 5s));
  stream->stop();
  // The close without a code is reported as 1005, the WebSocket protocol's code for that case. The
  // refusal and the drop never got a close frame, and both come as -1.
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"chats:a b=Trip;c?Q;", "chats:", "closed:4401", "closed:1005",
                                                     "closed:1012", "closed:-1", "closed:-1"}));

  const auto events = peer_->socket_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].target, kStatePath);
  EXPECT_EQ(events[0].header("x-session-token"), "tok-1");

  // 2,000 ms after 4401, 1005, a refusal and a drop; 300 ms after 1012. Measured from the ends on the peer.
  const auto at = attempts();
  std::vector<double> ends;
  for (const auto& e : events) {
    // A refused upgrade starts and ends a connection at once, so it counts among the attempts and
    // among the ends. This keeps the two lists in step: pause i runs from ends[i] to at[i + 1].
    if (e.event == "close" || e.event == "refused") ends.push_back(e.at_ms);
  }
  ASSERT_GE(ends.size(), 5u);
  const double waits[] = {2000, 2000, 300, 2000, 2000};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(kestrin_test::paused(at[i + 1] - ends[i], waits[i])) << "connection " << i;
}

TEST_F(ListStreamTest, ATokenFailureIsMinusTwoAndWaitsThreeSeconds) {
  // Set before the start, so that the first connection already fails to get its token.
  tokens_->fails = true;
  auto stream = start();
  ASSERT_TRUE(log_->wait_for("closed:-2", 2, 8s));
  stream->stop();
  const auto calls = log_->calls();
  // The pause is taken from the log's times, since the peer sees no connection here.
  const double waited = std::chrono::duration<double, std::milli>(calls[1].at - calls[0].at).count();
  EXPECT_TRUE(kestrin_test::paused(waited, 3000));
  EXPECT_TRUE(attempts().empty());
}

TEST_F(ListStreamTest, StopClosesTheOpenSocketAndReportsNothing) {
  peer_->script_socket(kStatePath, {SocketPlay{0, {SocketFrame::text(R"({"type":"state"})")}}});
  auto stream = start();
  ASSERT_TRUE(log_->wait_for("chats:"));
  const auto stopped = std::chrono::steady_clock::now();
  stream->stop();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : peer_->socket_events()) {
          if (e.event == "close") return true;
        }
        return false;
      },
      2s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  // Leaves time for a late report. A stop asked for by the owner must not reach the listener as a
  // close.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"chats:"}));
  stream->stop();  // a second stop only raises the flag again
}

TEST_F(ListStreamTest, StopInTheWaitEndsTheThreadWithoutAnotherClose) {
  peer_->script_socket(kStatePath, {SocketPlay{503}});
  auto listener = std::make_shared<LoggingChats>(log_);
  // The stream is given the one owning pointer to the listener, so this weak pointer expires when
  // the stream's body is destroyed. That is how the test sees the thread finish.
  std::weak_ptr<LoggingChats> watch = listener;
  auto stream = PrincipalStream::spawn(principal_chat::list_body(
      "ws://127.0.0.1:" + std::to_string(peer_->port()) + kStatePath, tokens_, std::move(listener)));
  ASSERT_TRUE(log_->wait_for("closed:-1"));
  stream.reset();  // dropping the stream raises its flag
  // The pause after a refusal is 2,000 ms, so an end within 500 ms shows that the stop interrupted
  // it.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, 500ms));
  // Longer than the 2,000 ms pause, so a reconnect that was still due would show up in the
  // attempts below.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"closed:-1"}));
  EXPECT_EQ(attempts().size(), 1u);
}

// A line break in a name or value would end the header line early and let the rest be read as
// another header, and an empty name makes no valid header. The check on the error text tells this
// refusal apart from a plain failure to connect.
TEST(SocketHeaders, AHeaderThatWouldSplitTheRequestIsRefused) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"x-session-token", "a\r\nx-evil: 1"}, {"x-session-token", "a\nb"}, {"x\r\n", "v"}, {"", "v"}}) {
    try {
      vesk::kit::socket::connect("ws://127.0.0.1:9/x", {{name, value}});
      ADD_FAILURE() << "connected with " << value;
    } catch (const vesk::kit::KitError& e) {
      EXPECT_NE(std::string(e.what()).find("invalid header"), std::string::npos) << e.what();
    }
  }
}

// ---- the message event stream

class MessageStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new SsePeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer_->reset(); }

  // The resume function is asked for the starting point when a connection is made, and nullptr
  // means there is none. The slash after the base and the space in "a b" are there to check how
  // the target is built.
  std::unique_ptr<PrincipalStream> start(kestrin::ResumePoint resume,
                                         std::shared_ptr<kestrin::PrincipalMessagesListener> listener = nullptr) {
    if (!listener) listener = std::make_shared<LoggingMessages>(log_);
    return PrincipalStream::spawn(
        principal_chat::message_body(peer_->base() + "/", tokens_, "a b", std::move(resume), std::move(listener)));
  }

  static inline SsePeer* peer_ = nullptr;
  std::shared_ptr<kestrin_test::FakeTokens> tokens_ = std::make_shared<kestrin_test::FakeTokens>();
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

TEST_F(MessageStreamTest, AsksWithTheResumePointAndHandsOnDataLines) {
  // Each data line is read by itself, with the spaces around it removed and none needed after the
  // colon. An object split over two data lines is therefore not joined and gives no message, and
  // the comment, event, id and heartbeat lines give none either. The 503 also answers the
  // connections after the second.
  peer_->script({SseAnswer{200,
                           {": comment", "event: message", "data:   " + message("fails", 1'700'000'000) + "  ",
                            R"(data: {"type":"hb"})", R"(data: {"id":"split",)", R"(data: "text":"x"})", "id: 3", "",
                            "data:" + message("second", 1'600'000'000)}},
                 SseAnswer{503}});
  std::atomic<int> asked{0};
  auto stream = start([&]() -> std::optional<std::int64_t> {
    // The stream's thread does the counting, hence the atomic. The first connection asks without a
    // start, and the second turns 1,700,000,000 into since=1699999995.
    return asked++ == 0 ? std::nullopt : std::optional<std::int64_t>(1'700'000'000);
  });
  ASSERT_TRUE(log_->wait_for("status:503", 2, 7s));
  stream->stop();
  EXPECT_EQ(log_->whats(),
            (std::vector<std::string>{"status:200", "message:fails", "message:second", "status:503", "status:503"}));
  const auto requests = peer_->requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/principal/chat/stream?session=a%20b");
  EXPECT_EQ(requests[1].target, "/api/principal/chat/stream?session=a%20b&since=1699999995");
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

TEST_F(MessageStreamTest, ATokenFailureSendsNothingAndTellsNothing) {
  peer_->script({SseAnswer{200}});
  tokens_->fails = true;
  auto stream = start(nullptr);
  // The second request for a token shows that the stream keeps trying. The listener hears nothing
  // of it, unlike the chat list, which reports -2.
  ASSERT_TRUE(eventually([&] { return tokens_->asked >= 2; }, 4s));
  stream->stop();
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_TRUE(log_->whats().empty());
}

TEST_F(MessageStreamTest, StopOnASilentStreamClosesItAndFreesTheListener) {
  // One message and then silence on an open connection, so the stop arrives while the stream waits
  // for data and has to break that wait.
  peer_->script({SseAnswer{200, {"data:" + message("one", 1)}, 0, 0, true}});
  auto listener = std::make_shared<LoggingMessages>(log_);
  std::weak_ptr<LoggingMessages> watch = listener;
  auto stream = start(nullptr, std::move(listener));
  ASSERT_TRUE(log_->wait_for("message:one"));
  const auto stopped = std::chrono::steady_clock::now();
  stream->stop();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : peer_->events()) {
          if (e.event == "closed") return true;
        }
        return false;
      },
      2s));
  // The listener was moved into the stream, so its end shows that the stream's body has let go of
  // everything it held, although the stream object is still there.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_EQ(peer_->requests().size(), 1u);
}

// The highest memory use of the process so far, which Linux gives in kilobytes. It does not fall
// when memory is freed, so a difference between two readings shows a new peak in between.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(MessageStreamTest, ALineOverTheBoundEndsTheBody) {
  // The first answer carries the over-long line, and its message "after" must not arrive: the body
  // ends at that line. The stream then connects again and gets "next" from the second answer.
  peer_->script({SseAnswer{200, {"data: " + message("after", 1'700'000'001)}, 0, 200'000'000},
                 SseAnswer{200, {"data: " + message("next", 1'700'000'002)}, 0, 0, true}});
  [[maybe_unused]] const long before = peak_rss_kb();
  auto stream = start(nullptr);
  ASSERT_TRUE(log_->wait_for("message:next", 1, 60s));
  stream->stop();
#if !KESTRIN_TEST_SANITIZED  // a sanitizer's shadow memory would count
  // The limit is 102,400 kB, well below the 200'000'000 scripted for the long line, so a reader
  // that collected the whole line before refusing it would fail here.
  EXPECT_LT(peak_rss_kb() - before, 100 * 1024);
#endif
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"status:200", "status:200", "message:next"}));
}

}  // namespace
