#pragma once
// The macOS administrator prompt: "/usr/bin/osascript -e SCRIPT", its standard output to the null device
// and its standard error collected.

#include <sys/types.h>

#include <optional>
#include <string>

namespace vesk::rozidar_vm::platform {

class AdminPrompt {
 public:
  // Starts the prompt program with the script; none when it cannot be started.
  static std::optional<AdminPrompt> start(const std::string& script);

  AdminPrompt(AdminPrompt&& other) noexcept;
  AdminPrompt& operator=(AdminPrompt&&) = delete;
  ~AdminPrompt();

  // Its error output, readable while it runs; the prompt may write to it at any time.
  int error_pipe() const { return errors_fd_; }
  // Takes what the error output holds now, so that the prompt never blocks on a full pipe.
  void collect_errors();

  bool running();
  void wait();
  // Ends the prompt program: the termination signal, then the kill signal if it still runs after 2 s.
  void terminate();
  // The whole error output, read to its end once the program has ended.
  std::string errors();

 private:
  AdminPrompt(pid_t pid, int errors_fd) : pid_(pid), errors_fd_(errors_fd) {}

  pid_t pid_;
  int errors_fd_;
  bool ended_ = false;
  std::string errors_;
};

}  // namespace vesk::rozidar_vm::platform
