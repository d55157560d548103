#include "main/forwarder.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "main/exit.h"

namespace vesk::rozidar_vm {
namespace {

constexpr std::size_t copy_buffer = 65'536;

}  // namespace

int connect_first(const addrinfo* addresses) {
  int connected = -1;
  for (const addrinfo* address = addresses; address != nullptr && connected < 0; address = address->ai_next) {
    const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) continue;
    int result;
    do {
      result = connect(fd, address->ai_addr, address->ai_addrlen);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      connected = fd;
    } else {
      close(fd);
    }
  }
  return connected;
}

int tcp_connect(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  const int connected = connect_first(found);
  freeaddrinfo(found);
  return connected;
}

void pump(int from, int to) {
  std::vector<char> buffer(copy_buffer);
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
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
  const int tcp = tcp_connect(state->host, state->port);
  if (tcp < 0) {
    own_line("cannot reach " + state->host + ":" + state->port + " from this Mac");
  } else {
    std::thread to_tcp([guest, tcp] { pump(guest, tcp); });
    pthread_setname_np(to_tcp.native_handle(), "vesk-pump");
    pump(tcp, guest);
    to_tcp.join();
    close(tcp);
  }
  close(guest);
  std::lock_guard hold(state->lock);
  state->live.erase(guest);
}

}  // namespace vesk::rozidar_vm
