// The gate every stop of the library closes on a shell's listener: no call begins once the stop has returned, and
// the stop waits for a call under way on another thread a short bound at most, since that call may be waiting for
// the very thread that stops it.
#include "kit/process/listener_gate.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesk::kit::ListenerGate;

long long ms_since(Clock::time_point begun) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
}

TEST(ListenerGate, NoCallBeginsOnceShut) {
  ListenerGate gate;
  int calls = 0;
  EXPECT_TRUE(gate.pass([&] { ++calls; }));
  EXPECT_TRUE(gate.close(0ms));
  EXPECT_FALSE(gate.pass([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(gate.is_shut());
}

// A call that waits for the closing thread (a listener hopping to the UI thread while the UI thread stops it):
// the close gives it its bound, then returns, and the call ends after.
TEST(ListenerGate, ACallWaitingForTheClosingThreadHoldsTheCloseForTheBoundOnly) {
  ListenerGate gate;
  std::promise<void> inside;
  std::promise<void> closed;
  std::shared_future<void> closed_seen = closed.get_future().share();
  std::thread listener([&] {
    gate.pass([&] {
      inside.set_value();
      closed_seen.wait();  // waits for the closing thread, as a hop to the UI thread does
    });
  });
  inside.get_future().wait();
  const auto begun = Clock::now();
  EXPECT_FALSE(gate.close(100ms));
  const long long took = ms_since(begun);
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 1000);
  EXPECT_FALSE(gate.pass([] { ADD_FAILURE() << "a call began after the close returned"; }));
  closed.set_value();
  listener.join();
  EXPECT_TRUE(gate.wait_idle(0ms));
}

// A slow call that never waits for the closer ends within the bound: the close returns once it has ended.
TEST(ListenerGate, ACallThatEndsWithinTheBoundIsWaitedFor) {
  ListenerGate gate;
  std::promise<void> inside;
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    gate.pass([&] {
      inside.set_value();
      std::this_thread::sleep_for(50ms);
      ended = true;
    });
  });
  inside.get_future().wait();
  EXPECT_TRUE(gate.close(5s));
  EXPECT_TRUE(ended);
  listener.join();
}

// A listener that stops its own object: the call on the closing thread is the caller's, never waited for.
TEST(ListenerGate, ACallOnTheClosingThreadIsNotWaitedFor) {
  ListenerGate gate;
  long long took = -1;
  gate.pass([&] {
    const auto begun = Clock::now();
    EXPECT_TRUE(gate.close(5s));
    took = ms_since(begun);
    EXPECT_FALSE(gate.pass([] { ADD_FAILURE() << "a nested call began after the close"; }));
  });
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 100);
}

// A call that fails, and one whose thread its runtime ends (pthread_exit unwinds through it), both count as ended.
TEST(ListenerGate, ACallThatFailsOrWhoseThreadEndsCountsAsEnded) {
  ListenerGate gate;
  EXPECT_THROW(gate.pass([] { throw std::runtime_error("listener broke"); }), std::runtime_error);
  std::atomic<bool> after_exit{false};
  std::thread ended([&] {
    gate.pass([] { pthread_exit(nullptr); });
    after_exit = true;
  });
  ended.join();
  EXPECT_FALSE(after_exit);
  const auto begun = Clock::now();
  EXPECT_TRUE(gate.close(5s));
  EXPECT_LT(ms_since(begun), 100);
}

TEST(ListenerGate, TheBoundIs200MsUnlessATestSetsAnother) {
  EXPECT_EQ(vesk::kit::listener_wait(), 200ms);
  vesk::kit::set_listener_wait_for_tests(20ms);
  EXPECT_EQ(vesk::kit::listener_wait(), 20ms);
  vesk::kit::set_listener_wait_for_tests(std::nullopt);
  EXPECT_EQ(vesk::kit::listener_wait(), 200ms);
}

}  // namespace
