#include "kit/process/shell_leaving.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "kit/process/lasting.h"
#include "kit/process/openssl_gate.h"

namespace vesk::kit {
namespace {

enum Phase : int { kRunning = 0, kExiting = 1, kShellLeft = 2 };

constinit std::atomic<int> phase{kRunning};
// The exported calls under way on this thread (a callback may call back in), and whether the outermost began while
// the process still ran.
constinit thread_local unsigned calls_here = 0;
constinit thread_local bool outer_call_began_running = false;
// The thread that runs the exit (its handlers call exit_begins): the shell's own, even when a listener of a library
// thread called exit; it goes on as before, and is never stopped on its way out.
constinit thread_local bool exit_runs_here = false;

struct Pauses {
  std::mutex lock;
  std::condition_variable woken;
};

// Made as the library loads and kept until the process ends: a pause may still wait in it as the exit runs, and
// the exit's wake-up makes nothing.
Pauses* pauses_made = nullptr;
Pauses& pauses() { return *pauses_made; }

void enter(Phase next) noexcept {
  int seen = phase.load();
  while (seen < next && !phase.compare_exchange_weak(seen, next)) {
  }
  if (seen >= next || pauses_made == nullptr) return;
  Pauses& p = pauses();
  { const std::lock_guard hold(p.lock); }  // a pause that looked at the phase before it changed is waiting by now
  p.woken.notify_all();
}

void exit_handler() { exit_begins(); }

// Its destructor begins the exit: made as the library loads, so it runs once the exit handlers registered after
// that (a shell's, after it loaded the library) are done, whatever exit it is; quick_exit runs the same.
struct ExitBegins {
  ~ExitBegins() { exit_begins(); }
};

[[gnu::constructor(103)]] void register_exit_handler() {
  pauses_made = make_lasting<Pauses>();
  static ExitBegins begins_at_exit;
  std::at_quick_exit(exit_handler);
}

}  // namespace

void exit_begins() noexcept {
  exit_runs_here = true;
  enter(kExiting);
}

void shell_leaving() noexcept { enter(kShellLeft); }

bool may_call_shell() noexcept {
  const int now = phase.load();
  if (now == kRunning) return true;
  if (now == kShellLeft) return false;
  if (exit_runs_here) return true;
  if (on_library_thread()) return false;
  return calls_here == 0 || !outer_call_began_running;
}

bool pause_for_retry(std::chrono::milliseconds how_long) {
  if (!may_call_shell()) return false;
  if (how_long <= std::chrono::milliseconds::zero()) return true;
  Pauses& p = pauses();
  const auto until = std::chrono::steady_clock::now() + how_long;
  std::unique_lock hold(p.lock);
  p.woken.wait_until(hold, until, [] { return !may_call_shell(); });
  return may_call_shell();
}

namespace shell_leaving_detail {

void call_begins() noexcept {
  if (calls_here++ == 0) outer_call_began_running = phase.load() == kRunning;
}

void call_ends() noexcept { --calls_here; }

}  // namespace shell_leaving_detail

}  // namespace vesk::kit
