#pragma once
// The guest socket forwarder: every guest connection to port 2222 is bridged to a fresh TCP connection to
// HOST:PORT, bytes unchanged both ways, each direction half-closed when it ends. Every wait of a connection is
// bounded: the target's name lookup (the system resolver has no limit of its own) and each connect attempt.

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::rozidar_vm {

// The longest wait for the target's addresses, and for each connect attempt.
inline constexpr std::chrono::milliseconds kConnectLimit{15'000};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
using Addresses = std::vector<Address>;
// Asks for host and port's addresses in order (port a number or a service name); none when refused.
using Resolver = std::function<std::optional<Addresses>(const std::string& host, const std::string& port)>;
std::optional<Addresses> system_addresses(const std::string& host, const std::string& port);

// The target's addresses, asked on a short-lived thread of its own: at most one lookup is in flight however many
// connections want it, each waits for it at most its limit, and an answer is kept a minute.
class TargetLookup {
 public:
  TargetLookup(std::string host, std::string port, Resolver resolver = system_addresses,
               std::chrono::milliseconds limit = kConnectLimit);
  // None when the resolver refused the name or did not answer within the limit.
  std::optional<Addresses> addresses();

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable answered;
    bool running = false;
    std::uint64_t started = 0;   // lookups started
    std::uint64_t finished = 0;  // the last lookup that answered
    std::optional<Addresses> answer;  // the last answer
    std::chrono::steady_clock::time_point answered_at;
  };
  const std::string host_;
  const std::string port_;
  const Resolver resolver_;
  const std::chrono::milliseconds limit_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class Forwarder {
 public:
  Forwarder(std::string host, std::string port, Resolver resolver = system_addresses,
            std::chrono::milliseconds limit = kConnectLimit)
      : state_(std::make_shared<State>(std::move(host), std::move(port), std::move(resolver), limit)) {}

  // Takes a connected guest descriptor and bridges it on threads of its own; the descriptor is closed when
  // both directions have ended. The bridges share the forwarder's state, so they may outlive it.
  void accept(int guest);

  std::size_t live_count();

 private:
  struct State {
    State(std::string to_host, std::string to_port, Resolver resolver, std::chrono::milliseconds limit)
        : host(std::move(to_host)), port(std::move(to_port)), lookup(host, port, std::move(resolver), limit),
          limit(limit) {}
    std::string host;
    std::string port;
    TargetLookup lookup;
    std::chrono::milliseconds limit;
    std::mutex lock;
    std::map<int, int> live;  // guest descriptor to itself, while it is bridged
  };
  static void bridge(const std::shared_ptr<State>& state, int guest);

  std::shared_ptr<State> state_;
};

// A connected socket to the first of the addresses, in their order, that accepts a connection within `limit`
// each; -1 when none does.
int connect_first(const addrinfo* addresses, std::chrono::milliseconds limit = kConnectLimit);
int connect_first(const Addresses& addresses, std::chrono::milliseconds limit = kConnectLimit);

// A TCP connection to the first address of host and port (a number or a service name) that accepts one, the
// lookup and each attempt bounded by kConnectLimit; -1 when none does.
int tcp_connect(const std::string& host, const std::string& port);

// Copies `from` into `to` until `from` ends or a write fails, then shuts down the sending side of `to`.
void pump(int from, int to);

}  // namespace vesk::rozidar_vm
