#pragma once
// Power and session events of this system: logind (org.freedesktop.login1) on the system D-Bus.
// Manager.PrepareForSleep true is "sleep" and false "wake"; Session.Lock and Session.Unlock, from any
// sender and session path, are "locked" and "unlocked". This system reports no screen sleep or wake.

#include <functional>
#include <string_view>

struct sd_bus;

namespace vesk::mac_helper::platform {

using EventWord = std::function<void(std::string_view word)>;

class SessionEvents {
 public:
  SessionEvents() = default;
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;
  ~SessionEvents();

  // Connects to the system bus and subscribes; false, with no events to come, when there is no bus.
  bool subscribe(EventWord on_event);

  // Delivers events on the calling thread until the bus goes away.
  void run();

 private:
  ::sd_bus* bus_ = nullptr;
  EventWord on_event_;
};

}  // namespace vesk::mac_helper::platform
