// The process's exit as the shell's code meets it: once the exit has begun, no library thread and no exported call
// that began before it calls the shell (listener gates skip, a retry's pause wakes and says so, a free entry is not
// called), while a call the shell makes after it still may; once the shell said it is leaving, no thread calls it.
// Each case runs in a child process of its own, since neither can be undone.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/ffi/callback.h"
#include "kit/process/lasting.h"
#include "kit/process/listener_gate.h"
#include "kit/process/shell_leaving.h"
#include "kit/process/threads.h"
#include "tests/support/forked_child.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace kit = vesk::kit;

// What the child saw, one bit a fault.
enum LeavingFault : int {
  kRefusedBeforeTheExit = 1,
  kLibraryThreadCalledTheShell = 2,
  kEarlierCallCalledTheShell = 4,
  kPauseNotWoken = 8,
  kLaterCallRefused = 16,
  kFreeEntryCalled = 32,
  kCalledAfterTheShellLeft = 64,
};

// Whether a gate lets a call of the shell through on this thread.
bool passes() {
  kit::ListenerGate gate;
  bool ran = false;
  return gate.pass([&] { ran = true; }) && ran;
}

// A library thread and a shell thread in a call that began before, each pausing for a retry as the exit begins;
// then what each may do, and what a call begun after may.
int exit_scenario(bool shell_says_so) {
  int faults = 0;
  if (!passes() || !kit::pause_for_retry(0ms)) faults |= kRefusedBeforeTheExit;
  std::atomic<int> stage{0};
  std::atomic<bool> library_passed{true}, library_paused_through{true}, library_freed{false};
  std::atomic<bool> earlier_passed{true}, earlier_paused_through{true};
  std::atomic<Clock::rep> library_woken{0}, earlier_woken{0};
  std::thread library = kit::start_thread([&] {
    ++stage;
    library_paused_through = kit::pause_for_retry(10s);
    library_woken = Clock::now().time_since_epoch().count();
    library_passed = passes();
    kit::ffi::free_in_shell(0, [&] { library_freed = true; });
  });
  std::thread earlier([&] {
    const kit::CallInProgress call;
    ++stage;
    earlier_paused_through = kit::pause_for_retry(10s);
    earlier_woken = Clock::now().time_since_epoch().count();
    earlier_passed = passes();
  });
  if (!kestrin_test::holds_within(5s, [&] { return stage == 2; })) return faults | kPauseNotWoken;
  std::this_thread::sleep_for(50ms);  // both are in their pause
  const auto began = Clock::now();
  if (shell_says_so) {
    kit::shell_leaving();
  } else {
    kit::exit_begins();
  }
  library.join();
  earlier.join();
  const auto bound = (began + 1s).time_since_epoch().count();
  if (library_paused_through || library_woken > bound || earlier_paused_through || earlier_woken > bound)
    faults |= kPauseNotWoken;
  if (library_passed || library_freed) faults |= kLibraryThreadCalledTheShell | (library_freed ? kFreeEntryCalled : 0);
  if (earlier_passed) faults |= kEarlierCallCalledTheShell;

  bool later_passed = false;
  std::thread later([&] {
    const kit::CallInProgress call;
    later_passed = passes() && kit::pause_for_retry(1ms);
  });
  later.join();
  if (shell_says_so && (later_passed || passes())) faults |= kCalledAfterTheShellLeft;
  if (!shell_says_so && (!later_passed || !passes())) faults |= kLaterCallRefused;
  return faults;
}

void expect_child(int (*scenario)(bool), bool shell_says_so) {
  kestrin_test::expect_clean_child([&] { return scenario(shell_says_so); }, "LeavingFault");
}

TEST(ShellLeaving, AsTheExitBeginsOnlyCallsBegunAfterItMayStillCallTheShell) { expect_child(exit_scenario, false); }

TEST(ShellLeaving, OnceTheShellSaidItLeavesNoThreadCallsIt) { expect_child(exit_scenario, true); }

}  // namespace
