// Objects the library makes once for the whole process and keeps past static destruction, because a detached
// thread, or a box the shell frees late, may still reach them. The library is never unloaded (a dlclose leaves it
// mapped, so that no thread of it outlives its code); they are released, newest first, as the process exits, after
// the library's other statics. When a thread the library started still runs at that point, they are all kept.
#pragma once

#include <memory>
#include <utility>

namespace vesk::kit {

// Hands `object` over until the process exits; `release` then frees it, or keeps it when it is still in use.
void keep_until_unload(void* object, void (*release)(void*) noexcept);

// Takes `made` over until the process exits.
template <class T>
T* keep_lasting(std::unique_ptr<T> made) {
  keep_until_unload(made.get(), [](void* object) noexcept { delete static_cast<T*>(object); });
  return made.release();
}

// A T made now and released as the process exits.
template <class T, class... Args>
T* make_lasting(Args&&... args) {
  return keep_lasting(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace vesk::kit
