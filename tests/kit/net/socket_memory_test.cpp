// What a long-lived web-socket connection costs: through the reconnecting socket against npm `ws`, the heap after
// many frames stays within a small constant of the heap after a quarter of them, and memory running out while a
// connection reads (an address space capped below a frame the peer sends) ends that connection, not the process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "kit/net/reconnecting_socket.h"
#include "tests/support/counts.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/long_connection.h"
#include "tests/support/sanitizers.h"
#include "tests/support/ws_peer.h"

namespace vesk::kit {
namespace {

using namespace std::chrono_literals;

// Counts frames and keeps nothing of them: only the batches' ends and the closes are noted.
class CountingListener final : public SocketListener, private kestrin_test::Counts {
 public:
  void on_open() override { bump(opened_); }
  void on_frame(std::string text) override {
    if (text.starts_with("done:")) bump(batches_);
  }
  void on_binary(std::vector<uint8_t>) override {}
  void on_alive() override {}
  void on_close(int32_t code) override {
    std::lock_guard lock{mutex_};
    last_close_ = code;
    ++closes_;
    changed_.notify_all();
  }

  bool wait_open(std::chrono::milliseconds limit) { return wait(opened_, 1, limit); }
  bool wait_batches(int count, std::chrono::milliseconds limit) { return wait(batches_, count, limit); }
  std::optional<int32_t> wait_close(std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    if (!changed_.wait_for(lock, limit, [&] { return closes_ > 0; })) return std::nullopt;
    return last_close_;
  }

 private:
  std::size_t opened_ = 0;
  std::size_t batches_ = 0;
  std::size_t closes_ = 0;
  int32_t last_close_ = 0;
};

// N frames (long_connection_frames: 20,000 by default, 100,000 for the full row), then 3N more on the same
// connection: the heap after all of them is within 512 KiB of the heap after the first N (it grew by about 80 bytes
// a frame, 4.8 MB over 60,000, while every operation's outcome was kept).
TEST(SocketMemory, ALongConnectionsHeapDoesNotGrowWithTheFramesItMoves) {
  const std::size_t frames = kestrin_test::long_connection_frames();
  kestrin_test::WsPeer peer;
  auto listener = std::make_shared<CountingListener>();
  auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(peer.url("/flood")), BackoffPolicy_exponential());
  ASSERT_TRUE(socket->start(listener));
  ASSERT_TRUE(listener->wait_open(10s));
  ASSERT_TRUE(socket->send("more " + std::to_string(frames)));
  ASSERT_TRUE(listener->wait_batches(1, 120s));
  const std::size_t after_first = kestrin_test::heap_in_use();
  ASSERT_TRUE(socket->send("more " + std::to_string(3 * frames)));
  ASSERT_TRUE(listener->wait_batches(2, 360s));
  const std::size_t after_all = kestrin_test::heap_in_use();
  socket->stop();
  EXPECT_TRUE(kestrin_test::heap_stayed_flat(after_first, after_all, 512 * 1024, 3 * frames, "frames"));
}

// A child process whose address space is capped 48 MiB above its size takes a 60 MiB message: its connection
// fails (close code -1) and the process goes on to exit on its own, instead of aborting on an uncaught bad_alloc.
TEST(SocketMemory, MemoryRunningOutEndsTheConnectionNotTheProcess) {
  if (KESTRIN_TEST_SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory does not fit a capped address space";
  kestrin_test::WsPeer peer;
  const std::string url = peer.url("/big");
  const auto run = kestrin_test::run_capped(48u << 20, [&] {
    auto listener = std::make_shared<CountingListener>();
    auto socket = ReconnectingSocket::create(std::make_shared<FixedUrl>(url), BackoffPolicy_exponential());
    if (!socket->start(listener)) return 91;
    const auto code = listener->wait_close(30s);
    return !code ? 92 : *code == CLOSE_FAILED ? 0 : 93;
  });
  ASSERT_TRUE(run.exited()) << "the process ended by signal " << run.signal();
  EXPECT_EQ(run.code(), 0) << "92: the connection never ended; 93: it ended otherwise than failed";
}

}  // namespace
}  // namespace vesk::kit
