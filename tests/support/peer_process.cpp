/*
 * Starts a child program with pipes on its stdin and stdout and talks to it in text. Writes go
 * straight to the pipe, while reads pass through fill(), which appends what arrives to one buffer
 * that read_line() and read_all() both consume. A peer that reads to end of file needs
 * close_stdin() before it can finish, so run_node_peer() writes, closes, then reads.
 */
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <stdexcept>

extern char** environ;

namespace kestrin_test {

std::string peers_dir() { return std::string(KESTRIN_SOURCE_DIR) + "/tests/peers"; }

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these descriptors out of the child, except for the copies adddup2 makes on
  // 0 and 1. A child that inherited the write end of its own stdin would never see end of file
  // there.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // A relative script name in argv resolves against the peers folder.
  posix_spawn_file_actions_addchdir_np(&actions, peers_dir().c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held the write end of the stdout pipe, read() could not report end of file
  // after the child exits.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Holds for the whole process: writing to a child that has gone then fails with EPIPE, which
  // write() turns into an exception, instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess() {
  close_stdin();
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void PeerProcess::write(std::string_view text) {
  while (!text.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("peer closed its input");
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void PeerProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  // The -1 makes a second call do nothing, as when the destructor follows run_node_peer(), and
  // stops write() from using a closed descriptor.
  in_ = -1;
}

// False covers time-out, end of file and error alike; callers cannot tell them apart.
bool PeerProcess::fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer is searched before any wait, so a line already received is returned even with no
    // time left. From "ab\ncd" this gives "ab" and keeps "cd" for the next read.
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string PeerProcess::read_all(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(buffered_, {});
}

std::string run_node_peer(const std::string& script, const std::vector<std::string>& args, std::string_view input) {
  std::vector<std::string> argv = {"node", script};
  argv.insert(argv.end(), args.begin(), args.end());
  PeerProcess peer(argv);
  peer.write(input);
  peer.close_stdin();
  return peer.read_all(std::chrono::seconds(60));
}

}  // namespace kestrin_test
