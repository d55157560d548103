// What the long-connection rows share: how many frames they move, their check that the heap stayed flat, and a child
// process whose address space is capped a little above its size, for the rows where memory runs out on a live
// connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace kestrin_test {

// The frames a long-connection row moves before its first measure; it then moves three times as many more on the
// same connection. KESTRIN_LONG_CONNECTION_FRAMES sets it (100000 gives the 100,000 and 400,000 frames of the full
// rows, which bench/long_connection_bench.cpp also runs); the default keeps a sanitized test run cheap.
inline std::size_t long_connection_frames() {
  constexpr std::size_t kDefault = 20000;
  const char* set = std::getenv("KESTRIN_LONG_CONNECTION_FRAMES");
  if (set == nullptr) return kDefault;
  try {
    const unsigned long long frames = std::stoull(set);
    return frames > 0 && frames <= 10'000'000 ? static_cast<std::size_t>(frames) : kDefault;
  } catch (const std::exception&) {
    return kDefault;
  }
}

// Whether the heap after all the frames stays within `slack` bytes of the heap after the first ones.
inline testing::AssertionResult heap_stayed_flat(std::size_t after_first, std::size_t after_all, std::size_t slack,
                                                 std::size_t frames, const char* what) {
  if (after_all < after_first + slack) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the heap grew " << (after_all - after_first) << " bytes over " << frames << " "
                                     << what;
}

// The size of the process's address space, in bytes.
inline std::size_t address_space() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The outcome of a child run with a capped address space.
struct CappedRun {
  int status = 0;  // the raw wait status
  bool exited() const { return WIFEXITED(status); }
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Forks a child whose address space is capped `headroom` bytes above its size; it runs `body` and exits with what
// that gives (90: the cap could not be set). `body` must end with the child's own exit code: the child leaves by
// _exit, running no destructor of what it shares with the test. `beside` runs in the test meanwhile, and is given
// the child's pid.
inline CappedRun run_capped(std::size_t headroom, const std::function<int()>& body,
                            const std::function<void(pid_t)>& beside = {}) {
  const pid_t child = ::fork();
  if (child < 0) return CappedRun{-1};
  if (child == 0) {
    const std::size_t cap = address_space() + headroom;
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(90);
    ::_exit(body());
  }
  if (beside) beside(child);
  CappedRun run;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &run.status, 0);
  } while (waited < 0 && errno == EINTR);
  return run;
}

}  // namespace kestrin_test
