// The terminal session against the scripted API peer: the token and its snapshot, the frames it sends, the REST
// fallback of a plain terminal, the waits between connections, pane patches on the wire, and the sealed terminal
// with its raw PTY stream and pane.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/json/json.h"
#include "src/streams/pane_assembler.h"
#include "src/streams/terminal_session.h"
#include "tests/support/counts.h"
#include "tests/support/api_fakes.h"
#include "tests/support/api_peer_suite.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/long_connection.h"
#include "tests/support/sanitizers.h"
#include "tests/support/stream_fakes.h"
#include "tests/support/rescue_support.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using kestrin::KestrinApi;
using kestrin::KestrinError;
using kestrin::TerminalSession;
using kestrin_test::ApiPeerSuite;
using kestrin_test::b64;
using kestrin_test::CallLog;
using kestrin_test::eventually;
using kestrin_test::kestrin_error_of;
using kestrin_test::ReceivedRequest;
using kestrin_test::SocketEvent;
using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;
using Ref = vesk::kit::ffi::Ref<TerminalSession>;


// Gives the detail of a network error for comparison with EXPECT_EQ. An error of another kind
// comes back as a marked text with its display form, so the failed comparison prints what really
// happened instead of std::get throwing bad_variant_access.
std::string network_detail(const KestrinError& e) {
  const auto* n = std::get_if<KestrinError::Network>(&e.value);
  return n != nullptr ? n->detail : "not a network error: " + e.display();
}

// Shared ground of the tests: the plain or sealed terminal talks to peer_, its listener writes
// into log_, and the helpers read back what the peer recorded. A test therefore compares two
// views, the listener's order of calls and the frames and requests on the wire.
class TerminalSessionTest : public ApiPeerSuite {
 protected:
  // These are default answers. A test that needs another one scripts the same path again before it
  // starts its terminal. The token holds +, / and = so that a missing percent-encoding in the
  // socket's query shows up.
  void SetUp() override {
    ApiPeerSuite::SetUp();
    peer_->script("POST", "/api/terminal-token", 200, R"({"token":"t+/=","snapshot":"snap"})");
    peer_->script("POST", "/api/sessions/send", 200, "{}");
    peer_->script("POST", "/api/sessions/keys", 200, "{}");
  }

  Ref plain(const std::string& session = "s") { return TerminalSession::create(api_, session); }
  // Sealed with a real rescue channel, the peer as the agent.
  Ref sealed() { return TerminalSession::make(api_, "host-1", kestrin_test::AgentGrant{}.open_with(*peer_)->channel()); }
  void start(const Ref& terminal) { terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log_)); }
  // ASSERT_TRUE returns from this helper alone, so after a failed wait the calling test still runs
  // on and may report further failures.
  void start_open(const Ref& terminal) {
    start(terminal);
    ASSERT_TRUE(log_->wait_for("connected:1"));
  }

  // Keeps the peer's order, so index i is the i-th request to that path; the retry tests rely on
  // this when they pair tokens with closes.
  std::vector<ReceivedRequest> requests(const std::string& path) {
    std::vector<ReceivedRequest> out;
    for (auto& r : peer_->requests()) {
      if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }
  // The kinds asked for in these tests are "open", "refused", "message" and "close". A refused
  // upgrade counts as "refused" and not as "open".
  std::vector<SocketEvent> events(const std::string& kind) {
    std::vector<SocketEvent> out;
    for (auto& e : peer_->socket_events()) {
      if (e.event == kind) out.push_back(std::move(e));
    }
    return out;
  }
  // What the peer received, as text (plain terminals) or as opened plaintext (sealed ones).
  std::vector<std::string> received(bool opened = false) {
    std::vector<std::string> out;
    // A frame that arrived without a seal is turned into a marked text rather than skipped, so it
    // still counts in wait_received and then breaks the comparison with its content in view.
    for (auto& e : events("message")) out.push_back(opened ? e.plain.value_or("<not sealed: " + e.text + ">") : e.text);
    return out;
  }
  // Waits for at least count frames, so a surplus frame does not make it time out. Tests that care
  // about the exact number compare the size or the whole list afterwards.
  bool wait_received(std::size_t count, bool opened = false) {
    return eventually([&] { return received(opened).size() >= count; }, 5s);
  }
  static std::string frame(std::string_view text) { return SocketFrame::text(std::string(text)).data; }
  // Builds a patch against the pane's current lines: drop lines leave the top, the next keep lines
  // stay, and n new lines from text follow. With the pane at a, b, c, patch(1, 1, 2, "X\nY") gives
  // b, X, Y. An empty hash leaves the field out of the frame altogether.
  static std::string patch(int drop, int keep, int n, std::string_view text, std::string_view hash = {}) {
    vesk::kit::json::Value f = vesk::kit::json::Value::object();
    f.set("type", "patch");
    f.set("drop", drop);
    f.set("keep", keep);
    f.set("n", n);
    f.set("data", b64(text));
    if (!hash.empty()) f.set("hash", hash);
    return vesk::kit::json::dump(f);
  }

  // This initialiser runs while the fixture is constructed, before SetUp, so the base class must
  // have peer_ ready by then.
  vesk::kit::ffi::Ref<KestrinApi> api_ = KestrinApi::create(peer_->base(), std::make_shared<kestrin_test::FakeTokens>());
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
};

TEST_F(TerminalSessionTest, TheTokenSnapshotShowsFirstAndTheNameIsEncoded) {
  // The space, &, = and # would each cut or change the query string if they went into the URL as
  // they are.
  auto terminal = plain("a b&x=1#y");
  start_open(terminal);
  terminal->start(std::make_shared<kestrin_test::LoggingTerminalListener>(log_));  // a second start does nothing
  // Leaves time for a second connection to show itself, since the comparisons below want exactly
  // one snapshot, one open and one token request.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(terminal->is_connected());
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"screen:snap", "connected:1"}));
  const auto tokens = requests("/api/terminal-token");
  ASSERT_EQ(tokens.size(), 1u);
  // The JSON body carries the name unchanged; percent-encoding belongs to the socket's URL alone.
  EXPECT_EQ(tokens[0].body, R"({"session":"a b&x=1#y"})");
  const auto opens = events("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].target, "/api/terminal/ws?session=a%20b%26x%3D1%23y&token=t%2B%2F%3D&patch=1");
  terminal->stop();
  EXPECT_FALSE(terminal->is_connected());
}

TEST_F(TerminalSessionTest, OpenSocketCarriesKeysLinesInputAndResizes) {
  auto terminal = plain();
  start_open(terminal);
  // One submit becomes two frames, the text as "raw" and then the Enter key, which is why seven
  // frames are awaited below: 2 for submit, 1 for the key, 1 for the resize and 3 for the input.
  terminal->submit("ls");
  terminal->key("C-c");
  terminal->resize(120, 40);
  // Input is cut into pieces of at most 16,384 bytes: 40,000 = 16,384 + 16,384 + 7,232. The empty
  // input after it must add no frame.
  terminal->input(std::vector<uint8_t>(40'000, 'x'));
  terminal->input({});
  ASSERT_TRUE(wait_received(7));
  const auto got = received();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], R"({"data":"ls","type":"raw"})");
  EXPECT_EQ(got[1], R"({"data":"Enter","type":"keys"})");
  EXPECT_EQ(got[2], R"({"data":"C-c","type":"keys"})");
  EXPECT_EQ(got[3], R"({"cols":120,"rows":40,"type":"resize"})");
  const std::size_t sizes[] = {16'384, 16'384, 7'232};
  for (int i = 0; i < 3; ++i) {
    const auto f = vesk::kit::json::parse(got[4 + i]);
    EXPECT_EQ(*f.find("type")->if_string(), "tinput");
    // The size is taken after base64 decoding, so the limit applies to the raw bytes and not to
    // the longer encoded text.
    EXPECT_EQ(vesk::kit::base64::decode(*f.find("data")->if_string())->size(), sizes[i]);
  }
  // With the socket open, nothing may go over REST as well, or the session would get the same keys
  // twice.
  EXPECT_TRUE(requests("/api/sessions/send").empty());
  EXPECT_TRUE(requests("/api/sessions/keys").empty());
}

TEST_F(TerminalSessionTest, BeforeStartAPlainTerminalGoesOverRestAndASealedOneFails) {
  auto terminal = plain();
  terminal->submit("ls");
  terminal->key("C-c");
  // Raw input has no REST counterpart, so without a socket it fails, while submit and key above go
  // through.
  EXPECT_EQ(network_detail(kestrin_error_of([&] { terminal->input({1, 2}); })), "Not connected to the server.");
  terminal->input({});  // empty input sends nothing and succeeds
  // A resize without a socket is dropped quietly; an exception here would fail the test.
  terminal->resize(80, 24);
  // Over REST a submit is a single request that carries the prompt. The list of keys below holds
  // C-c alone, so no separate Enter is posted as it is on the socket.
  const auto sends = requests("/api/sessions/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body, R"({"prompt":"ls","session":"s"})");
  const auto keys = requests("/api/sessions/keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].body, R"({"key":"C-c","session":"s"})");

  // A REST failure is the call's error.
  peer_->script("POST", "/api/sessions/keys", 404, R"({"error":"no session"})");
  const KestrinError e = kestrin_error_of([&] { terminal->key("Enter"); });
  ASSERT_TRUE(std::holds_alternative<KestrinError::Api>(e.value)) << e.display();
  EXPECT_EQ(std::get<KestrinError::Api>(e.value).status, 404);

  // Clears the requests recorded so far; otherwise the plain terminal's REST calls would still be
  // there when the sealed one is checked for having made none.
  peer_->reset();
  auto rescue = sealed();
  // A sealed terminal does not fall back to REST: key and submit, which work on an unconnected
  // plain terminal, must fail here and leave no request at the peer.
  for (auto call : std::vector<std::function<void()>>{[&] { rescue->key("C-c"); }, [&] { rescue->submit("ls"); },
                                                      [&] { rescue->input({1}); }}) {
    EXPECT_EQ(network_detail(kestrin_error_of(call)), "Not connected to the server.");
  }
  EXPECT_TRUE(peer_->requests().empty());
  // The kind of terminal is checked ahead of the connection: this one is not started either, yet
  // the error names the missing raw stream and not the missing server.
  EXPECT_EQ(network_detail(kestrin_error_of([&] {
              plain()->stream(80, 24, true, std::make_shared<kestrin_test::LoggingPtyListener>(log_));
            })),
            "Only a rescue terminal has a raw stream.");
}

// A token source that notes when each request asks for its token: for the terminal, the moment a mint begins.
class TimedTokens final : public vesk::kit::TokenSource {
 public:
  // Reconnects ask for tokens while the test's own thread is waiting, so the list is guarded by
  // the mutex and asked() hands out a copy taken under it.
  std::string token() override {
    const std::lock_guard lock{mutex_};
    asked_.push_back(std::chrono::steady_clock::now());
    return "tok-1";
  }
  std::vector<std::chrono::steady_clock::time_point> asked() {
    const std::lock_guard lock{mutex_};
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> asked_;
};

TEST_F(TerminalSessionTest, FailedConnectsWaitLongerEachTimeAndAnOpenResetsTheWait) {
  // Five attempts: three refused with 403, one that opens and is then closed by the peer, and one
  // that stays open. The fourth is there to show that an open resets the wait.
  peer_->script_socket("/api/terminal/ws", {SocketPlay{403}, SocketPlay{403}, SocketPlay{403},
                                            SocketPlay{0, {}, std::pair{1000, ""}, 100}, SocketPlay{}});
  const auto tokens = std::make_shared<TimedTokens>();
  // Uses an API object of its own, so that the times in tokens belong to this terminal's requests
  // and can be matched with its attempts by index.
  auto terminal = TerminalSession::create(KestrinApi::create(peer_->base(), tokens), "s");
  start(terminal);
  // The second open is the fifth attempt. The waits before it add up to 500 + 1000 + 2000 + 500 =
  // 4000 ms, and to less than 6000 ms at the upper bounds checked below, so 8 s leaves room for
  // the round trips.
  ASSERT_TRUE(eventually([&] { return events("open").size() == 2; }, 8s));
  terminal->stop();
  ASSERT_EQ(requests("/api/terminal-token").size(), 5u);
  ASSERT_EQ(events("refused").size(), 3u);
  // The peer may or may not have seen the close caused by stop() by now, so one or two are both
  // right.
  ASSERT_GE(events("close").size(), 1u);

  // Each wait runs from the ending's report to the next mint, both on this side: the peer's round trips, which
  // load stretches, are not part of it. A wait is never shorter than its step, and stays below the next step.
  std::vector<std::chrono::steady_clock::time_point> endings;
  for (const auto& call : log_->calls()) {
    if (call.what == "connected:0") endings.push_back(call.at);
  }
  const auto mints = tokens->asked();
  // A refused connect also reports connected:0, without a connected:1 before it. That makes three
  // refusals and one close; stop() adds no report of its own.
  ASSERT_EQ(endings.size(), 4u);
  ASSERT_EQ(mints.size(), 5u);
  const std::chrono::milliseconds waits[] = {500ms, 1000ms, 2000ms, 500ms};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The first mint has no wait before it, so ending i is followed by mint i + 1.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(mints[i + 1] - endings[i]);
    EXPECT_GE(waited, waits[i]);
    // One and a half steps is below the next, doubled step: a 500 ms wait must end before 750 ms,
    // so a wait of 1000 ms after the reset would be caught.
    EXPECT_LT(waited, waits[i] * 3 / 2);
  }
  // The snapshot came before every connection.
  EXPECT_EQ(log_->count("screen:snap"), 5u);
}

TEST_F(TerminalSessionTest, PatchesBuildThePaneAndABadOneResyncs) {
  // The hash covers the whole pane after the patch, lines joined by newlines, and not just the new
  // lines that the patch carries.
  const std::string good_hash = kestrin::streams::md5_hex("b\nX\nY");
  // An empty snapshot puts no screen entry in the log, which is why the expected list below begins
  // with connected:1.
  peer_->script("POST", "/api/terminal-token", 200, R"({"token":"t","snapshot":""})");
  // The first connection ends on a patch that has no screen to build on. On the second, an init
  // without data, an unknown type and data that is not base64 are passed over without a screen or
  // a close; then come a good init, a good patch and a snapshot. Its last patch announces 2 new
  // lines but carries one, which forces the second resync. The third connection stays open.
  peer_->script_socket(
      "/api/terminal/ws",
      {SocketPlay{0,
                  {SocketFrame::text(patch(0, 1, 0, "")),  // before any full screen: resync
                   SocketFrame::text("[1,2]")}},
       SocketPlay{0,
                  {SocketFrame::text(R"({"type":"init"})"), SocketFrame::text(R"({"type":"bell","data":"aGk="})"),
                   SocketFrame::text(R"({"type":"init","data":"not base64"})"),
                   SocketFrame::text(R"({"type":"init","data":")" + b64("a\nb\nc") + R"("})"),
                   SocketFrame::text(patch(1, 1, 2, "X\nY", good_hash)),
                   SocketFrame::text(R"({"type":"snapshot","data":"aGVsbG8="})"),
                   SocketFrame::text(patch(0, 1, 2, "X"))}},
       SocketPlay{}});
  auto terminal = plain();
  start(terminal);
  // The third connected:1 means both resyncs are over, so the log is complete before the terminal
  // is stopped.
  ASSERT_TRUE(log_->wait_for("connected:1", 3));
  terminal->stop();
  EXPECT_EQ(log_->whats(), (std::vector<std::string>{"connected:1", "connected:0", "connected:1", "screen:a\nb\nc",
                                                     "screen:b\nX\nY", "screen:hello", "connected:0",
                                                     "connected:1"}));
  const auto closes = events("close");
  // The two resync closes come first; stop() may have added a third by the time the list is read.
  ASSERT_GE(closes.size(), 2u);
  const auto tokens = requests("/api/terminal-token");
  ASSERT_EQ(tokens.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(closes[i].code, 1000);
    EXPECT_EQ(closes[i].reason, "resync");
    // Both pauses are the first step of 500 ms: a resync follows a connection that did open, so
    // the second one does not wait longer than the first.
    EXPECT_TRUE(kestrin_test::paused(tokens[i + 1].at_ms - closes[i].at_ms, 500));
  }
}

TEST_F(TerminalSessionTest, ASealedTerminalTakesOnlySealedFramesAndSealsWhatItSends) {
  // The first three frames, two in plain text and one sealed frame with an old counter, must be
  // ignored without ending the connection. Of the sealed ones, the refusal and the pty frame have
  // no active stream to go to and must leave no trace either.
  peer_->script_socket(
      "/api/terminal/ws",
      {SocketPlay{0,
                  {SocketFrame::text(R"({"type":"init","data":"cGxhaW4="})"),
                   SocketFrame::text(R"({"type":"unlock_request","id":"plain"})"),
                   SocketFrame::text(R"({"ct":"e30=","n":0,"type":"sealed"})"),  // an old counter
                   SocketFrame::sealed(R"({"type":"init","data":"aGVsbG8="})"),
                   SocketFrame::sealed(R"({"type":"unlock_request","id":"u1","b":[1]})"),
                   SocketFrame::sealed(R"({"type":"stream_refused","reason":"none active"})"),
                   SocketFrame::sealed(R"({"type":"pty","seq":1,"reset":true,"data":"aGk="})")}}});
  auto terminal = sealed();
  start_open(terminal);
  // The message reaches the listener as JSON with sorted keys, b before id before type, although
  // the peer sent type first.
  ASSERT_TRUE(log_->wait_for("sealed:unlock_request:{\"b\":[1],\"id\":\"u1\",\"type\":\"unlock_request\"}"));
  terminal->key("Enter");
  terminal->submit("ls");
  terminal->resize(90, 30);
  ASSERT_TRUE(wait_received(4, true));
  // The last two sealed frames come after the message awaited above, so they need time to arrive
  // before the log is compared as a whole.
  std::this_thread::sleep_for(200ms);
  // The log opens with connected:1: the scripted token snapshot, which a plain terminal shows
  // first, does not appear here.
  EXPECT_EQ(log_->whats(),
            (std::vector<std::string>{"connected:1", "screen:hello",
                                      "sealed:unlock_request:{\"b\":[1],\"id\":\"u1\",\"type\":\"unlock_request\"}"}));
  EXPECT_EQ(received(true), (std::vector<std::string>{R"({"data":"Enter","type":"keys"})", R"({"data":"ls","type":"raw"})",
                                                      R"({"data":"Enter","type":"keys"})",
                                                      R"({"cols":90,"rows":30,"type":"resize"})"}));
  terminal->stream_stop();  // no active stream: nothing is sent
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received().size(), 4u);
  EXPECT_TRUE(requests("/api/sessions/send").empty());
}

TEST_F(TerminalSessionTest, TheRawStreamFollowsItsSequenceAndSurvivesReconnects) {
  // The first connection is closed by the peer and the second stays open, so the stream has to
  // outlive one reconnect.
  peer_->script_socket("/api/terminal/ws", {SocketPlay{0, {}, std::pair{1000, ""}, 300}, SocketPlay{}});
  auto terminal = sealed();
  auto pty_log = std::make_shared<CallLog>();
  terminal->stream(80, 24, true, std::make_shared<kestrin_test::LoggingPtyListener>(pty_log));  // not open: sent later
  start(terminal);
  ASSERT_TRUE(log_->wait_for("connected:1", 2));
  const std::string request = R"({"cols":80,"rows":24,"snapshots":true,"type":"stream"})";
  ASSERT_TRUE(wait_received(2, true));
  // The terminal keeps the stream request and sends it whenever a connection opens: once for the
  // first, once for the second.
  EXPECT_EQ(received(true), (std::vector<std::string>{request, request}));

  // The reset field is written when it is true and left out otherwise.
  auto pty = [&](int seq, bool reset, std::string_view data) {
    return SocketFrame::sealed(R"({"type":"pty","seq":)" + std::to_string(seq) + (reset ? R"(,"reset":true)" : "") +
                               R"(,"data":")" + b64(data) + R"("})");
  };
  // Frame 4 is dropped because no reset has started the sequence. Frame 5 resets it and 6 follows
  // on. Frame 8 leaves out 7, so its data is dropped and the stream is requested anew; 9 is
  // dropped too, since after a gap only a reset can start again.
  peer_->socket_send("/api/terminal/ws", SocketPlay{0, {pty(4, false, "early"), pty(5, true, "ab"), pty(6, false, "cd"),
                                                        pty(8, false, "gap"), pty(9, false, "late")}});
  ASSERT_TRUE(wait_received(3, true));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pty_log->whats(), (std::vector<std::string>{"reset:ab", "bytes:cd"}));
  // Three requests in total, so the early frame and the late one asked for nothing; the gap alone
  // caused the new request.
  EXPECT_EQ(received(true).size(), 3u);
  EXPECT_EQ(received(true).back(), request);

  // A refusal empties the stream slot. The pty frame behind it carries a reset and would start a
  // sequence, but there is no listener left to take it.
  peer_->socket_send("/api/terminal/ws",
                     SocketPlay{0, {SocketFrame::sealed(R"({"type":"stream_refused","reason":"no raw stream"})"),
                                    pty(1, true, "after")}});
  ASSERT_TRUE(pty_log->wait_for("refused:no raw stream"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pty_log->whats(), (std::vector<std::string>{"reset:ab", "bytes:cd", "refused:no raw stream"}));
  terminal->stream_stop();  // the slot is empty already
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received(true).size(), 3u);

  terminal->stream(10, 5, false, std::make_shared<kestrin_test::LoggingPtyListener>(pty_log));
  // Now a stream is active, so the stop does go out on the wire: 3 earlier frames plus the request
  // and the stop make 5.
  terminal->stream_stop();
  ASSERT_TRUE(wait_received(5, true));
  const auto got = received(true);
  EXPECT_EQ(got[3], R"({"cols":10,"rows":5,"snapshots":false,"type":"stream"})");
  EXPECT_EQ(got[4], R"({"type":"stream_stop"})");
}

TEST_F(TerminalSessionTest, APaneFedByTheRawStreamAnswersUpTheSocket) {
  auto terminal = sealed();
  start_open(terminal);
  auto pane = kestrin::VtPane::create(80, 24);
  auto vt_log = std::make_shared<CallLog>();
  // The request takes its size from the pane, 80 by 24, and asks for no snapshots.
  terminal->stream_vt(pane, std::make_shared<kestrin_test::LoggingVtListener>(vt_log));
  ASSERT_TRUE(wait_received(1, true));
  EXPECT_EQ(received(true)[0], R"({"cols":80,"rows":24,"snapshots":false,"type":"stream"})");

  // ESC [6n asks a terminal for its cursor position. After "hello" the cursor stands in row 1,
  // column 6, so the pane answers ESC [1;6R, and the terminal sends that answer up as tinput.
  peer_->socket_send("/api/terminal/ws",
                     SocketPlay{0, {SocketFrame::sealed(R"({"type":"pty","seq":1,"reset":true,"data":")" +
                                                        b64("hello\x1b[6n") + R"("})")}});
  ASSERT_TRUE(vt_log->wait_for("changed"));
  EXPECT_NE(pane->text().find("hello"), std::string::npos);
  ASSERT_TRUE(wait_received(2, true));
  EXPECT_EQ(received(true)[1], R"({"data":")" + b64("\x1b[1;6R") + R"(","type":"tinput"})");

  // Resizing the pane is enough: it passes the new columns and rows to the terminal, without a
  // call to terminal->resize.
  pane->resize(100, 30, 8, 16);
  ASSERT_TRUE(wait_received(3, true));
  EXPECT_EQ(received(true)[2], R"({"cols":100,"rows":30,"type":"resize"})");
  // A gap asks again, at the new size.
  peer_->socket_send("/api/terminal/ws", SocketPlay{0, {SocketFrame::sealed(R"({"type":"pty","seq":7,"data":"eA=="})")}});
  // Frame 7 comes straight after frame 1, so 2 to 6 are missing.
  ASSERT_TRUE(wait_received(4, true));
  EXPECT_EQ(received(true)[3], R"({"cols":100,"rows":30,"snapshots":false,"type":"stream"})");

  // On a plain terminal stream_vt fails, but the pane's sink is that terminal now.
  auto other = plain();
  EXPECT_EQ(network_detail(kestrin_error_of([&] {
              other->stream_vt(pane, std::make_shared<kestrin_test::LoggingVtListener>(vt_log));
            })),
            "Only a rescue terminal has a raw stream.");
  EXPECT_FALSE(pane->type_text("x", false));  // that terminal has no socket
}

TEST_F(TerminalSessionTest, ReleasingTheHandleEndsTheConnection) {
  auto terminal = plain("released");
  start_open(terminal);
  // Dropping the handle stands in for stop(), which is not called here: the connection has to end
  // by itself.
  terminal = {};
  // Only this session's close: a connection that an earlier test left may end after the peer's reset.
  const auto closes_here = [&] {
    // The & at the end of the prefix closes the session name, so a longer name that begins with
    // "released" is not counted.
    return std::ranges::count_if(
        events("close"), [](const auto& e) { return e.target.starts_with("/api/terminal/ws?session=released&"); });
  };
  ASSERT_TRUE(eventually([&] { return closes_here() == 1; }, 3s));
  // Longer than the first reconnect wait of 500 ms, so a terminal still running would have asked
  // for a second token by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(requests("/api/terminal-token").size(), 1u);
}

// Counts screens and connection changes, and keeps none of what it hears.
class CountingTerminalListener final : public kestrin::TerminalListener, private kestrin_test::Counts {
 public:
  void on_screen(std::string) override { bump(screens_); }
  void on_connected(bool connected) override { bump(connected ? opens_ : closes_); }
  void on_sealed_message(std::string, std::string) override {}

  bool wait_screens(std::size_t count, std::chrono::milliseconds limit) { return wait(screens_, count, limit); }
  bool wait_opens(std::size_t count, std::chrono::milliseconds limit) { return wait(opens_, count, limit); }
  bool wait_closes(std::size_t count, std::chrono::milliseconds limit) { return wait(closes_, count, limit); }

 private:
  // The counts run on over all connections of the listener: wait_opens(2) means that the terminal
  // came back, not that two connections exist at once.
  std::size_t screens_ = 0;
  std::size_t opens_ = 0;
  std::size_t closes_ = 0;
};

// The server sends full screens on one connection: the heap after N and 3N more (long_connection_frames: 20,000 by
// default, 100,000 for the full row) is within 512 KiB of the heap after the first N (it grew by about 54 bytes a
// frame while every operation's outcome on the connection was kept).
TEST_F(TerminalSessionTest, ALongConnectionsHeapDoesNotGrowWithTheScreensItMoves) {
  const std::size_t frames = kestrin_test::long_connection_frames();
  // A snapshot frame is a full screen, and it is reported even if its text is the same as before;
  // the waits below count on one screen per frame.
  const SocketFrame screen = SocketFrame::text(R"({"type":"snapshot","data":"aGVsbG8="})");
  // The snapshot is empty so that it adds no screen: a count of frames then means that the frames
  // on the socket have arrived.
  peer_->script("POST", "/api/terminal-token", 200, R"({"token":"t","snapshot":""})");
  auto listener = std::make_shared<CountingTerminalListener>();
  auto terminal = plain("long");
  terminal->start(listener);
  ASSERT_TRUE(listener->wait_opens(1, 10s));
  ASSERT_EQ(peer_->socket_send("/api/terminal/ws", SocketPlay{0, {screen.times(static_cast<int>(frames))}}), 1);
  ASSERT_TRUE(listener->wait_screens(frames, 120s));
  // The baseline is taken after the first batch, when the buffers of the connection have already
  // grown to their working size.
  const std::size_t after_first = kestrin_test::heap_in_use();
  ASSERT_EQ(peer_->socket_send("/api/terminal/ws", SocketPlay{0, {screen.times(static_cast<int>(3 * frames))}}), 1);
  // The counter is a running total, N + 3N = 4N, so with N = 20,000 it waits for 80,000 screens.
  ASSERT_TRUE(listener->wait_screens(4 * frames, 360s));
  // Measured before stop(), while whatever the connection holds on to is still allocated.
  const std::size_t after_all = kestrin_test::heap_in_use();
  terminal->stop();
  // The limit is tight enough for a small leak: 54 bytes a frame over 60,000 frames would be
  // 3,240,000 bytes against an allowance of 524,288.
  EXPECT_TRUE(kestrin_test::heap_stayed_flat(after_first, after_all, 512 * 1024, 3 * frames, "screens"));
}

// The server sends a 60 MiB frame to a terminal in a process whose address space is capped 48 MiB above its size:
// that connection fails and the terminal connects again, instead of the process aborting on an uncaught bad_alloc.
TEST_F(TerminalSessionTest, MemoryRunningOutEndsTheConnectionNotTheProcess) {
  if (KESTRIN_TEST_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory does not fit a capped address space";
  peer_->script("POST", "/api/terminal-token", 200, R"({"token":"t","snapshot":""})");
  // One frame of 60 << 20 = 62,914,560 letters cannot fit into the 48 MiB of headroom. The second
  // connection has no such frame, so the terminal can stay connected there.
  peer_->script_socket("/api/terminal/ws", {SocketPlay{0, {SocketFrame::text("b").copies(60 << 20)}}, SocketPlay{}});
  // The lambda reports by its return value, which becomes the exit code checked below; a distinct
  // number for each step tells where it stopped.
  const auto run = kestrin_test::run_capped(48u << 20, [&] {
    auto listener = std::make_shared<CountingTerminalListener>();
    auto terminal = plain("capped");
    terminal->start(listener);
    if (!listener->wait_opens(1, 30s)) return 92;
    if (!listener->wait_closes(1, 30s)) return 93;
    return listener->wait_opens(2, 30s) ? 0 : 94;
  });
  // The exit code means something only after a normal exit, so death by a signal is ruled out
  // first.
  ASSERT_TRUE(run.exited()) << "the process ended by signal " << run.signal();
  EXPECT_EQ(run.code(), 0) << "92: never open; 93: the connection never ended; 94: it never came back";
}

}  // namespace
