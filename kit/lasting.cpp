#include "kit/lasting.h"

#include <mutex>
#include <utility>

#include "kit/threads.h"

namespace vesk::kit {
namespace {

struct KeptObject {
  void* object;
  void (*release)(void*) noexcept;
  KeptObject* next;
};

// Constant-initialised and trivially destroyed: usable until the very end.
constinit std::mutex kept_objects_lock;
constinit KeptObject* kept_objects = nullptr;

void release_kept() {
  if (running_threads() != 0) return;
  KeptObject* list = nullptr;
  {
    const std::lock_guard lock(kept_objects_lock);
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
  const std::lock_guard lock(kept_objects_lock);
  node->next = kept_objects;
  kept_objects = node;
}

}  // namespace vesk::kit
