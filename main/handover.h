#pragma once
// The drive hand-over: the user's copy checks and unmounts the drive and starts a root copy of itself
// through the administrator prompt; the root copy opens the raw device and passes the descriptor back
// over a private unix socket.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::rozidar_vm {

// The reason the disk may not be used, or none; asks the disk tool only about disk names.
std::optional<std::string> disk_refusal(std::string_view name);

// What may break off the wait for the prompt: a descriptor readable when a signal came, and what delivers it.
struct Interruption {
  int fd = -1;
  std::function<void()> deliver;
};

// The user's copy: returns an open read-write descriptor of the drive, or ends the program. An interruption
// ends a running prompt as the time-out does, then is delivered.
int acquire_disk(const std::string& name, const Interruption& interruption = {});

// The root copy (verb `open-disk`): passes the drive's descriptor over the socket and exits 0, or fails.
[[noreturn]] void open_disk_as_root(const std::string& name, const std::string& socket_path);

}  // namespace vesk::rozidar_vm
