// Every thread the library starts runs through start_thread: when its body ends, by returning or by throwing,
// OpenSSL's per-thread state (its error queue, random generators and the like, a few hundred bytes) is released
// before the thread goes, so stream, worker and recovery threads leave nothing of it behind.
#pragma once

#include <functional>
#include <thread>
#include <tuple>
#include <utility>

namespace vesk::kit {

// Releases what OpenSSL keeps for the calling thread. Safe to call on a thread that never used OpenSSL.
void release_thread_state() noexcept;

template <class Body, class... Args>
std::thread start_thread(Body&& body, Args&&... args) {
  return std::thread([body = std::forward<Body>(body), args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
    struct AtEnd {
      ~AtEnd() { release_thread_state(); }
    } at_end;
    std::apply([&](auto&... a) { std::invoke(std::move(body), std::move(a)...); }, args);
  });
}

}  // namespace vesk::kit
