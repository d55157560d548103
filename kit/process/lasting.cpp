/*
 * Holds process-wide records: a list of objects that are never freed, a count of exported calls
 * under way, and one deadline shared by the waits at exit. All of it is constant-initialised, so
 * it works before and after other statics live.
 */
#include "kit/process/lasting.h"

#include <pthread.h>

#include <atomic>

#include "kit/process/shell_leaving.h"

namespace vesk::kit {
namespace {

struct KeptObject {
  const void* object;
  KeptObject* next;
};

// Constant-initialised and trivially destroyed: usable from the first static made to the process's end.
constinit pthread_mutex_t kept_objects_lock = PTHREAD_MUTEX_INITIALIZER;
constinit KeptObject* kept_objects = nullptr;

constinit std::atomic<std::size_t> calls{0};

}  // namespace

void keep_for_the_process(const void* object) {
  // Allocated before the lock is taken, so that a throwing `new` cannot leave the mutex locked.
  auto* node = new KeptObject{object, nullptr};
  pthread_mutex_lock(&kept_objects_lock);
  node->next = kept_objects;
  kept_objects = node;
  pthread_mutex_unlock(&kept_objects_lock);
}

CallInProgress::CallInProgress() noexcept {
  calls.fetch_add(1);
  shell_leaving_detail::call_begins();
}

CallInProgress::~CallInProgress() {
  shell_leaving_detail::call_ends();
  calls.fetch_sub(1);
}

std::size_t calls_in_progress() noexcept { return calls.load(); }

std::chrono::steady_clock::time_point exit_deadline() noexcept {
  using Clock = std::chrono::steady_clock;
  constinit static std::atomic<Clock::rep> fixed{0};
  const Clock::rep proposed = (Clock::now() + kExitWaitLimit).time_since_epoch().count();
  Clock::rep expected = 0;
  // Zero means not yet fixed. A failed exchange loads the first caller's deadline into `expected`,
  // so a wait that starts 1.5 s later has 0.5 s left.
  if (!fixed.compare_exchange_strong(expected, proposed)) return Clock::time_point(Clock::duration(expected));
  return Clock::time_point(Clock::duration(proposed));
}

}  // namespace vesk::kit
