/*
 * Drives ReconnectingSocket against local web socket peers and checks what its listener sees, what
 * the peer receives and how long stopping takes. Most tests start a socket on a URL whose path
 * picks the peer's behaviour, record the listener calls with their times, and wait with a limit
 * for a named call. Hooks run inside a listener call on the loop thread, so a test can send,
 * resync, throw or stop while the loop is held there. What a hook refers to must outlive the loop,
 * so it is declared before the socket. The last two tests call the connect and close-reason
 * helpers directly.
 */
#include "kit/net/reconnecting_socket.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit_error.h"
#include "kit/net/socket_connect.h"
#include "kit/net/trusted_roots.h"
#include "tests/support/ws_peer.h"
#include "tests/support/waits.h"

namespace vesk::kit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrin_test::PeerEvent;
using kestrin_test::WsPeer;

// One listener call as text, such as frame:hello or close:1012, with the time at which it was
// recorded.
struct Call {
  std::string what;
  Clock::time_point at;
};

// Records every listener call; a hook may act from inside a call, on the loop thread.
class RecordingListener final : public SocketListener {
 public:
  // Set it before the socket starts: the loop thread reads it without the lock.
  std::function<void(const std::string&)> hook;

  void on_open() override { record("open"); }
  void on_frame(std::string text) override { record("frame:" + text); }
  void on_binary(std::vector<uint8_t> bytes) override { record("binary:" + std::to_string(bytes.size())); }
  void on_alive() override { record("alive"); }
  void on_close(int32_t code) override { record("close:" + std::to_string(code)); }

  // Returns a copy made under the lock, so a test can walk through it while the loop thread goes
  // on recording.
  std::vector<Call> calls() {
    std::lock_guard lock{mutex_};
    return calls_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }
  // Waits until the call has been recorded count times since the listener was made, not since this
  // wait began: a count of 2 for "open" means the second connection, even if the first came long
  // ago. Returns false when the limit passes first.
  bool wait_for(const std::string& what, std::chrono::milliseconds limit, std::size_t count = 1) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& c : calls_) seen += c.what == what ? 1 : 0;
      return seen >= count;
    });
  }
  // nth counts from zero. The && lets nth go down only on a matching call, so nth 1 passes over
  // the first match and returns the time of the second. The result is empty if there are too few
  // matches.
  std::optional<Clock::time_point> time_of(const std::string& what, std::size_t nth = 0) {
    for (const auto& c : calls()) {
      if (c.what == what && nth-- == 0) return c.at;
    }
    return std::nullopt;
  }

 private:
  void record(std::string what) {
    {
      std::lock_guard lock{mutex_};
      calls_.push_back({what, Clock::now()});
      changed_.notify_all();
    }
    // Called after the lock is released, because a hook may block until the test thread acts, and
    // that thread may need the lock to read the calls. The call is already recorded by now, so a
    // test can wake from wait_for before the hook has finished.
    if (hook) hook(what);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Throws instead of giving a URL, which the socket reports as close:-2.
class FailingUrl final : public ConnectUrl {
 public:
  std::string connect_url() override { throw KitError{KitError::Network{"no token"}}; }
};

// Takes the exponential policy and sets its fixed_ms; the other fields, such as
// after_token_failure_ms, keep the values they have there.
BackoffPolicy fixed_policy(int64_t fixed_ms) {
  BackoffPolicy policy = BackoffPolicy_exponential();
  policy.fixed_ms = fixed_ms;
  return policy;
}

// Keeps a socket together with its listener and stops the socket when it goes out of scope, so a
// test that leaves early through an ASSERT does not leave a loop running. A test that has stopped
// the socket itself causes a second stop here.
struct Running {
  ffi::Ref<ReconnectingSocket> socket;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  ~Running() {
    if (socket) socket->stop();
  }
};

Running start(const std::string& url, BackoffPolicy policy = fixed_policy(200),
              std::function<void(ReconnectingSocket&, const std::string&)> hook = {}) {
  Running r;
  r.socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(url), policy);
  if (hook) {
    // The hook keeps a plain pointer. The listener is handed to the socket, so a Ref in here could
    // make the two keep each other alive. The hook is set before start, so that the first call
    // already finds it.
    r.listener->hook = [socket = r.socket.get(), hook](const std::string& what) { hook(*socket, what); };
  }
  EXPECT_TRUE(r.socket->start(r.listener));
  return r;
}

// Waits, bounded, until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kestrin_test::kPatience;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Asked once more after the loop, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// Reads the names of this process's threads from Linux's /proc and keeps one entry for each socket
// loop. An empty result means that no loop is running in the whole process, so a loop left over
// from an earlier test would show up here too.
std::vector<std::string> loop_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "vesk-socket") names.push_back(name);
  }
  return names;
}

// Each message gives on_alive first and then its own call, so hello shows as alive and
// frame:hello; the one alive more before it belongs to the heartbeat.
TEST(ReconnectingSocket, ReportsEachKindOfMessageInSlotOrder) {
  WsPeer peer;
  auto r = start(peer.url("/frames"));
  ASSERT_TRUE(r.listener->wait_for("frame:done", 5s));
  r.socket->stop();
  // The heartbeat gives on_alive alone; the ping gives nothing at all.
  EXPECT_EQ(r.listener->names(), (std::vector<std::string>{"open", "alive", "alive", "frame:hello", "alive",
                                                           "binary:3", "alive", "frame:done"}));
}

TEST(ReconnectingSocket, JoinsChunkedFramesAndFragmentedMessages) {
  WsPeer peer;
  {
    auto r = start(peer.url("/chunks"));
    EXPECT_TRUE(r.listener->wait_for("frame:" + std::string(1000, 'x'), 5s));
  }
  {
    auto r = start(peer.url("/fragments"));
    ASSERT_TRUE(r.listener->wait_for("frame:part1-part2-part3", 5s));
    // One alive for the joined message, not one for each of its three fragments.
    EXPECT_EQ(r.listener->names(), (std::vector<std::string>{"open", "alive", "frame:part1-part2-part3"}));
  }
}

TEST(ReconnectingSocket, ReportsHowEachConnectionEnded) {
  WsPeer peer;
  struct Row {
    std::string url;
    std::string close;
  };
  // A code sent by the peer is passed on, and a close frame without a code gives 1005. The value
  // -1 covers endings that have no usable close from the peer, among them a port where no one
  // listens and a URL whose scheme is not for web sockets.
  const std::vector<Row> rows = {
      {peer.url("/close/4001"), "close:4001"},
      {peer.url("/close/none"), "close:1005"},
      {peer.url("/bad-utf8"), "close:-1"},
      {peer.url("/huge"), "close:-1"},
      {"ws://127.0.0.1:" + std::to_string(kestrin_test::closed_port()) + "/", "close:-1"},
      {"https://127.0.0.1:" + std::to_string(peer.port()) + "/echo", "close:-1"},
  };
  for (const auto& row : rows) {
    auto r = start(row.url);
    EXPECT_TRUE(r.listener->wait_for(row.close, 5s)) << row.url;
    const auto names = r.listener->names();
    // The broken text must not reach on_frame before the close is reported. Only the row for bad
    // UTF-8 could produce it, but the check costs the others nothing.
    EXPECT_EQ(std::count(names.begin(), names.end(), "frame:\x61\xff\xfe"), 0) << row.url;
  }
}

// A peer that breaks the protocol and then keeps the connection open without a word: the socket sends its close,
// lets the connection go at once and reports the ending, drops what follows the bad frame, and connects again.
// A peer that closes well and then goes silent ends the connection with its own code.
TEST(ReconnectingSocket, APeerThatGoesSilentAfterABadFrameEndsTheConnection) {
  WsPeer peer(std::nullopt, "ws_silent_peer.js");
  struct Row {
    const char* what;
    std::string frame;  // hex, as the peer writes it
    const char* close;
  };
  // The first byte holds the final bit and the opcode, the second the length. In 88020fa1, 88 is a
  // final close frame, 02 its payload length and 0fa1 the code 4001. A ping may carry at most 125
  // bytes, so the row with 126, written as 252 hex digits, is one too long.
  const std::vector<Row> rows = {
      {"close code 999", "880203e7", "close:-1"},
      {"close code 1005", "880203ed", "close:-1"},
      {"close code 5000", "88021388", "close:-1"},
      {"close payload of 1 byte", "880103", "close:-1"},
      {"close reason not UTF-8", "880403e8fffe", "close:-1"},
      {"RSV1 set", "c10161", "close:-1"},
      {"ping of 126 bytes", "897e007e" + std::string(252, '0'), "close:-1"},
      {"opcode 3", "8300", "close:-1"},
      {"continuation first", "800161", "close:-1"},
      {"header claiming 2^62 bytes", "827f4000000000000000", "close:-1"},
      {"a valid close with code 4001", "88020fa1", "close:4001"},
  };
  for (const auto& row : rows) {
    const auto opens = [&] {
      const auto events = peer.events();
      return std::count_if(events.begin(), events.end(), [](const PeerEvent& e) { return e.is("open"); });
    };
    // The peer and its events last through all the rows, so the place reached so far is noted
    // here, and the checks below count and search from it.
    const std::size_t seen = peer.events().size();
    const std::size_t opens_before = static_cast<std::size_t>(opens());
    // -1 means that no close has been seen. Only the first close replaces it, so the endings of
    // later connections do not change what is checked.
    std::atomic<int> connected_at_close{-1};
    auto r =
        start(peer.url("/" + row.frame), fixed_policy(100), [&](ReconnectingSocket& socket, const std::string& what) {
          if (what.rfind("close:", 0) == 0 && connected_at_close < 0) connected_at_close = socket.is_connected();
        });
    ASSERT_TRUE(r.listener->wait_for(row.close, 5s)) << row.what << ": " << testing::PrintToString(r.listener->names());
    ASSERT_TRUE(r.listener->wait_for("open", 5s, 2)) << row.what << ": connects again";
    EXPECT_EQ(connected_at_close, 0) << row.what;  // the close's listener call has returned before the next open
    // The listener's second open does not prove that the peer has recorded its own yet, so that is
    // awaited before the peer's events are read. The two opens also make sure that the searches
    // below find a beginning and an end.
    ASSERT_TRUE(peer.wait_for([](const PeerEvent& e) { return e.is("open"); }, 5s, opens_before + 2)) << row.what;
    r.socket->stop();
    const auto names = r.listener->names();
    EXPECT_EQ(names[0], "open") << row.what;
    EXPECT_EQ(names[1], row.close) << row.what;
    EXPECT_EQ(std::count(names.begin(), names.end(), "frame:after"), 0) << row.what;
    // Before the second connection, the peer got the socket's close frame (a masked 0x88) and saw the first end.
    const auto events = peer.events();
    const auto first_begin = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end(),
                                          [](const PeerEvent& e) { return e.is("open"); });
    // What lies between the row's first open and its second belongs to the first connection. A
    // close frame found later than that would not show that the first connection was ended
    // properly.
    const auto first_end = std::find_if(first_begin + 1, events.end(), [](const PeerEvent& e) { return e.is("open"); });
    std::string seen_by_peer;
    for (auto e = first_begin; e != first_end; ++e) seen_by_peer += e->line + "\n";
    EXPECT_TRUE(std::any_of(first_begin, first_end, [](const PeerEvent& e) { return e.has("\"hex\":\"88"); }))
        << row.what << ":\n"
        << seen_by_peer;
    EXPECT_TRUE(std::any_of(first_begin, first_end, [](const PeerEvent& e) { return e.is("closed"); })) << row.what;
  }
}

TEST(ReconnectingSocket, WaitsTheRestartDelayAfterCode1012) {
  WsPeer peer;
  std::atomic<int> accepted_between{0};
  auto r = start(peer.url("/close/1012"), BackoffPolicy_exponential(),
                 [&](ReconnectingSocket& socket, const std::string& what) {
                   // Tried from inside the close call, when the old connection is over and the
                   // next is not yet made; send must return false here.
                   if (what == "close:1012" && socket.send("between")) ++accepted_between;
                 });
  ASSERT_TRUE(r.listener->wait_for("close:1012", 5s, 2));
  EXPECT_EQ(accepted_between, 0);  // no send is taken between connections
  // The second close awaited above comes after the second open, so both times exist and can be
  // dereferenced. The pause is measured between the two records, with 10 ms of slack below 300.
  const auto closed = *r.listener->time_of("close:1012", 0);
  const auto reopened = *r.listener->time_of("open", 1);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(reopened - closed);
  EXPECT_GE(waited.count(), 290);
  EXPECT_LT(waited.count(), 1000);
}

TEST(ReconnectingSocket, FailedUrlMintMakesNoConnection) {
  WsPeer peer;
  BackoffPolicy policy = fixed_policy(5000);
  // Three failures within 5 seconds are possible only if this delay is used: with the fixed 5000
  // ms, the third would come after about 10 seconds.
  policy.after_token_failure_ms = 50;
  auto r = ReconnectingSocket::create(std::make_shared<FailingUrl>(), policy);
  auto listener = std::make_shared<RecordingListener>();
  ASSERT_TRUE(r->start(listener));
  EXPECT_TRUE(listener->wait_for("close:-2", 5s, 3));
  r->stop();
  for (const auto& name : listener->names()) EXPECT_EQ(name, "close:-2");
  // A limit of 0 ms looks just at what the peer has recorded up to now.
  EXPECT_FALSE(peer.wait_for([](const PeerEvent& e) { return e.is("tcp"); }, 0ms));
}

TEST(ReconnectingSocket, SendsOnlyWhileOpenAndWithinTheQueueLimit) {
  WsPeer peer;
  auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(peer.url("/echo")), fixed_policy(200));
  EXPECT_FALSE(socket->send("before start"));
  std::mutex mutex;
  std::vector<bool> accepted;
  auto listener = std::make_shared<RecordingListener>();
  listener->hook = [&](const std::string& what) {
    if (what != "open") return;
    // The loop is inside this call, so nothing is taken from the queue meanwhile.
    std::lock_guard lock{mutex};
    // The first message fills the queue to its limit exactly. One byte more is then refused, while
    // the empty text adds no bytes and is still taken, hence true, false, true.
    accepted.push_back(socket->send_binary(std::vector<uint8_t>(socket::kSendQueueLimit, 7)));
    accepted.push_back(socket->send_binary({1}));
    accepted.push_back(socket->send(""));
  };
  ASSERT_TRUE(socket->start(listener));
  ASSERT_TRUE(peer.wait_for([](const PeerEvent& e) { return e.has("\"bytes\":4194304"); }, 10s));
  {
    std::lock_guard lock{mutex};
    EXPECT_EQ(accepted, (std::vector<bool>{true, false, true}));
  }
  // Once the loop has taken the queue, the whole limit is free again.
  ASSERT_TRUE(listener->wait_for("binary:4194304", 10s));
  // This is as large as the first message, so it is accepted only if nothing of the earlier ones
  // still counts against the limit.
  EXPECT_TRUE(socket->send_binary(std::vector<uint8_t>(socket::kSendQueueLimit, 8)));
  EXPECT_TRUE(listener->wait_for("binary:4194304", 10s, 2));
  socket->stop();
  EXPECT_FALSE(socket->send("after stop"));
  EXPECT_FALSE(socket->is_connected());
}

// Messages the caller follows are each reported once: written once the connection wrote them, unwritten when the
// socket stopped before their turn (never dropped unseen); a queue that was full says when it has drained.
TEST(ReconnectingSocket, FollowedMessagesAreReportedWrittenOrUnwritten) {
  WsPeer peer;
  auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(peer.url("/echo")), fixed_policy(200));
  EXPECT_FALSE(socket->send_tracked(9, "before start"));
  std::mutex mutex;
  std::vector<bool> accepted;
  std::atomic<int> drained{0};
  // Set before start. This callback and the listener hook both run on the loop thread, one after
  // the other, so the mutex they share only protects the list from the test thread.
  socket->on_drained([&] {
    // On the loop's thread, once the full queue was written: room again.
    ++drained;
    std::lock_guard lock{mutex};
    accepted.push_back(socket->send_tracked(3, "c"));
  });
  auto listener = std::make_shared<RecordingListener>();
  listener->hook = [&](const std::string& what) {
    std::lock_guard lock{mutex};
    if (what == "open") {
      // The loop is inside this call: nothing is written meanwhile.
      accepted.push_back(socket->send_tracked(1, std::string(socket::kSendQueueLimit - 8, 'a')));
      accepted.push_back(socket->send_tracked(2, std::string(16, 'b')));  // no room
    } else if (what == "frame:c") {
      accepted.push_back(socket->send_tracked(4, "d"));
      socket->stop();  // from inside a listener call: "d" is never written
    }
  };
  ASSERT_TRUE(socket->start(listener));
  ASSERT_TRUE(listener->wait_for("frame:c", 10s));
  // wait_for returns once frame:c is recorded, which is before its hook runs; the pause gives the
  // hook time to queue message 4 and stop the socket.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock{mutex};
    EXPECT_EQ(accepted, (std::vector<bool>{true, false, true, true}));
  }
  EXPECT_EQ(drained, 1);
  // Message 2 is in neither list: its sender learned of the refusal from the return value.
  // Messages 1 and 3 went out, and 4 was accepted but the stop came before its turn.
  const socket::Settled settled = socket->take_settled();
  EXPECT_EQ(settled.written, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(settled.unwritten, (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(socket->take_settled().written.empty()) << "each is reported once";
  EXPECT_FALSE(socket->send_tracked(5, "after stop"));
  EXPECT_FALSE(listener->wait_for("frame:d", 300ms));
}

TEST(ReconnectingSocket, ResyncSendsOneCloseWithTheLatestReason) {
  WsPeer peer;
  auto r = start(peer.url("/silent"), fixed_policy(100), [](ReconnectingSocket& socket, const std::string& what) {
    if (what != "open") return;
    // Both calls are made while the loop is inside on_open, so no close can go out between them
    // and the second reason replaces the first.
    socket.resync("a");
    socket.resync("b");
  });
  ASSERT_TRUE(r.listener->wait_for("close:1000", 5s));
  ASSERT_TRUE(peer.wait_for([](const PeerEvent& e) { return e.is("close"); }, 5s));
  r.socket->stop();
  const auto events = peer.events();
  const auto closes = std::count_if(events.begin(), events.end(), [](const PeerEvent& e) { return e.is("close"); });
  // The socket connects again after 100 ms and resyncs each time it opens, so more than one close
  // may be recorded. Each of them must carry the reason b.
  EXPECT_GE(closes, 1);
  for (const auto& e : events) {
    if (e.is("close")) {
      EXPECT_TRUE(e.has("\"code\":1000,\"reason\":\"b\"")) << e.line;
    }
  }
}

TEST(ReconnectingSocket, ResyncReasonIsCutToWhatACloseFrameHolds) {
  WsPeer peer;
  std::string reason;
  for (int i = 0; i < 60; ++i) reason += "\xC3\xA9";  // é: 120 bytes
  reason += "\xE2\x82\xAC\xE2\x82\xAC";             // €€: 126 bytes in all
  auto r = start(peer.url("/silent"), fixed_policy(5000), [reason](ReconnectingSocket& socket, const std::string& what) {
    if (what == "open") socket.resync(reason);
  });
  ASSERT_TRUE(peer.wait_for([](const PeerEvent& e) { return e.is("close"); }, 5s));
  // A close frame's payload is at most 125 bytes, and the code takes 2, which leaves 123. The
  // second € would need bytes 124 to 126 and is dropped whole.
  const std::string expected = reason.substr(0, 123);  // 120 bytes of é and one whole €
  EXPECT_TRUE(peer.events().back().has("\"reason\":\"" + expected + "\"")) << peer.events().back().line;
}

TEST(ReconnectingSocket, ResyncWhileDisconnectedChangesNothing) {
  WsPeer peer;
  auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(peer.url("/silent")), fixed_policy(100));
  // If this request were kept until the socket connects, the new connection would be closed with
  // 1000 right after it opened.
  socket->resync("stale");
  auto listener = std::make_shared<RecordingListener>();
  ASSERT_TRUE(socket->start(listener));
  ASSERT_TRUE(listener->wait_for("open", 5s));
  EXPECT_FALSE(listener->wait_for("close:1000", 300ms));
  socket->stop();
}

// An exception from a listener call ends just the current connection: it is reported as close:-1,
// and the loop connects again after its usual delay.
TEST(ReconnectingSocket, FailingListenerEndsTheConnectionAndTheLoopGoesOn) {
  WsPeer peer;
  auto r = start(peer.url("/frames"), fixed_policy(50), [](ReconnectingSocket&, const std::string& what) {
    if (what == "frame:hello") throw std::runtime_error("listener broke");
  });
  ASSERT_TRUE(r.listener->wait_for("open", 5s, 2));
  EXPECT_EQ(*r.listener->time_of("close:-1") < *r.listener->time_of("open", 1), true);
}

TEST(ReconnectingSocket, StopFromInsideAListenerReturnsAtOnce) {
  WsPeer peer;
  std::atomic<int64_t> took_ms{-1};
  auto r = start(peer.url("/frames"), fixed_policy(50), [&](ReconnectingSocket& socket, const std::string& what) {
    if (what != "frame:hello") return;
    const auto begun = Clock::now();
    // Called on the loop thread itself, so waiting for the loop to end here would never finish.
    // The loop ends after the hook has returned.
    socket.stop();
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  });
  ASSERT_TRUE(r.listener->wait_for("frame:hello", 5s));
  ASSERT_TRUE(peer.wait_for([](const PeerEvent& e) { return e.is("close"); }, 5s));
  EXPECT_GE(took_ms, 0);
  EXPECT_LT(took_ms, 50);
  // The peer's path also sends a binary message and "done" after hello; the pause gives them time
  // to arrive, and none may reach the listener.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.listener->names().back(), "frame:hello");
  EXPECT_TRUE(loop_thread_names().empty());
}

// A listener that hops to the UI thread and waits for it while the UI thread stops the socket: stop gives the call
// its bound, then returns; the call ends after, and nothing of the listener begins once stop has returned.
TEST(ReconnectingSocket, StopReturnsWithinTheBoundWhileAListenerWaitsForTheStoppingThread) {
  WsPeer peer;
  std::promise<void> inside;
  std::promise<void> stop_returned;
  // The two promises fix the order: the first tells the test that the listener has been entered,
  // the second holds the listener there until stop has returned.
  std::shared_future<void> returned = stop_returned.get_future().share();
  std::atomic<int> after_stop{0};
  std::atomic<bool> stopping{false};
  auto r = start(peer.url("/frames"), fixed_policy(50), [&](ReconnectingSocket&, const std::string& what) {
    if (stopping) ++after_stop;
    if (what != "open") return;
    // A promise can be set only once, so this relies on a single open, which holds because the
    // socket is stopped during the first.
    inside.set_value();
    returned.wait();  // the hop: the UI thread runs it once stop has returned
  });
  inside.get_future().wait();
  const auto begun = Clock::now();
  r.socket->stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  // Set after stop has returned but before the listener is let go, so a call that begins from then
  // on is counted.
  stopping = true;
  stop_returned.set_value();
  // The lower bound shows that stop did wait for the listener before giving up; the 10 ms allow
  // for rounding and timers.
  EXPECT_GE(took, listener_wait().count() - 10);
  EXPECT_LT(took, listener_wait().count() + 1000);
  EXPECT_TRUE(peer.wait_for([](const PeerEvent& e) { return e.is("close"); }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after_stop, 0);
  EXPECT_EQ(r.listener->names(), std::vector<std::string>({"open"}));
  // The loop thread outlives stop in this case and ends once the listener call has returned, so
  // its end is polled for.
  EXPECT_TRUE(eventually([] { return loop_thread_names().empty(); }));
}

// A listener that is only slow (it waits for no one) ends within the bound: stop waits for it and for the loop.
TEST(ReconnectingSocket, StopWaitsForASlowListenerWithinTheBound) {
  WsPeer peer;
  std::promise<void> inside;
  auto r = start(peer.url("/frames"), fixed_policy(50), [&](ReconnectingSocket&, const std::string& what) {
    if (what != "open") return;
    inside.set_value();
    // Must stay shorter than listener_wait(), or stop would give up before the listener is done
    // and the loop thread could still be there at the check below.
    std::this_thread::sleep_for(60ms);
  });
  inside.get_future().wait();
  r.socket->stop();
  EXPECT_EQ(r.listener->names(), std::vector<std::string>({"open"}));
  // Checked once, without polling: stop has waited for the loop, so its thread must already be
  // gone.
  EXPECT_TRUE(loop_thread_names().empty());
}

// A URL minter is a shell's callback too: one that waits for the stopping thread holds stop for the bound only.
TEST(ReconnectingSocket, StopReturnsWithinTheBoundWhileTheUrlMintWaitsForTheStoppingThread) {
  class HoppingUrl final : public ConnectUrl {
   public:
    std::promise<void> inside;
    std::shared_future<void> release;
    // Holds the loop thread inside the mint until the test lets it go. The URL it then returns
    // comes after the stop, so no connection may be tried with it, and the listener must see no
    // call.
    std::string connect_url() override {
      inside.set_value();
      release.wait();
      return "ws://127.0.0.1:9/never";
    }
  };
  std::promise<void> stop_returned;
  auto url = std::make_shared<HoppingUrl>();
  url->release = stop_returned.get_future().share();
  auto listener = std::make_shared<RecordingListener>();
  auto socket = ReconnectingSocket::create(url, fixed_policy(50));
  ASSERT_TRUE(socket->start(listener));
  url->inside.get_future().wait();
  const auto begun = Clock::now();
  socket->stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  stop_returned.set_value();
  EXPECT_LT(took, listener_wait().count() + 1000);
  EXPECT_TRUE(eventually([] { return loop_thread_names().empty(); }));
  EXPECT_TRUE(listener->names().empty());
}

TEST(ReconnectingSocket, StopDuringABackoffReturnsAtOnce) {
  WsPeer peer;
  // The delay of 8 seconds is far longer than the rest of the test, so the stop is sure to fall
  // into the pause between two connections.
  auto r = start(peer.url("/close/4000"), fixed_policy(8000));
  ASSERT_TRUE(r.listener->wait_for("close:4000", 5s));
  // Exactly one name also shows that the loops of earlier tests have ended.
  EXPECT_EQ(loop_thread_names(), std::vector<std::string>{"vesk-socket"});
  const auto begun = Clock::now();
  r.socket->stop();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count(), 50);
  EXPECT_TRUE(loop_thread_names().empty());
  // The limit of 2 counts the open of the first connection, so the wait succeeds only if the
  // socket connected again after its stop.
  EXPECT_FALSE(peer.wait_for([](const PeerEvent& e) { return e.is("open"); }, 300ms, 2));
}

TEST(ReconnectingSocket, StartsOnceAndNeverAfterStop) {
  WsPeer peer;
  auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(peer.url("/silent")), fixed_policy(100));
  auto first = std::make_shared<RecordingListener>();
  auto second = std::make_shared<RecordingListener>();
  ASSERT_TRUE(socket->start(first));
  EXPECT_FALSE(socket->start(second));
  ASSERT_TRUE(first->wait_for("open", 5s));
  EXPECT_TRUE(socket->is_connected());
  socket->stop();
  EXPECT_FALSE(socket->start(second));
  EXPECT_TRUE(second->names().empty());
  // The test holds the only reference, so neither of the refused starts kept the listener.
  EXPECT_EQ(second.use_count(), 1);

  auto never_started = ReconnectingSocket::create(std::make_shared<FixedUrl>(peer.url("/silent")), fixed_policy(100));
  // A stop before the first start is final too: the start that follows is refused.
  never_started->stop();
  EXPECT_FALSE(never_started->start(second));
}

TEST(SocketConnect, RefusesUrlsItCannotUse) {
  struct Row {
    std::string url;
    std::string detail;
  };
  // The last two details end in the text that glibc gives for a service name it does not know, so
  // they depend on that C library.
  const std::vector<Row> rows = {
      {"https://127.0.0.1/x", "https://127.0.0.1/x: not a ws:// or wss:// URL"},
      {"127.0.0.1:80", "127.0.0.1:80: not a ws:// or wss:// URL"},
      {"ws:///path", "ws:///path: no host"},
      {"ws://[]:80/", "ws://[]:80/: no host"},
      // Not an address literal: looked up by the system resolver, whose reason is the detail.
      {"ws://127.0.0.1:http-alt-x/", "ws://127.0.0.1:http-alt-x/: Servname not supported for ai_socktype"},
      // A query may carry a single-use token: the failure names the URL without it.
      {"ws://127.0.0.1:http-alt-x/ws?token=st-once-0a9f3c7e", "ws://127.0.0.1:http-alt-x/ws: Servname not supported for ai_socktype"},
  };
  for (const auto& row : rows) {
    try {
      socket::connect(row.url);
      // Reached only if connect did not throw, which is a failure for each of these rows.
      ADD_FAILURE() << row.url;
    } catch (const KitError& e) {
      const auto* network = std::get_if<KitError::Network>(&e.value);
      ASSERT_NE(network, nullptr) << row.url;
      EXPECT_EQ(network->detail, row.detail);
    }
  }
}

TEST(SocketConnect, ClipsCloseReasonsAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  struct Row {
    std::string reason;
    std::size_t kept;
  };
  // kept is the number of bytes that remain, 123 at most. After 121 letters the two bytes of é fit
  // exactly, while the three bytes of € would reach 124, so the whole sign goes and 121 remain.
  const std::vector<Row> rows = {
      {"", 0},
      {std::string(123, 'a'), 123},
      {std::string(124, 'a'), 123},
      {std::string(122, 'a') + e_acute, 122},  // é would end at byte 124
      {std::string(121, 'a') + e_acute, 123},
      {std::string(121, 'a') + "\xE2\x82\xAC", 121},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(socket::clip_close_reason(row.reason), row.reason.substr(0, row.kept)) << row.reason.size();
  }
}

}  // namespace
}  // namespace vesk::kit
