// The loopback HTTP(S) peer of tests/peers/http_peer.py.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace kestrin_test {

class HttpPeer {
 public:
  // A route script file (see the peer's usage text) served over plain HTTP.
  struct Routes {
    std::string file;
  };

  // Plain HTTP, or HTTPS with the given certificate and key files.
  explicit HttpPeer(const std::string& cert = {}, const std::string& key = {}) {
    std::vector<std::string> argv = {"python3", peer_path("http_peer.py")};
    if (!cert.empty()) argv.insert(argv.end(), {"--tls", cert, key});
    start(argv);
  }
  explicit HttpPeer(const Routes& routes) { start({"python3", peer_path("http_peer.py"), "--routes", routes.file}); }

  int port() const { return port_; }
  std::string base(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_);
  }

 private:
  void start(const std::vector<std::string>& argv) {
    child_ = std::make_unique<ChildProcess>(argv);
    auto line = child_->read_line(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("http peer did not start");
    port_ = std::stoi(*line);
  }

  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace kestrin_test
