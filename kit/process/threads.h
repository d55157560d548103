// Every thread the library starts runs through start_thread: when its body ends, by returning or by throwing,
// OpenSSL's per-thread state (its error queue, random generators and the like, a few hundred bytes) is released
// before the thread goes, so stream, worker and recovery threads leave nothing of it behind. The threads whose body
// still runs are counted, so that what the library keeps for them is not released under them.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <thread>
#include <tuple>
#include <utility>

namespace vesk::kit {

// Releases what OpenSSL keeps for the calling thread. Safe to call on a thread that never used OpenSSL.
void release_thread_state() noexcept;

// How many threads started through start_thread have not yet finished their body.
std::size_t running_threads() noexcept;

namespace threads_detail {
void entered() noexcept;
void began() noexcept;  // on the new thread
void left() noexcept;
}  // namespace threads_detail

template <class Body, class... Args>
std::thread start_thread(Body&& body, Args&&... args) {
  threads_detail::entered();
  struct Undo {
    bool started = false;
    ~Undo() {
      if (!started) threads_detail::left();
    }
  } undo;
  std::thread thread([body = std::forward<Body>(body), args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
    struct AtEnd {
      ~AtEnd() {
        release_thread_state();
        threads_detail::left();
      }
    } at_end;
    threads_detail::began();
    // Moved out of the captures so that they are destroyed before the thread counts as finished.
    auto run = std::move(body);
    auto given = std::move(args);
    // Memory that runs out in a body ends that body's thread, its own clean-up run on the way out, never the
    // process. A body that owes its owner an ending (a connection's close) turns it into that ending itself.
    try {
      std::apply([&](auto&... a) { std::invoke(std::move(run), std::move(a)...); }, given);
    } catch (const std::bad_alloc&) {
    }
  });
  undo.started = true;
  return thread;
}

}  // namespace vesk::kit
