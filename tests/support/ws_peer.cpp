/*
 * Starts a Node script as a child process and turns each line it prints into a timestamped event
 * that a test can wait for. The constructor wires up the pipes, starts a reader thread and returns
 * once the "listening" event has given the port. From then on the reader appends to the event list
 * under the mutex and wakes waiters, while the test's thread reads copies or blocks on a match.
 */
#include "tests/support/ws_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/child_process.h"

extern char** environ;

namespace kestrin_test {
WsPeer::WsPeer(std::optional<std::pair<std::string, std::string>> tls_cert_key, const std::string& script)
    : tls_(tls_cert_key.has_value()) {
  int out[2];
  int in[2];
  if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args{"node", peer_path(script)};
  if (tls_cert_key) args.insert(args.end(), {"--tls", tls_cert_key->first, tls_cert_key->second});
  // These pointers refer to the strings inside `args`, so `args` must stay unchanged until the
  // spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or the reader would see no end of file after
  // the child exits and the join would hang.
  close(out[1]);
  close(in[0]);
  stdin_fd_ = in[1];
  if (spawned != 0) {
    close(out[0]);
    close(stdin_fd_);
    throw std::runtime_error("cannot start node");
  }
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  if (!wait_for([](const PeerEvent& e) { return e.is("listening"); }, std::chrono::seconds(10))) {
    throw std::runtime_error("ws peer did not start");
  }
  const std::string line = events().front().line;
  // Skips the 7 characters of `"port":`; `stoi` stops at the first non-digit, so `"port":4100}`
  // gives 4100.
  port_ = std::stoi(line.substr(line.find("\"port\":") + 7));
}

WsPeer::~WsPeer() {
  // The child's exit closes its end of the pipe, which ends the reader's loop, so this comes
  // before the join.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
}

std::string WsPeer::url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void WsPeer::read_lines(int fd) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    // A read may end mid-line; the unfinished tail stays in `pending` for the next chunk.
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::lock_guard lock{mutex_};
      events_.push_back({pending.substr(0, nl), std::chrono::steady_clock::now()});
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  close(fd);
}

std::vector<PeerEvent> WsPeer::events() {
  std::lock_guard lock{mutex_};
  return events_;
}

bool WsPeer::wait_for(const std::function<bool(const PeerEvent&)>& match, std::chrono::milliseconds limit,
                      std::size_t count) {
  std::unique_lock lock{mutex_};
  // Counts from the first event, so earlier matches count too. `match` runs with the mutex held
  // and must not call back into `events` or `wait_for`.
  return changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) seen += match(e) ? 1 : 0;
    return seen >= count;
  });
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port, which `getsockname` then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kestrin_test
