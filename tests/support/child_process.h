// A peer program run by a test: stdin and stdout are pipes (stderr too when asked), every wait is
// bounded, and the child is killed when the test is done with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrin_test {

struct ChildOptions {
  // Changes to the test's environment: "NAME=value" sets NAME, a bare "NAME" removes it.
  std::vector<std::string> env;
  bool capture_stderr = false;  // otherwise the child shares the test's stderr
  std::string cwd;              // empty: the test's current folder
};

// What a finished child wrote and how it ended.
struct ChildResult {
  std::string out;
  std::string err;
  std::optional<int> status;  // the raw wait status; none when the child did not end in time

  bool exited_with(int code) const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code; }
  int exit_code() const { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    signal(SIGPIPE, SIG_IGN);  // a peer that exits early must not end the test run
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.capture_stderr && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = environment(options.env);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    close_stdin();
    if (!wait_exit(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
  }

  pid_t pid() const { return pid_; }

  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(stdin_, data.data(), data.size());
      if (n <= 0) throw std::runtime_error("write to peer failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  void send_signal(int signal_number) {
    if (pid_ > 0 && !status_) kill(pid_, signal_number);
  }

  // One line of output without its newline, or none at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The first line that begins with `prefix` (a test runner writes its own lines first), or empty; each line
  // waited for at most 30 s, at most 1000 lines read.
  std::string line_starting(const std::string& prefix) {
    for (int lines = 0; lines < 1000; ++lines) {
      const auto line = read_line(std::chrono::seconds(30));
      if (!line) break;
      if (line->starts_with(prefix)) return *line;
    }
    return {};
  }

  // Everything until the peer closes its output (or the time-out).
  std::string read_all(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return std::exchange(buffered_, {});
  }

  // Closes stdin, reads stdout (and stderr when captured) to their ends and waits for the exit, all
  // within `timeout`.
  ChildResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    close_stdin();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline) || (stderr_ >= 0 && fill(deadline))) {
    }
    ChildResult result;
    result.out = std::exchange(buffered_, {});
    result.err = std::exchange(errors_, {});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    wait_exit(std::max(left, std::chrono::milliseconds(100)));
    result.status = status_;
    return result;
  }

  // The raw wait status once the child has ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    wait_exit(timeout);
    return status_;
  }

 private:
  static std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& change : changes) {
      std::string name = change.substr(0, change.find('='));
      std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
      if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
  }

  // Reads what is ready on stdout (and stderr); false once stdout has ended or the deadline passed.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (stdout_ < 0 && stderr_ < 0)) return false;
      pollfd p[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(left.count())) <= 0) return false;
      bool got_output = false;
      if (p[1].revents != 0 && !drain(stderr_, errors_)) stderr_ = -1;
      if (p[0].revents != 0) {
        if (!drain(stdout_, buffered_)) {
          stdout_ = -1;
          return false;
        }
        got_output = true;
      }
      if (got_output) return true;
      if (stdout_ < 0 && stderr_ < 0) return false;
    }
  }

  // Appends one read from `fd`; false (and `fd` closed) at its end.
  static bool drain(int fd, std::string& into) {
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    close(fd);
    return false;
  }

  bool wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || status_) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      usleep(5'000);
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string buffered_;
  std::string errors_;
  std::optional<int> status_;
};

inline std::string peer_path(std::string_view name) {
  return std::string(KESTRIN_SOURCE_DIR) + "/tests/peers/" + std::string(name);
}

// Runs a peer with `input` on its stdin and returns all it writes.
inline std::string run_peer(const std::vector<std::string>& argv, std::string_view input,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ChildProcess child(argv);
  child.write(input);
  child.close_stdin();
  return child.read_all(timeout);
}

}  // namespace kestrin_test
