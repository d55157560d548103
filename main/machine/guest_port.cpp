/*
 * Opens a listening unix socket in a fresh private folder and hands its connections to a callback
 * through the main loop. `open` undoes its own steps when the socket cannot be set up; the
 * destructor stops the watch before it closes the listener and removes both paths.
 */
#include "main/machine/guest_port.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "main/exit.h"
#include "main/fd_passing.h"
#include "main/loop.h"
#include "main/platform/system.h"

namespace vesk::rozidar_vm::machine {

std::unique_ptr<GuestPort> GuestPort::open() {
  std::string folder = platform::temporary_folder() + "/vesk-rozidar-run-" + std::to_string(getpid()) + "-" +
                       std::to_string(platform::random_u32());
  // mkdir fails on an existing folder, so a name already taken is refused rather than shared.
  if (mkdir(folder.c_str(), 0700) != 0) return nullptr;
  remove_at_quit(folder);
  remove_at_quit(folder + "/g");
  auto address = unix_address(folder + "/g");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!address || listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || listen(listener, 64) != 0) {
    if (listener >= 0) close(listener);
    unlink((folder + "/g").c_str());
    rmdir(folder.c_str());
    return nullptr;
  }
  return std::unique_ptr<GuestPort>(new GuestPort(std::move(folder), listener));
}

GuestPort::~GuestPort() {
  if (listener_ < 0) return;
  MainLoop::main().unwatch(listener_);
  close(listener_);
  unlink(socket_path().c_str());
  rmdir(folder_.c_str());
}

void GuestPort::accept_into(std::function<void(int)> on_connection) {
  const int listener = listener_;
  MainLoop::main().watch(listener, [listener, on_connection = std::move(on_connection)] {
    while (true) {
      // The listener does not block, so the loop ends with EAGAIN once the queue is empty. The
      // accepted descriptor itself blocks, and closing it is left to the callback.
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0 && errno == EINTR) continue;
      if (connection < 0) return;
      on_connection(connection);
    }
  });
}

}  // namespace vesk::rozidar_vm::machine
