/*
 * Listens to logind's signals on the system bus and passes each on as a word to the stored
 * callback. A successful subscribe must come before run, which otherwise returns at once because
 * there is no bus.
 */
#include "mac-helper/platform/events.h"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace vesk::mac_helper::platform {
namespace {

constexpr const char* login_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* session_interface = "org.freedesktop.login1.Session";

int on_prepare_for_sleep(sd_bus_message* message, void* on_event, sd_bus_error*) {
  // An int, not a bool: sd-bus stores a "b" value as an int.
  int starting = 0;
  if (sd_bus_message_read(message, "b", &starting) > 0) (*static_cast<EventWord*>(on_event))(starting ? "sleep" : "wake");
  return 0;
}

int on_lock(sd_bus_message*, void* on_event, sd_bus_error*) {
  (*static_cast<EventWord*>(on_event))("locked");
  return 0;
}

int on_unlock(sd_bus_message*, void* on_event, sd_bus_error*) {
  (*static_cast<EventWord*>(on_event))("unlocked");
  return 0;
}

}  // namespace

SessionEvents::~SessionEvents() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

bool SessionEvents::subscribe(EventWord on_event) {
  on_event_ = std::move(on_event);
  if (sd_bus_open_system(&bus_) < 0) {
    bus_ = nullptr;
    return false;
  }
  // Points at the member, not the parameter, because the handlers use it during run, after
  // subscribe has returned. The object must therefore stay where it is.
  void* target = &on_event_;
  // With no slot asked for, each match belongs to the bus and goes with it.
  bool subscribed =
      sd_bus_match_signal(bus_, nullptr, nullptr, login_path, manager_interface, "PrepareForSleep",
                          on_prepare_for_sleep, target) >= 0 &&
      sd_bus_match_signal(bus_, nullptr, nullptr, nullptr, session_interface, "Lock", on_lock, target) >= 0 &&
      sd_bus_match_signal(bus_, nullptr, nullptr, nullptr, session_interface, "Unlock", on_unlock, target) >= 0;
  if (!subscribed) {
    // The call returns null, so neither run nor the destructor touches the closed bus.
    bus_ = sd_bus_flush_close_unref(bus_);
    return false;
  }
  return true;
}

void SessionEvents::run() {
  while (bus_ != nullptr) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    // Something was handled and more may be queued, so waiting starts only once process returns 0.
    if (r > 0) continue;
    if (sd_bus_wait(bus_, UINT64_MAX) < 0) return;
  }
}

}  // namespace vesk::mac_helper::platform
