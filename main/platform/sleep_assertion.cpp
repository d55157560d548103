#include "main/platform/sleep_assertion.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstdint>

namespace vesk::rozidar_vm::platform {
namespace {

constexpr std::uint64_t answer_limit_us = 2'000'000;

}  // namespace

bool take_sleep_assertion() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_set_method_call_timeout(bus, answer_limit_us);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  int held = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "idle", "vesk-rozidar-vm",
                         "VESK Kestrin: Rozidar backup running", "block") >= 0) {
    int fd = -1;
    // The reply owns its descriptor; ours is a copy that lives as long as the process.
    if (sd_bus_message_read(reply, "h", &fd) > 0) held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return held >= 0;
}

}  // namespace vesk::rozidar_vm::platform
