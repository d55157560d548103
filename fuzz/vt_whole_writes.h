// The vt targets' whole-write mode: a short input stands for one large write, as one raw-stream frame
// carries it, read on a thread with the 512 KiB stack of a shell's secondary thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kestrin_fuzz {

inline constexpr std::size_t kLargestWrite = 1 << 20;

// The bytes of segments [count high, count low, length, bytes...], each repeated count + 1 times, up to
// `most` bytes in all.
inline std::string expand(std::span<const std::uint8_t> script, std::size_t most = kLargestWrite) {
  std::string out;
  for (std::size_t at = 0; at + 3 <= script.size() && out.size() < most;) {
    const std::size_t count = (std::size_t{script[at]} << 8 | script[at + 1]) + 1;
    const std::size_t length = std::min<std::size_t>(script[at + 2], script.size() - at - 3);
    const auto* unit = reinterpret_cast<const char*>(script.data() + at + 3);
    at += 3 + length;
    for (std::size_t i = 0; i < count && out.size() < most; ++i) {
      out.append(unit, std::min(length, most - out.size()));
    }
  }
  return out;
}

// Runs `f` on a thread with a 512 KiB stack.
inline void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  const auto run = [](void* fn) -> void* {
    (*static_cast<const std::function<void()>*>(fn))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace kestrin_fuzz
