// The network waits at their real bounds, each measured on the clock (so these run alone): a lookup that never
// answers against calls and sockets, and web-socket writes to a peer on a slow uplink and to one that reads nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit_error.h"
#include "kit/net/http.h"
#include "kit/net/name_lookup.h"
#include "kit/net/reconnecting_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_backoff.h"
#include "tests/support/name_lookup_stall.h"

namespace bounded_waits_tests {
namespace {

namespace lookup = vesk::kit::name_lookup;
using vesk::kit::KitError;
using vesk::kit::ReconnectingSocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each connection's open and close, with when they came.
class Timeline final : public vesk::kit::SocketListener {
 public:
  void on_open() override { note("open"); }
  void on_frame(std::string) override {}
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t code) override { note("close:" + std::to_string(code)); }

  // When `what` first came, once it has; none after `limit`.
  std::optional<Clock::time_point> wait_for(const std::string& what, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return seen_.contains(what); })) return std::nullopt;
    return seen_.at(what);
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  void note(const std::string& what) {
    std::lock_guard lock(mu_);
    seen_.try_emplace(what, Clock::now());
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> seen_;
};

// Three calls and four sockets on a host whose lookup never answers, for past one whole lookup limit: the calls
// fail with Network naming the lookup within 15 s and a little, the sockets' retries join the same lookup (one
// thread for the host), and each stop returns within a poll and a second.
TEST(BoundedWaits, CallsAndSocketsOnALookupThatNeverAnswers) {
  kestrin_test::StalledResolver resolver;
  const auto began = Clock::now();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [i] {
      try {
        vesk::kit::http::exchange("GET", "https://api.hang/api/sessions/" + std::to_string(i), {}, std::nullopt);
      } catch (const KitError& e) {
        const auto* network = std::get_if<KitError::Network>(&e.value);
        return network != nullptr ? network->detail : e.display();
      }
      return std::string("(an answer)");
    }));
  }
  std::vector<vesk::kit::ffi::Ref<ReconnectingSocket>> sockets;
  std::vector<std::shared_ptr<Timeline>> timelines;
  for (int i = 0; i < 4; ++i) {
    sockets.push_back(ReconnectingSocket::create(std::make_shared<vesk::kit::FixedUrl>("ws://x.hang:9/"),
                                                 kestrin_test::fixed_backoff(1000)));
    timelines.push_back(std::make_shared<Timeline>());
    ASSERT_TRUE(sockets.back()->start(timelines.back()));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_until(began + 20s), std::future_status::ready);
    EXPECT_EQ(call.get(), "name lookup of api.hang: no answer from the name lookup within 15 s");
  }
  for (auto& timeline : timelines) EXPECT_TRUE(timeline->wait_for("close:-1", 5s));
  std::this_thread::sleep_for(1500ms);  // every socket back in the lookup after its backoff
  EXPECT_EQ(resolver.asked(), 2);       // api.hang:443 and x.hang:9, however many attempts
  EXPECT_EQ(lookup::threads_running_for_tests(), 2u);
  for (auto& socket : sockets) {
    const auto stopping = Clock::now();
    socket->stop();
    EXPECT_LT(Clock::now() - stopping, vesk::kit::socket::POLL + 1s);
  }
}

// Two messages of 4 MiB each (the send queue's limit), to peers with a 64 KiB receive buffer. The connection's
// kernel buffers take about 4 MiB at once, so the second message waits on the peer. One that reads 200 KiB a second
// takes about 20 s over it, bytes moving throughout: both arrive whole on the one connection. One that reads
// nothing ends its connection with close(-1) once no byte has gone for 15 s.
TEST(BoundedWaits, AWriteEndsOnlyWhenItStopsMoving) {
  kestrin_test::ChildProcess peer({"python3", kestrin_test::peer_path("ws_slow_reader.py")});
  const auto port = peer.read_line(20s);
  ASSERT_TRUE(port.has_value());
  const std::string base = "ws://127.0.0.1:" + *port;
  struct Row {
    std::string path;
    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    vesk::kit::ffi::Ref<ReconnectingSocket> socket;
  };
  std::vector<Row> rows(2);
  rows[0].path = "/rate/204800";
  rows[1].path = "/read-nothing";
  for (auto& row : rows) {
    row.socket = ReconnectingSocket::create(std::make_shared<vesk::kit::FixedUrl>(base + row.path),
                                            kestrin_test::fixed_backoff(1000));
    ASSERT_TRUE(row.socket->start(row.timeline));
  }
  const std::vector<uint8_t> message(vesk::kit::socket::kSendQueueLimit, 'm');
  for (auto& row : rows) ASSERT_TRUE(row.timeline->wait_for("open", 10s)) << row.path;
  for (int i = 0; i < 2; ++i) {
    for (auto& row : rows) {
      bool queued = false;
      for (int tries = 0; !queued && tries < 500; ++tries) {  // the queue is free once the loop has taken it
        queued = row.socket->send_binary(message);
        if (!queued) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(queued) << row.path << " message " << i;
    }
  }
  const auto sent = Clock::now();

  const auto ended = rows[1].timeline->wait_for("close:-1", 45s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_GE(*ended - sent, 13s);
  EXPECT_LE(*ended - sent, 40s);

  int whole = 0;
  for (const auto deadline = sent + 90s; whole < 2 && Clock::now() < deadline;) {
    const auto line = peer.read_line(5s);
    if (line && *line == "message 2 4194304") ++whole;
  }
  EXPECT_EQ(whole, 2);
  EXPECT_FALSE(rows[0].timeline->wait_for("close:-1", 0ms));
  EXPECT_EQ(rows[0].timeline->count(), 1u);  // open, and nothing ended
  for (auto& row : rows) row.socket->stop();
}

}  // namespace
}  // namespace bounded_waits_tests
