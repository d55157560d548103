/*
 * Bridges guest connections to a TCP target. Each accepted descriptor gets a detached thread that
 * asks the shared lookup for addresses, connects to the first that answers, and then copies bytes
 * with one pump per direction. Bridges share one state object, whose lock guards the table of live
 * descriptors, while the lookup has a lock of its own, so a slow resolver does not hold up the
 * table.
 */
#include "main/forwarder.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "main/exit.h"

namespace vesk::rozidar_vm {
namespace {

constexpr std::size_t copy_buffer = 65'536;
constexpr std::chrono::seconds kKeepAnswer{60};

}  // namespace

std::optional<Addresses> system_addresses(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  Addresses out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  freeaddrinfo(found);
  return out;
}

TargetLookup::TargetLookup(std::string host, std::string port, Resolver resolver, std::chrono::milliseconds limit)
    : host_(std::move(host)), port_(std::move(port)), resolver_(std::move(resolver)), limit_(limit) {}

std::optional<Addresses> TargetLookup::addresses() {
  std::unique_lock hold(shared_->lock);
  const auto now = std::chrono::steady_clock::now();
  if (shared_->answer && now - shared_->answered_at < kKeepAnswer) return shared_->answer;
  if (!shared_->running) {
    const std::uint64_t round = shared_->started + 1;
    try {
      // The thread is detached and may outlast both the wait and the TargetLookup, so it holds the
      // shared state by shared_ptr and has its own copies of the rest.
      std::thread asking([shared = shared_, resolver = resolver_, host = host_, port = port_, round] {
        std::optional<Addresses> answer = resolver(host, port);
        const std::lock_guard done(shared->lock);
        shared->running = false;
        shared->finished = round;
        shared->answer = std::move(answer);
        shared->answered_at = std::chrono::steady_clock::now();
        shared->answered.notify_all();
      });
      pthread_setname_np(asking.native_handle(), "vesk-lookup");
      asking.detach();
    } catch (...) {
      return std::nullopt;  // no thread to ask on
    }
    // The new thread cannot publish its answer before these are set, because it needs the lock
    // that this call still holds.
    shared_->running = true;
    shared_->started = round;
  }
  // A caller that joins round 3 waits for finished to reach 3, so the answer of round 2 does not
  // satisfy it. After a timeout the lookup goes on, and its late answer can serve later calls.
  const std::uint64_t wanted = shared_->started;
  if (!shared_->answered.wait_for(hold, limit_, [&] { return shared_->finished >= wanted; })) return std::nullopt;
  // A refusal is stored as an empty answer, which the freshness test above passes over, so the
  // next call asks again.
  return shared_->answer;
}

namespace {

// One connect to `address`, given up after `limit`.
int connect_within(const Address& address, std::chrono::milliseconds limit) {
  const int family = address.storage.ss_family;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  // A connect interrupted by a signal goes on in the background, so it is waited for just like
  // EINPROGRESS.
  if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out anew each round so that signals do not stretch the limit; less than a
      // millisecond left rounds to 0 and counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd writable{fd, POLLOUT, 0};
      const int ready = poll(&writable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 1) {
        // poll also wakes for a connect that failed; SO_ERROR tells the two apart.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) result = 0;
      }
      break;
    }
  }
  if (result != 0) {
    close(fd);
    return -1;
  }
  // pump takes EAGAIN for the end of the stream, so the socket has to block again.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int connect_first(const Addresses& addresses, std::chrono::milliseconds limit) {
  for (const Address& address : addresses) {
    const int fd = connect_within(address, limit);
    if (fd >= 0) return fd;
  }
  return -1;
}

int connect_first(const addrinfo* addresses, std::chrono::milliseconds limit) {
  Addresses list;
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    list.push_back(address);
  }
  return connect_first(list, limit);
}

int tcp_connect(const std::string& host, const std::string& port) {
  TargetLookup lookup(host, port);
  const auto found = lookup.addresses();
  return found ? connect_first(*found) : -1;
}

void pump(int from, int to) {
  std::vector<char> buffer(copy_buffer);
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      // A short send is continued: when 40,000 of 65,536 bytes were taken, the next round offers
      // the remaining 25,536.
      ssize_t w = ::send(to, buffer.data() + written, static_cast<std::size_t>(n) - written, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        shutdown(to, SHUT_WR);
        return;
      }
      written += static_cast<std::size_t>(w);
    }
  }
  shutdown(to, SHUT_WR);
}

void Forwarder::accept(int guest) {
  {
    // Entered before the thread starts, so that this bridge's erase cannot come ahead of it.
    std::lock_guard hold(state_->lock);
    state_->live[guest] = guest;
  }
  std::thread bridging([state = state_, guest] { bridge(state, guest); });
  pthread_setname_np(bridging.native_handle(), "vesk-bridge");
  bridging.detach();
}

std::size_t Forwarder::live_count() {
  std::lock_guard hold(state_->lock);
  return state_->live.size();
}

void Forwarder::bridge(const std::shared_ptr<State>& state, int guest) {
  const auto found = state->lookup.addresses();
  const int tcp = found ? connect_first(*found, state->limit) : -1;
  if (tcp < 0) {
    own_line("cannot reach " + state->host + ":" + state->port + " from this Mac");
  } else {
    std::thread to_tcp([guest, tcp] { pump(guest, tcp); });
    pthread_setname_np(to_tcp.native_handle(), "vesk-pump");
    pump(tcp, guest);
    // The other pump still uses both descriptors, so neither is closed before it has ended.
    to_tcp.join();
    close(tcp);
  }
  close(guest);
  std::lock_guard hold(state->lock);
  state->live.erase(guest);
}

}  // namespace vesk::rozidar_vm
