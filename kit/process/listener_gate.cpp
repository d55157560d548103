/*
 * Keeps the list of threads inside a listener's call, which pass() fills and leave() empties, and
 * lets a stop wait on it. Shutting only blocks new calls; waiting is a separate step.
 */
#include "kit/process/listener_gate.h"

#include <atomic>

namespace vesk::kit {
namespace {

constexpr std::chrono::milliseconds kListenerWait{200};
constinit std::atomic<long long> test_wait_ms{-1};

}  // namespace

std::chrono::milliseconds listener_wait() noexcept {
  const long long set = test_wait_ms.load(std::memory_order_relaxed);
  return set >= 0 ? std::chrono::milliseconds(set) : kListenerWait;
}

void set_listener_wait_for_tests(std::optional<std::chrono::milliseconds> bound) noexcept {
  // A negative bound becomes 0, since -1 is kept for "none set".
  test_wait_ms.store(bound ? std::max<long long>(bound->count(), 0) : -1, std::memory_order_relaxed);
}

void ListenerGate::shut() {
  const std::lock_guard guard(lock_);
  shut_ = true;
}

bool ListenerGate::wait_idle(std::chrono::steady_clock::duration bound) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock guard(lock_);
  return idle_.wait_for(guard, bound, [&] {
    // The waiting thread's own calls are skipped: they cannot end while it waits here.
    return std::all_of(calling_.begin(), calling_.end(), [&](std::thread::id id) { return id == me; });
  });
}

bool ListenerGate::close(std::chrono::steady_clock::duration bound) {
  shut();
  return wait_idle(bound);
}

bool ListenerGate::is_shut() {
  const std::lock_guard guard(lock_);
  return shut_;
}

void ListenerGate::leave(std::thread::id thread) noexcept {
  {
    const std::lock_guard guard(lock_);
    // Erases one entry only, as a thread in two nested calls is listed twice.
    calling_.erase(std::find(calling_.begin(), calling_.end(), thread));
  }
  idle_.notify_all();
}

}  // namespace vesk::kit
