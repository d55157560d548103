#pragma once
// Runs the scripted npm `ws` server (tests/peers/ws_server.js), or another web-socket peer of tests/peers that
// prints the same events, on 127.0.0.1 for one test, and collects the events it prints.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrin_test {

struct PeerEvent {
  std::string line;  // the JSON line as printed
  std::chrono::steady_clock::time_point at;
  bool is(const std::string& event) const { return line.find("\"event\":\"" + event + "\"") != std::string::npos; }
  bool has(const std::string& text) const { return line.find(text) != std::string::npos; }
};

class WsPeer {
 public:
  // With a certificate and key, the server speaks TLS (wss://).
  explicit WsPeer(std::optional<std::pair<std::string, std::string>> tls_cert_key = std::nullopt,
                  const std::string& script = "ws_server.js");
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  // Every event seen so far.
  std::vector<PeerEvent> events();
  // Waits until `count` events satisfy `match`; false after `limit`.
  bool wait_for(const std::function<bool(const PeerEvent&)>& match, std::chrono::milliseconds limit,
                std::size_t count = 1);

 private:
  void read_lines(int fd);

  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PeerEvent> events_;
};

// An ephemeral port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace kestrin_test
