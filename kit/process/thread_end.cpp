#include "kit/process/thread_end.h"

#include <unistd.h>

namespace vesk::kit {
namespace {

// Trivially destroyed, so that no destructor of the library's runs at a thread's end.
constinit thread_local bool ending = false;

}  // namespace

void mark_thread_ending() noexcept { ending = true; }

bool thread_ending() noexcept { return ending; }

void stay_until_exit() noexcept {
  for (;;) ::pause();
}

}  // namespace vesk::kit
