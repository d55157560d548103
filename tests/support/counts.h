#pragma once
// Counts that the library's threads bump from a listener and a test (or a benchmark) waits on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrin_test {

class Counts {
 protected:
  void bump(std::size_t& counter) {
    std::lock_guard lock{mutex_};
    ++counter;
    changed_.notify_all();
  }
  // Whether `counter` reached `count` within `limit`.
  bool wait(const std::size_t& counter, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, limit, [&] { return counter >= count; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace kestrin_test
