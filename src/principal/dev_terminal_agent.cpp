// The device key's own SSH agent: each hop's sign-in is signed here, so that the key's seed never enters libssh,
// which leaves the blocks it decodes an imported private key into, and the key's base64, unzeroed when it frees
// them.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <system_error>

#include "kit/age/ed25519.h"
#include "kit/process/threads.h"
#include "src/principal/dev_terminal.h"

namespace kestrin::dev_terminal {

namespace {

using principal_ssh::put_string;
using principal_ssh::put_u32;
using principal_ssh::WireReader;

// The SSH agent protocol's messages the agent reads and writes.
constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;

constexpr std::string_view kEd25519 = "ssh-ed25519";

std::string_view chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string signed_by(const principal_ssh::Seed& seed, std::string_view data) {
  const auto signature = vesk::kit::age::ed25519_sign(seed, bytes_of(data));
  std::string blob;
  put_string(blob, kEd25519);
  put_string(blob, chars(signature));
  std::string answer(1, static_cast<char>(kSignResponse));
  put_string(answer, blob);
  return answer;
}

// Reads exactly `out.size()` bytes; false at the end of input or on a failed read.
bool read_exactly(int fd, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string agent_answer(std::string_view request, const principal_ssh::Seed& seed, std::string_view certificate) {
  WireReader wire(request);
  const auto type = wire.byte();
  if (type == kRequestIdentities && wire.done()) {
    std::string answer(1, static_cast<char>(kIdentitiesAnswer));
    put_u32(answer, 1);
    put_string(answer, certificate);
    put_string(answer, "");
    return answer;
  }
  if (type == kSignRequest) {
    const auto key = wire.string();
    const auto data = wire.string();
    const auto flags = wire.u32();
    if (key == certificate && data && flags && wire.done()) return signed_by(seed, *data);
  }
  return std::string(1, static_cast<char>(kFailure));
}

// ---- the agent's socket and thread

KeyAgent::KeyAgent(const principal_ssh::Seed& seed, std::string certificate)
    : seed_(seed), certificate_(std::move(certificate)) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::system_error(errno, std::generic_category(), "agent socket");
  }
  sessions_side_ = pair[0];
  agent_side_ = pair[1];
  try {
    thread_ = vesk::kit::start_thread([this] {
      pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
      serve();
    });
  } catch (...) {
    ::close(sessions_side_);
    ::close(agent_side_);
    throw;
  }
}

KeyAgent::~KeyAgent() {
  // Ends the thread's wait for a request, then the sessions' waits for an answer.
  ::shutdown(agent_side_, SHUT_RDWR);
  thread_.join();
  ::close(sessions_side_);
  ::close(agent_side_);
}

int KeyAgent::session_socket() const { return ::fcntl(sessions_side_, F_DUPFD_CLOEXEC, 0); }

void KeyAgent::serve() {
  try {
    for (;;) {
      std::array<char, 4> head{};
      if (!read_exactly(agent_side_, head)) break;
      WireReader length_of(std::string_view(head.data(), head.size()));
      const std::uint32_t length = *length_of.u32();
      if (length == 0 || length > kMaxAgentMessage) break;
      std::string request(length, '\0');
      if (!read_exactly(agent_side_, request)) break;
      std::string framed;
      put_string(framed, agent_answer(request, seed_, certificate_));
      if (!send_all(agent_side_, framed)) break;
    }
  } catch (const std::bad_alloc&) {
    // no room for a request or its answer: the agent ends as below
  }
  // A request left unread is never answered: the session that asked reads the end instead of waiting.
  ::shutdown(agent_side_, SHUT_RDWR);
}

}  // namespace kestrin::dev_terminal
