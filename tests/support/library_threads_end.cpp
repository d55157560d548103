// A test process ends only once the library's threads have ended: a thread counted done by its owner still releases
// OpenSSL's state for itself, which must not meet OpenSSL's own clean-up as the process exits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/process/threads.h"

namespace {

class LibraryThreadsEnd final : public ::testing::Environment {
 public:
  void TearDown() override {
    // Bounded: a test that leaves a thread running on purpose delays its own exit by this much at most.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (vesk::kit::running_threads() != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

[[maybe_unused]] auto* const library_threads_end = ::testing::AddGlobalTestEnvironment(new LibraryThreadsEnd);

}  // namespace
