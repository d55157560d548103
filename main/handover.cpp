/*
 * Gets an open drive descriptor from a root process into this unprivileged one. acquire_disk
 * checks and unmounts the disk, listens on a socket in a private folder and starts the password
 * prompt with a script built from this executable's path, the disk name and the socket path.
 * open_disk_as_root is the other end: it opens the device, connects to that socket and sends the
 * descriptor. The waiting side polls the socket, the prompt's error output and the signal
 * descriptor together, until the drive arrives or the prompt ends or times out.
 */
#include "main/handover.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "main/disk_rule.h"
#include "main/exit.h"
#include "main/fd_passing.h"
#include "main/platform/admin_prompt.h"
#include "main/platform/clock.h"
#include "main/platform/diskutil.h"
#include "main/platform/system.h"
#include "main/prompt_script.h"

namespace vesk::rozidar_vm {
namespace {

constexpr std::int64_t prompt_limit_ms = 300'000;
// The longest single wait before the loop looks again at whether the prompt still runs and whether
// its deadline has passed.
constexpr std::int64_t listen_slice_ms = 500;

constexpr std::string_view drive_not_arrived = "the drive did not arrive from the password prompt";

// A listening unix stream socket at `path` with a backlog of 1, or -1.
int listen_at(const std::string& path) {
  auto address = unix_address(path);
  if (!address) return -1;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || listen(listener, 1) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

enum class Waited { connection, nothing, interrupted };

// Waits up to `program_ms` for a connection, collecting the prompt's error output meanwhile.
Waited wait_for_connection(int listener, platform::AdminPrompt& prompt, std::int64_t program_ms, int interruption) {
  const std::int64_t until = platform::now_ms() + program_ms;
  while (true) {
    pollfd ready[3] = {{listener, POLLIN, 0}, {prompt.error_pipe(), POLLIN, 0}, {interruption, POLLIN, 0}};
    int n = poll(ready, 3, platform::real_wait_ms(until - platform::now_ms()));
    if (n < 0 && errno != EINTR) return Waited::nothing;
    // An interruption is looked at first, so it wins over a connection that is ready at the same
    // moment. Error output does not end the wait; it is collected and the poll goes on until the
    // time is up.
    if (n > 0 && ready[2].revents != 0) return Waited::interrupted;
    if (n > 0 && ready[0].revents != 0) return Waited::connection;
    if (n > 0 && ready[1].revents != 0) prompt.collect_errors();
    if (platform::now_ms() >= until) return Waited::nothing;
  }
}

// Accepts the root copy's connection and takes the descriptor from it, within the prompt's deadline.
std::optional<int> take_descriptor(int listener, std::int64_t deadline) {
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return std::nullopt;
  // A zero SO_RCVTIMEO means no limit at all, so at least 1 ms is set even when the deadline has
  // passed. 2,500 ms become 2 s and 500,000 microseconds.
  const int left_ms = std::max(platform::real_wait_ms(deadline - platform::now_ms()), 1);
  timeval limit{left_ms / 1000, (left_ms % 1000) * 1000};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto fd = receive_fd(connection);
  close(connection);
  return fd;
}

[[noreturn]] void fail_from_prompt_errors(platform::AdminPrompt& prompt) {
  std::string text = prompt.errors();
  // Text that is not valid UTF-8 is dropped; it then shows no sign of a cancel and ends as a drive
  // failure without a reason.
  if (!vesk::kit::utf8::is_valid(text)) text.clear();
  if (text.find("-128") != std::string::npos || vesk::kit::unicode::to_lower(text).find("cancel") != std::string::npos) {
    fail(exit_code::prompt, "the password prompt was cancelled");
  }
  fail(exit_code::drive, "the drive was not opened: " + std::string(vesk::kit::unicode::trim(text)));
}

}  // namespace

std::optional<std::string> disk_refusal(std::string_view name) {
  // The name goes first, so that only a well-formed disk name becomes an argument of the disk
  // tool.
  if (auto refusal = refusal_for_name(name)) return refusal;
  return refusal_for_answer(name, platform::diskutil({"info", "-plist", device_path(name)}));
}

int acquire_disk(const std::string& name, const Interruption& interruption) {
  if (auto refusal = disk_refusal(name)) fail(exit_code::drive, *refusal);
  if (platform::diskutil({"unmountDisk", device_path(name)}).status != 0) {
    fail(exit_code::drive, "macOS is still using the drive (a Finder window or Spotlight on it?); close it and try again");
  }
  const std::string folder = platform::temporary_folder() + "/vesk-rozidar-" + std::to_string(getpid()) + "-" +
                             std::to_string(platform::random_u32());
  // Mode 0700 keeps other ordinary users from reaching the socket inside. mkdir also fails when
  // the name is taken, so an existing folder is not reused.
  if (mkdir(folder.c_str(), 0700) != 0) fail(exit_code::software, "cannot make a private socket folder");
  const std::string socket_path = folder + "/s";
  const int listener = listen_at(socket_path);
  if (listener < 0) fail(exit_code::software, "cannot listen for the drive");

  auto self = platform::own_executable();
  auto prompt = self ? platform::AdminPrompt::start(prompt_script(*self, name, socket_path)) : std::nullopt;
  if (!prompt) fail(exit_code::software, "cannot show the macOS password prompt");

  const std::int64_t deadline = platform::now_ms() + prompt_limit_ms;
  while (true) {
    // One last look at the socket after the prompt has ended: the root copy may have been quicker.
    const bool running = prompt->running();
    if (running && platform::now_ms() >= deadline) {
      prompt->terminate();
      fail(exit_code::prompt, "the password prompt timed out");
    }
    const Waited waited = wait_for_connection(listener, *prompt, running ? listen_slice_ms : 0, interruption.fd);
    if (waited == Waited::interrupted) {
      // The prompt is ended first because deliver() may end the process; if it returns, the loop
      // goes on and sees whether the prompt still runs.
      prompt->terminate();
      interruption.deliver();
      continue;
    }
    if (waited == Waited::connection) {
      auto fd = take_descriptor(listener, deadline);
      if (!fd) fail(exit_code::software, drive_not_arrived);
      // The drive is already here. What remains is to wait for the prompt to finish and to remove
      // the socket before its folder, as rmdir needs an empty one.
      prompt->wait();
      close(listener);
      unlink(socket_path.c_str());
      rmdir(folder.c_str());
      return *fd;
    }
    if (!running) break;
  }
  fail_from_prompt_errors(*prompt);
}

void open_disk_as_root(const std::string& name, const std::string& socket_path) {
  if (geteuid() != 0) fail(exit_code::usage, "open-disk runs only from the macOS password prompt");
  // The root process checks the disk for itself, since the disk may have changed while the prompt
  // was open.
  if (auto refusal = disk_refusal(name)) fail(exit_code::drive, *refusal);
  const int drive = platform::open_raw_device(name);
  if (drive < 0) fail(exit_code::drive, "cannot open " + device_path(name) + ": " + std::strerror(errno));
  auto address = unix_address(socket_path);
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The order matters: connect dereferences the address only after the tests for a missing address
  // and a failed socket.
  if (!address || connection < 0 ||
      connect(connection, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    fail(exit_code::software, "cannot reach the waiting VM process");
  }
  if (!send_fd(connection, drive)) fail(exit_code::software, "could not pass the drive to the VM process");
  // The receiver's descriptor refers to the same open device in its own right, so the end of this
  // process does not close the drive there.
  quit(exit_code::ok);
}

}  // namespace vesk::rozidar_vm
