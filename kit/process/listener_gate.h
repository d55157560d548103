// The one rule of every object that calls a shell's listener (or any other callback of the shell) from a thread
// that the shell does not control: once its stop, unsubscribe or release has returned, no call of the listener
// begins. A stop waits for a call already under way on another thread for a short bound only (`listener_wait`,
// 200 ms): that call may be waiting for the very thread that stops it (a listener that hops to the UI thread and
// waits for it while the UI thread tears the view down), which no wait can tell from a slow call. Past the bound
// the call ends after the stop has returned; the listener's free entry still comes after its last call. A call on
// the stopping thread itself (a listener that stops its own object) is the caller's own and is never waited for.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kit/process/shell_leaving.h"

namespace vesk::kit {

// A function that may carry a callback of the shell's (a listener it wraps): calling it, and releasing the last
// reference to what it holds (the free entry), enters the shell, so neither happens with a lock of the library held
// (scripts/check-shell-locks reads this name as it reads a std::shared_ptr of a callback interface).
template <class Signature>
using ShellCallback = std::function<Signature>;

// How long a stop waits for a listener's call under way: 200 ms, unless a test set another bound.
std::chrono::milliseconds listener_wait() noexcept;
// Test only: the bound of the stops made from now on; none restores 200 ms.
void set_listener_wait_for_tests(std::optional<std::chrono::milliseconds> bound) noexcept;

class ListenerGate {
 public:
  // Runs `call` unless the gate is shut: false when it was, and nothing ran. Every gate is shut, process-wide, for a
  // thread that may no longer call the shell once the exit began (kit/process/shell_leaving.h). What the call
  // throws passes on, a thread's end included (the call then counts as ended).
  template <class Call>
  bool pass(Call&& call) {
    const std::thread::id me = std::this_thread::get_id();
    if (!may_call_shell()) return false;
    {
      const std::lock_guard guard(lock_);
      if (shut_) return false;
      calling_.push_back(me);
    }
    const Leaving leaving{*this, me};
    std::forward<Call>(call)();
    return true;
  }

  // `pass`, a failing listener's error dropped so that it ends nothing of the caller's (a thread's end still passes
  // on): for a stream that goes on after a listener threw.
  template <class Call>
  bool pass_dropping_failures(Call&& call) {
    return pass([&] {
      try {
        std::forward<Call>(call)();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
    });
  }

  // Shuts the gate for good: no call begins from now on. Never waits.
  void shut();
  // Waits up to `bound` for the calls under way on other threads to end: true when none is left.
  bool wait_idle(std::chrono::steady_clock::duration bound);
  // Shuts the gate, then waits up to `bound` for the calls under way on other threads.
  bool close(std::chrono::steady_clock::duration bound);
  bool is_shut();

 private:
  struct Leaving {
    ListenerGate& gate;
    std::thread::id thread;
    ~Leaving() { gate.leave(thread); }
  };
  void leave(std::thread::id thread) noexcept;

  std::mutex lock_;
  std::condition_variable idle_;
  bool shut_ = false;
  std::vector<std::thread::id> calling_;  // the threads in a call through the gate now, once per call
};

}  // namespace vesk::kit
