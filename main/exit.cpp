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
  line.reserve(own_prefix.size() + message.size() + 1);
  line.append(own_prefix).append(message).push_back('\n');
  write_fully(STDERR_FILENO, line);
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
