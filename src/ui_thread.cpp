#include "src/ui_thread.h"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "kit/ffi/fault.h"
#include "kit/process/thread_end.h"

namespace kestrin::ui_thread {
namespace {

std::shared_mutex& probe_lock = *new std::shared_mutex;  // never freed, as the slot it guards
// Never freed, so that every guarded call, on any thread, can read it until the process has gone. (Released with
// what the library keeps at exit, the shell's probe in it would be freed through the box registry, which may go
// before it.)
std::shared_ptr<UiThreadProbe>& probe_slot = *new std::shared_ptr<UiThreadProbe>();

}  // namespace

void install(std::shared_ptr<UiThreadProbe> probe) {
  try {
    std::unique_lock lock{probe_lock};
    probe_slot.swap(probe);
  } catch (const std::system_error&) {
    throw vesk::kit::ffi::Fault("ui thread guard");
  }
  // `probe` now holds the one replaced; it is released here, with no lock held.
}

std::shared_ptr<UiThreadProbe> installed() {
  try {
    std::shared_lock lock{probe_lock};
    return probe_slot;
  } catch (const std::system_error&) {
    throw vesk::kit::ffi::Fault("ui thread guard");
  }
}

namespace detail {

bool on_ui_thread(UiThreadProbe& probe) {
  try {
    return probe.on_ui_thread();
  } catch (const std::exception& e) {
    throw KestrinError{KestrinError::Other{e.what()}};
  }
}

void refuse(UiThreadProbe& probe, std::string what) {
  try {
    probe.blocked(what);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The refusal stands whatever the probe's report does.
  }
  throw KestrinError{KestrinError::Other{std::string(kRefusal) + what}};
}

}  // namespace detail
}  // namespace kestrin::ui_thread
