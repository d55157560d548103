// Runs a test's work on a thread with the stack a shell's secondary thread has.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace kestrin_test {

// Runs `f` on a thread with a 512 KiB stack, a secondary thread's default on macOS.
inline void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  const auto run = [](void* fn) -> void* {
    (*static_cast<const std::function<void()>*>(fn))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace kestrin_test
