#pragma once
// The library's one road from a host name to addresses, shared by the web sockets, the HTTP clients and the
// developer terminal. The system resolver has no time limit of its own and cannot be cancelled, so a name is asked
// on a short-lived thread of its own and the asker waits at most its limit. At most one lookup of a host and port is
// in flight at a time: every attempt that wants it while it runs waits on that same lookup, so a resolver that never
// answers keeps one thread per host and port, however often it is asked. A stop wakes a waiting attempt at once.
// Answers are kept for a minute, as libcurl's own cache kept them.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::kit::name_lookup {

// One address, as the system's socket calls take it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Why no addresses came: the resolver's reason, "no address", no answer within the limit, or a stop.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A stop for the waits of one connection attempt, fired from any thread; every wait that watches it ends at once.
class Interrupt {
 public:
  void fire() noexcept;
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  // While one is set, fire() calls it (after the fired flag is set) to wake the wait it belongs to.
  void set_waker(std::function<void()> waker) const;
  void clear_waker() const noexcept;

 private:
  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  mutable std::function<void()> waker_;
};

// The longest wait for a name, as the connect time-outs that include it.
inline constexpr std::chrono::seconds kLimit{15};

// The addresses of `host` and `port` in the resolver's order (`port` as decimal text). An address literal needs no
// lookup. Throws Failure.
std::vector<Address> addresses(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                               const Interrupt* interrupt = nullptr);

// The address without its port, as text: "192.0.2.1" or "2001:db8::1".
std::string numeric_host(const Address& address);

// True when `host` is an IPv4 or IPv6 address literal (without brackets).
bool is_literal(const std::string& host);

// Test-only: what the lookup threads ask instead of the system resolver (the resolver's code, 0 for success, and
// the addresses); none restores the system resolver. Forgets every kept answer. Nothing in the library or its
// exported interface calls these.
struct Answer {
  int code = 0;
  std::vector<Address> addresses;
};
using Resolver = std::function<Answer(const std::string& host, const std::string& port)>;
void set_resolver_for_tests(Resolver resolver);
// How many lookup threads are still asking, and how many were started since the process began.
std::size_t threads_running_for_tests();
std::size_t threads_started_for_tests();

}  // namespace vesk::kit::name_lookup
