// Objects the library makes once for the whole process and keeps past static destruction, because a detached
// thread, or a box the shell frees late, may still reach them. They are released when the library unloads, newest
// first, so that a shell that closes the library keeps nothing of them behind; when a thread the library started
// still runs at that point (the process is ending around it), they are all kept.
#pragma once

#include <memory>
#include <utility>

namespace vesk::kit {

// Hands `object` over until the library unloads; `release` then frees it, or keeps it when it is still in use.
void keep_until_unload(void* object, void (*release)(void*) noexcept);

// Takes `made` over until the library unloads.
template <class T>
T* keep_lasting(std::unique_ptr<T> made) {
  keep_until_unload(made.get(), [](void* object) noexcept { delete static_cast<T*>(object); });
  return made.release();
}

// A T made now and released when the library unloads.
template <class T, class... Args>
T* make_lasting(Args&&... args) {
  return keep_lasting(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace vesk::kit
