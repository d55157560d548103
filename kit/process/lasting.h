// Objects the library makes once for the whole process and keeps past static destruction, because a detached
// thread, a call a shell thread is still making, or a box the shell frees late may still reach them. The library is
// never unloaded (a dlclose leaves it mapped, so that no thread of it outlives its code), and nothing kept here is
// freed: each lives until the process ends, reachable from one list, so that a shell's exit handlers that run after
// the library's (registered before it was loaded: early atexit handlers, a C++ shell's global destructors) can
// still release objects and call in, and a leak checker counts none of it as lost.
//
// No static that a library thread or an exported call may reach has a destructor of its own: each is trivially
// destroyed (a constant table, a plain pointer or text), or made through make_lasting / keep_lasting.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "kit/process/openssl_gate.h"

namespace vesk::kit {

// Keeps `object` reachable until the process ends.
void keep_for_the_process(const void* object);

// Takes `made` over until the process ends.
template <class T>
T* keep_lasting(std::unique_ptr<T> made) {
  keep_for_the_process(made.get());
  return made.release();
}

// A T made now and kept until the process ends.
template <class T, class... Args>
T* make_lasting(Args&&... args) {
  return keep_lasting(std::make_unique<T>(std::forward<Args>(args)...));
}

// One exported call in progress, counted from construction to destruction, whatever thread makes it (a shell's
// thread is never counted among the library's own). It never waits: a call made at any moment of the process's
// exit runs as it would at any other. A call that begins before OpenSSL closes holds a turn in it to its end, so
// that OpenSSL's clean-up waits for it (kit/process/openssl_gate.h); one that begins after meets the closed gate at its
// first use of OpenSSL.
class CallInProgress {
 public:
  CallInProgress() noexcept;
  ~CallInProgress();
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;

 private:
  const OpensslTurn openssl_{OpensslTurn::Try{}};
};

// How many exported calls are in progress now, on every thread.
std::size_t calls_in_progress() noexcept;

// What the process's exit waits for (the preference writers, the developer terminal's threads leaving libssh,
// every thread leaving OpenSSL) shares one bound: 2 s from the first wait that asks for it.
inline constexpr std::chrono::milliseconds kExitWaitLimit{2000};
std::chrono::steady_clock::time_point exit_deadline() noexcept;

}  // namespace vesk::kit
