#include "kit/age/plugin_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "kit/wiped.h"

extern char** environ;

namespace vesk::kit::age {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits at most `limit` for the descriptor to be ready for `events` (or to have failed, which the read or write that
// follows then reports); false when the time passed or the wait failed.
bool ready_within(int fd, short events, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The plugin's output may carry a file key or a PIN: what the buffer held is zeroed before it is read into again,
// and when the reader closes or goes; the line it is handed to grows without leaving a copy behind.
class FdOutput final : public PluginOutput {
 public:
  FdOutput(int fd, std::chrono::milliseconds silence) : fd_(fd), silence_(silence) {}
  ~FdOutput() override { close(); }

  bool read_line(std::string& line, std::size_t most) override {
    for (std::size_t taken = 0;;) {
      if (start_ < end_ && taken < most) {
        const std::size_t available = std::min(end_ - start_, most - taken);
        const auto* from = reinterpret_cast<const char*>(buffer_ + start_);
        const auto* newline = static_cast<const char*>(std::memchr(from, '\n', available));
        const std::size_t n = newline != nullptr ? static_cast<std::size_t>(newline - from) + 1 : available;
        wiped::append(line, std::string_view(from, n));
        start_ += n;
        taken += n;
        if (newline != nullptr) return true;
      }
      if (taken == most) return true;
      if (fd_ < 0 || !ready_within(fd_, POLLIN, silence_)) return false;
      forget_held();
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;  // end of input: whatever was read so far is the line
      end_ = static_cast<std::size_t>(got);
    }
  }
  void close() override {
    close_fd(fd_);
    forget_held();
  }

 private:
  void forget_held() noexcept {
    wiped::zero(buffer_, end_);
    start_ = 0;
    end_ = 0;
  }

  int fd_;
  std::chrono::milliseconds silence_;
  std::uint8_t buffer_[16 * 1024];
  std::size_t start_ = 0;
  std::size_t end_ = 0;  // the bytes read in so far; none past it were ever written
};

// Writes with SIGPIPE held back on this thread, so a plugin that went away fails the write
// instead of ending the host process. The descriptor does not block: a plugin that takes nothing for the silence
// limit fails the write too.
class FdInput final : public PluginInput {
 public:
  FdInput(int fd, std::chrono::milliseconds silence) : fd_(fd), silence_(silence) {}
  ~FdInput() override { close(); }

  bool write(std::string_view bytes) override {
    if (fd_ < 0) return false;
    sigset_t pipe_only;
    sigset_t previous;
    sigset_t pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool ok = true;
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ready_within(fd_, POLLOUT, silence_)) continue;
      if (put <= 0) {
        if (errno == EPIPE && !was_pending) {
          const timespec none{};
          sigtimedwait(&pipe_only, nullptr, &none);
        }
        ok = false;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
  }
  void close() override { close_fd(fd_); }

 private:
  int fd_;
  std::chrono::milliseconds silence_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

PluginChild spawn_plugin(const std::string& path, std::chrono::milliseconds silence) {
  Pipe to_child;
  Pipe from_child;
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), to_child.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), from_child.write, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = path;
  std::string flag = "--age-plugin=identity-v1";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv, environ);
  if (failed != 0) throw std::system_error(failed, std::generic_category());
  PluginChild child;
  child.pid = pid;
  ::fcntl(to_child.write, F_SETFL, ::fcntl(to_child.write, F_GETFL) | O_NONBLOCK);
  child.input = std::make_unique<FdInput>(to_child.write, silence);
  to_child.write = -1;
  child.output = std::make_unique<FdOutput>(from_child.read, silence);
  from_child.read = -1;
  return child;
}

void end_plugin(pid_t pid, std::chrono::milliseconds grace) {
  constexpr auto kAskEvery = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return;
    if (got == 0 && std::chrono::steady_clock::now() >= deadline) break;
    if (got == 0) std::this_thread::sleep_for(kAskEvery);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vesk::kit::age
