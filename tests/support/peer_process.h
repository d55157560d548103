// Test peers run as child processes (node scripts under tests/peers/, and the like).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin_test {

// The folder of the test peers' scripts and their node_modules.
std::string peers_dir();

// A child process with piped stdin and stdout; stderr is the test's. Ended (SIGTERM, then waited for) when destroyed.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void write(std::string_view text);
  void close_stdin();
  // One line of stdout without its line feed; nothing at end of file or when the time-out passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything up to end of file, or what came before the time-out.
  std::string read_all(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Runs `node tests/peers/<script> args...` with `input` on stdin and gives its whole stdout (bounded by 60 s).
std::string run_node_peer(const std::string& script, const std::vector<std::string>& args, std::string_view input);

}  // namespace kestrin_test
