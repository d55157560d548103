#pragma once
// The guest socket forwarder: every guest connection to port 2222 is bridged to a fresh TCP connection to
// HOST:PORT, bytes unchanged both ways, each direction half-closed when it ends.

#include <netdb.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vesk::rozidar_vm {

class Forwarder {
 public:
  Forwarder(std::string host, std::string port)
      : state_(std::make_shared<State>(std::move(host), std::move(port))) {}

  // Takes a connected guest descriptor and bridges it on threads of its own; the descriptor is closed when
  // both directions have ended. The bridges share the forwarder's state, so they may outlive it.
  void accept(int guest);

  std::size_t live_count();

 private:
  struct State {
    State(std::string to_host, std::string to_port) : host(std::move(to_host)), port(std::move(to_port)) {}
    std::string host;
    std::string port;
    std::mutex lock;
    std::map<int, int> live;  // guest descriptor to itself, while it is bridged
  };
  static void bridge(const std::shared_ptr<State>& state, int guest);

  std::shared_ptr<State> state_;
};

// A connected socket to the first of the addresses, in their order, that accepts a connection; -1 when none does.
int connect_first(const addrinfo* addresses);

// A TCP connection to the first address of host and port (a number or a service name) that accepts one; -1
// when none does.
int tcp_connect(const std::string& host, const std::string& port);

// Copies `from` into `to` until `from` ends or a write fails, then shuts down the sending side of `to`.
void pump(int from, int to);

}  // namespace vesk::rozidar_vm
