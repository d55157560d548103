#include "kit/lasting.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

#include "kit/threads.h"

namespace vesk::kit {
namespace {

struct KeptObject {
  void* object;
  void (*release)(void*) noexcept;
  KeptObject* next;
};

// Constant-initialised and trivially destroyed on every platform (a std::mutex is not, under libc++): usable from
// the first static made to the last one destroyed.
constinit pthread_mutex_t kept_objects_lock = PTHREAD_MUTEX_INITIALIZER;
constinit KeptObject* kept_objects = nullptr;

struct KeptObjectsLocked {
  KeptObjectsLocked() { pthread_mutex_lock(&kept_objects_lock); }
  ~KeptObjectsLocked() { pthread_mutex_unlock(&kept_objects_lock); }
  KeptObjectsLocked(const KeptObjectsLocked&) = delete;
  KeptObjectsLocked& operator=(const KeptObjectsLocked&) = delete;
};

// Whether the kept objects are still there. The exiting thread moves to Deciding before it counts the calls in
// progress, and a call counts itself before it looks here, so one of the two always sees the other.
enum State : int { kKept, kDeciding, kReleased };
constinit std::atomic<int> state{kKept};
constinit std::atomic<std::size_t> calls{0};
constinit std::atomic<pthread_t> releasing_thread{};

[[noreturn]] void wait_for_the_end() noexcept {
  for (;;) ::pause();
}

// A call that met the release under way: it goes on when everything was kept, or when it runs on the exiting thread
// itself (a later exit handler); any other thread would find what it needs freed.
void wait_out_release() noexcept {
  for (;;) {
    const int now = state.load();
    if (now == kKept) return;
    if (now == kReleased) {
      if (pthread_equal(releasing_thread.load(), pthread_self())) return;
      wait_for_the_end();
    }
    std::this_thread::yield();
  }
}

void release_kept() {
  state.store(kDeciding);
  if (calls.load() != 0 || running_threads() != 0) {
    state.store(kKept);
    return;
  }
  releasing_thread.store(pthread_self());
  state.store(kReleased);
  KeptObject* list = nullptr;
  {
    const KeptObjectsLocked locked;
    list = std::exchange(kept_objects, nullptr);
  }
  while (list != nullptr) {
    list->release(list->object);
    delete std::exchange(list, list->next);
  }
}

// Made before any other static of the library, so destroyed after every one of them, as the process ends. (A
// static's destructor is tied to the library; a function handed to atexit is not, under every runtime.)
struct ReleaseKeptLast {
  ~ReleaseKeptLast() { release_kept(); }
};
[[gnu::init_priority(101)]] ReleaseKeptLast release_kept_last;

}  // namespace

void keep_until_unload(void* object, void (*release)(void*) noexcept) {
  auto* node = new KeptObject{object, release, nullptr};
  const KeptObjectsLocked locked;
  node->next = kept_objects;
  kept_objects = node;
}

CallInProgress::CallInProgress() noexcept {
  calls.fetch_add(1);
  if (state.load() != kKept) wait_out_release();
}

CallInProgress::~CallInProgress() { calls.fetch_sub(1); }

std::size_t calls_in_progress() noexcept { return calls.load(); }

std::chrono::steady_clock::time_point exit_deadline() noexcept {
  using Clock = std::chrono::steady_clock;
  constinit static std::atomic<Clock::rep> fixed{0};
  const Clock::rep proposed = (Clock::now() + kExitWaitLimit).time_since_epoch().count();
  Clock::rep expected = 0;
  if (!fixed.compare_exchange_strong(expected, proposed)) return Clock::time_point(Clock::duration(expected));
  return Clock::time_point(Clock::duration(proposed));
}

}  // namespace vesk::kit
