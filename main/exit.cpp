#include "main/exit.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::rozidar_vm {
namespace {

std::atomic<bool> exit_line{false};
std::mutex leftovers_lock;
std::vector<std::string> leftovers;  // removed last first

// Standard error carries the guest's console and the program's own lines.
std::mutex standard_error_lock;
bool at_line_start = true;  // the last byte written to standard error was a line feed, or none was written

void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone; nothing else can report it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void own_line(std::string_view message) {
  std::string line;
  line.reserve(1 + own_prefix.size() + message.size() + 1);
  const std::lock_guard hold(standard_error_lock);
  if (!at_line_start) line.push_back('\n');
  line.append(own_prefix).append(message).push_back('\n');
  write_fully(STDERR_FILENO, line);
  at_line_start = true;
}

void console_to_standard_error(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::lock_guard hold(standard_error_lock);
  write_fully(STDERR_FILENO, bytes);
  at_line_start = bytes.back() == '\n';
}

void set_exit_line() { exit_line = true; }

void remove_at_quit(std::string path) {
  std::lock_guard hold(leftovers_lock);
  leftovers.push_back(std::move(path));
}

void fail(int code, std::string_view message) {
  own_line(message);
  quit(code);
}

void quit(int code) {
  if (leftovers_lock.try_lock()) {
    for (auto it = leftovers.rbegin(); it != leftovers.rend(); ++it) ::remove(it->c_str());
    leftovers_lock.unlock();
  }
  if (exit_line) own_line("exit " + std::to_string(code));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace vesk::rozidar_vm
