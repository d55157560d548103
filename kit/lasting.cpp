#include "kit/lasting.h"

#include <cstdlib>
#include <mutex>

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

// Registered before any static of the library is made, so that it runs after every one of them is destroyed: as
// the library unloads, or as the process ends.
[[gnu::constructor(101)]] void release_kept_last() { std::atexit(release_kept); }

}  // namespace

void keep_until_unload(void* object, void (*release)(void*) noexcept) {
  auto* node = new KeptObject{object, release, nullptr};
  const std::lock_guard lock(kept_objects_lock);
  node->next = kept_objects;
  kept_objects = node;
}

}  // namespace vesk::kit
