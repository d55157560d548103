/*
 * Keeps a process-wide map, guarded by one mutex, from the address of each live box to the
 * interface it implements, and turns a failed callback's error buffer into text. A box enters
 * itself when built and leaves when destroyed; claiming a handle removes the entry first, so the
 * caller then owns the box.
 */
#include "kit/ffi/callback.h"

#include <mutex>
#include <unordered_map>

#include "kit/process/lasting.h"

namespace vesk::kit::ffi {

namespace boxes {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, const void*> live;  // box address -> its interface
};

// Kept for the whole process, since a box may be freed during the process's exit.
Registry* make_registry() { return keep_lasting(std::make_unique<Registry>()); }

Registry& registry() {
  static Registry* const instance = make_registry();
  return *instance;
}

}  // namespace

void enter(const void* box, const void* interface) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.live.insert_or_assign(reinterpret_cast<std::uintptr_t>(box), interface);
}

void leave(const void* box) noexcept {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.live.erase(reinterpret_cast<std::uintptr_t>(box));
}

bool claim(std::uint64_t handle, const void* interface) noexcept {
  if constexpr (sizeof(std::uintptr_t) < sizeof(std::uint64_t)) {
    // Where pointers are narrower than 64 bits, the cast below would cut a large handle down to
    // what might be a live box's address.
    if (handle > UINTPTR_MAX) return false;
  }
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto found = r.live.find(static_cast<std::uintptr_t>(handle));
  if (found == r.live.end() || found->second != interface) return false;
  // Lookup and removal share one lock, so two callers with the same handle cannot both succeed.
  // The box's destructor later calls leave, which finds nothing to erase.
  r.live.erase(found);
  return true;
}

std::size_t live_count() noexcept {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.live.size();
}

}  // namespace boxes

std::string callback_failure_reason(KestrinBuffer error_buffer) noexcept {
  try {
    OwnedBuffer owned(error_buffer);
    auto bytes = owned.bytes();
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
      require_utf8(text);
    } catch (const DecodeError& e) {
      return std::string("callback failure text is not valid UTF-8: ") + e.what();
    }
    return text;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace vesk::kit::ffi
