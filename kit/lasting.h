// Objects the library makes once for the whole process and keeps past static destruction, because a detached
// thread, a call a shell thread is still making, or a box the shell frees late may still reach them. The library is
// never unloaded (a dlclose leaves it mapped, so that no thread of it outlives its code); they are released, newest
// first, as the process exits, after the library's other statics. When a thread the library started still runs at
// that point, or an exported call is still in progress on any thread, they are all kept.
//
// No static that a library thread or an exported call may reach has a destructor of its own: each is trivially
// destroyed (a constant table, a plain pointer or text), or made through make_lasting / keep_lasting.
#pragma once

#include <chrono>
#include <cstddef>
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

// One exported call in progress, counted from construction to destruction, whatever thread makes it (a shell's
// thread is never counted among the library's own). What the library keeps is released only while none is in
// progress. A call that begins on another thread once it has been released (the process is then ending) waits
// there for the end.
class CallInProgress {
 public:
  CallInProgress() noexcept;
  ~CallInProgress();
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;
};

// How many exported calls are in progress now.
std::size_t calls_in_progress() noexcept;

// What the process's exit waits for (the preference writers, the developer terminal's threads leaving libssh)
// shares one bound: 2 s from the first wait that asks for it.
inline constexpr std::chrono::milliseconds kExitWaitLimit{2000};
std::chrono::steady_clock::time_point exit_deadline() noexcept;

}  // namespace vesk::kit
