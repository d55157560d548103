// OpenSSL's clean-up, as a shell that set OpenSSL up before loading the library runs it after the library's exit
// handlers. Each case runs in a child process of its own, since the clean-up cannot be undone.
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/crypto/sha256.h"
#include "kit/process/lasting.h"
#include "kit/process/openssl_gate.h"
#include "kit/process/threads.h"
#include "tests/support/forked_child.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;

// What the child saw, one bit a fault.
enum Fault : int {
  kCleanupBeforeTheTurnEnded = 1,
  kCallNotRefused = 2,
  kRefusedWithAnotherError = 4,
  kLibraryThreadWentOn = 8,
  kNoLibraryThreadStarted = 16,
  kCallBeforeTheCloseNotWaitedFor = 32,
};

// A library thread inside OpenSSL and a shell thread inside an exported call as the clean-up begins; then a shell
// thread's use of OpenSSL and a new library thread's.
int cleanup_scenario() {
  int faults = 0;
  std::atomic<int> library_stage{0};
  std::thread inside = vesk::kit::start_thread([&] {
    const vesk::kit::OpensslTurn turn;
    library_stage = 1;
    std::this_thread::sleep_for(100ms);
    vesk::kit::crypto::sha256(std::string_view("inside"));
    library_stage = 2;
  });
  std::atomic<int> call_stage{0};
  std::thread shell([&] {
    const vesk::kit::CallInProgress call;
    call_stage = 1;
    std::this_thread::sleep_for(100ms);
    vesk::kit::crypto::sha256(std::string_view("in a call"));
    call_stage = 2;
  });
  if (!kestrin_test::holds_within(kestrin_test::kPatience, [&] { return library_stage >= 1 && call_stage >= 1; }))
    faults |= kNoLibraryThreadStarted;
  OPENSSL_cleanup();
  if (library_stage != 2) faults |= kCleanupBeforeTheTurnEnded;
  if (call_stage != 2) faults |= kCallBeforeTheCloseNotWaitedFor;
  inside.join();
  shell.join();

  try {
    vesk::kit::crypto::sha256(std::string_view("after"));
    faults |= kCallNotRefused;
  } catch (const vesk::kit::OpensslClosed&) {
  } catch (...) {
    faults |= kRefusedWithAnotherError;
  }

  // Reached and returned live on the heap: the stopped thread holds them to the end.
  auto* reached = new std::atomic<bool>(false);
  auto* returned = new std::atomic<bool>(false);
  vesk::kit::start_thread([reached, returned] {
    *reached = true;
    vesk::kit::crypto::sha256(std::string_view("late"));
    *returned = true;
  }).detach();
  if (!kestrin_test::holds_within(kestrin_test::kPatience, [&] { return reached->load(); }))
    faults |= kNoLibraryThreadStarted;
  std::this_thread::sleep_for(100ms);
  if (returned->load()) faults |= kLibraryThreadWentOn;
  return faults;
}

TEST(OpensslGate, ItsCleanUpWaitsForTurnsAndCallsThenRefusesCallsAndStopsLibraryThreads) {
  kestrin_test::expect_clean_child(cleanup_scenario, "Fault");
}

}  // namespace
