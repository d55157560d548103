// The UI-thread guard. Debug shells install a probe that tells whether the calling thread is their UI thread;
// while one is installed, every blocking core call asks it first and, on the UI thread, is refused before it
// sends anything, so that such a call shows in development instead of as a frozen screen.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/error.h"
#include "src/ui_thread.api.h"

namespace kestrin::ui_thread {

inline constexpr std::string_view kRefusal = "blocking core call on the UI thread: ";

// Installs `probe` for the whole process. The probe before is released after the swap, outside the lock, so a
// probe's own release may install again. There is no way back to "none".
void install(std::shared_ptr<UiThreadProbe> probe);

// The installed probe, or null. Taken under the read lock and used after it is let go: no probe call runs under
// the lock, so a probe may install a probe or wait for a thread that does.
std::shared_ptr<UiThreadProbe> installed();

namespace detail {
// The probe's answer; a probe that fails anyway fails the check with KestrinError::Other and its text.
bool on_ui_thread(UiThreadProbe& probe);
// Tells the probe's `blocked` (its own failure is ignored) and throws the refusal.
[[noreturn]] void refuse(UiThreadProbe& probe, std::string what);
}  // namespace detail

// Returns when the guarded call may go on; throws KestrinError::Other with kRefusal and `what` otherwise.
// `make_what()` names the call and runs only on refusal, so the normal path builds no text.
template <class MakeWhat>
void check(MakeWhat&& make_what) {
  const std::shared_ptr<UiThreadProbe> probe = installed();
  if (probe && detail::on_ui_thread(*probe)) detail::refuse(*probe, std::string(std::forward<MakeWhat>(make_what)()));
}

}  // namespace kestrin::ui_thread
