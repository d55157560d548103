// The live runtime's lifetime against the scripted API peer: the stuck check's timing, stopping while a listener
// on a runtime thread waits for the stop, and the threads of a store released without a stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "src/store/store_object.h"
#include "tests/src/store/live_runtime.h"

namespace kestrin {
namespace {

using kestrin_test::SocketFrame;
using kestrin_test::SocketPlay;
using store::Effect;

const std::string kFrame =
    R"({"type":"state","ts":9,"sessions":[{"name":"claude1","created":"c1","generation":1}],"labels":{},)"
    R"("activity":{},"lastSent":{},"focus":null,"models":{},"defaultModel":null,"task_sessions":[],"questions":{}})";

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool socket_closed(kestrin_test::ApiPeer& peer) {
  for (const auto& e : peer.socket_events())
    if (e.event == "close" && e.target.starts_with("/api/state/ws")) return true;
  return false;
}

TEST_F(LiveRuntime, WithoutAFrameTheListIsStuckAfterTwelveSeconds) {
  auto [executor, engine] = live();  // nothing cached; the socket opens and stays silent
  const int64_t started = clock_.now();
  engine->start();
  // A marker due at 11 s: once it has fired, the timer thread has looked at the heap at that time.
  executor->run(engine, Effect::Later{Action::ClearError{}, 11'000});
  clock_.set(started + 11'000, *executor);
  ASSERT_TRUE(eventually([&, &executor = executor] { return !has_timer(*executor, "ClearError"); }));
  EXPECT_FALSE(engine->store().snapshot().second.stuck);
  EXPECT_TRUE(has_timer(*executor, "StuckCheck"));
  clock_.set(started + 13'000, *executor);
  EXPECT_TRUE(eventually([&, &engine = engine] { return engine->store().snapshot().second.stuck; }));
  executor->stop();
}

// Blocks the first delivery of a connected snapshot on a runtime thread until released (bounded).
class WaitingListener final : public KestrinListener {
 public:
  explicit WaitingListener(std::thread::id shell) : shell_(shell) {}
  void on_state(KestrinSnapshot snapshot) override {
    if (!snapshot.connected || std::this_thread::get_id() == shell_ || entered.exchange(true)) return;
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, 5s, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard guard(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  std::atomic<bool> entered{false};

 private:
  const std::thread::id shell_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
};

TEST_F(LiveRuntime, StopReturnsAtOnceWhileAListenerOnARuntimeThreadWaitsForIt) {
  peer_->script_socket("/api/state/ws", {SocketPlay{0, {SocketFrame::text(kFrame)}}});
  auto store = KestrinStore::create(peer_->base(), files_.path().string(), tokens_);
  auto listener = std::make_shared<WaitingListener>(std::this_thread::get_id());
  store->subscribe(listener);
  store->start();
  ASSERT_TRUE(eventually([&] { return listener->entered.load(); }));
  const auto stopping = std::chrono::steady_clock::now();
  store->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
  listener->release();
  // Within 250 ms of the stop the loops have ended: from then on nothing dispatches.
  std::this_thread::sleep_for(400ms);
  const auto settled = store->snapshot().version;
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(store->snapshot().version, settled);
  EXPECT_TRUE(eventually([&] { return socket_closed(*peer_); }));
}

TEST_F(LiveRuntime, ReleasedWithoutStopItsThreadsEndWithinTwoSeconds) {
  peer_->script_socket("/api/state/ws", {SocketPlay{0, {SocketFrame::text(kFrame)}}});
  // ThreadSanitizer starts a thread of its own with the first thread a process makes: let it start before counting.
  std::thread([] {}).join();
  const size_t before = thread_count();
  {
    auto store = KestrinStore::create(peer_->base(), files_.path().string(), tokens_);
    store->start();
    ASSERT_TRUE(eventually([&] { return store->snapshot().connected; }));
    EXPECT_GT(thread_count(), before);
  }
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 2000ms))
      << thread_count() << " threads, " << before << " before the store";
  EXPECT_TRUE(eventually([&] { return socket_closed(*peer_); }));
}

}  // namespace
}  // namespace kestrin
