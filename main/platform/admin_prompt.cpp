/*
 * Runs the prompt as a child process and gathers its standard error through a pipe. While it runs,
 * the caller drains the pipe with collect_errors; after wait or terminate, errors reads what is
 * left. The destructor closes the pipe but neither ends nor waits for the process.
 */
#include "main/platform/admin_prompt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "main/platform/settings.h"
#include "main/platform/spawn.h"

namespace vesk::rozidar_vm::platform {
namespace {

// The prompt's error text is a line or two; more is kept no further.
constexpr std::size_t errors_limit = 1u << 20;

}  // namespace

std::optional<AdminPrompt> AdminPrompt::start(const std::string& script) {
  auto child = spawn(settings::prompt_path(), {"-e", script}, Capture::standard_error);
  if (!child) return std::nullopt;
  return AdminPrompt(child->pid, child->pipe);
}

// The source is left marked as ended and without a pipe, so it can neither signal the process nor
// close the descriptor its successor holds.
AdminPrompt::AdminPrompt(AdminPrompt&& other) noexcept
    : pid_(other.pid_), errors_fd_(std::exchange(other.errors_fd_, -1)), ended_(std::exchange(other.ended_, true)),
      errors_(std::move(other.errors_)) {}

AdminPrompt::~AdminPrompt() {
  if (errors_fd_ >= 0) close(errors_fd_);
}

void AdminPrompt::collect_errors() {
  char chunk[4096];
  while (errors_fd_ >= 0) {
    pollfd ready{errors_fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return;
    ssize_t n = read(errors_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(std::exchange(errors_fd_, -1));
      return;
    }
    // Text past the limit is dropped but still read, so the pipe keeps draining: with 1048000
    // bytes held, a 4096-byte chunk adds 576.
    errors_.append(chunk, std::min(static_cast<std::size_t>(n), errors_limit - std::min(errors_limit, errors_.size())));
  }
}

bool AdminPrompt::running() {
  // The end is remembered, so the pid is not queried or signalled after its exit was collected.
  if (!ended_ && exit_status_if_ended(pid_)) ended_ = true;
  return !ended_;
}

void AdminPrompt::wait() {
  if (ended_) return;
  wait_for_exit(pid_);
  ended_ = true;
}

void AdminPrompt::terminate() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  for (int waited_ms = 0; waited_ms < 2000; waited_ms += 10) {
    if (!running()) return;
    usleep(10'000);
  }
  kill(pid_, SIGKILL);
  wait();
}

std::string AdminPrompt::errors() {
  if (errors_fd_ >= 0) {
    read_to_end(errors_fd_, errors_, errors_limit);
    errors_fd_ = -1;
  }
  return errors_;
}

}  // namespace vesk::rozidar_vm::platform
