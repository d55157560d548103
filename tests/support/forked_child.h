#pragma once
// A scenario run in a forked child, which reports what it saw as the bits of its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/waits.h"

namespace kestrin_test {

// Runs `scenario` in a child of its own and expects it to exit with 0: no fault bit set, no signal, and an end
// within the tests' patience (then it is killed). `bits` names the enumeration whose bits the status holds.
inline void expect_clean_child(const std::function<int()>& scenario, const char* bits) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(scenario());
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not end within " << kPatience.count() << " s";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "faults (bits of " << bits << "): " << WEXITSTATUS(status);
}

}  // namespace kestrin_test
