// The terminal thread's work: both SSH hops over libssh, and the loop between the machine's shell, the pane and
// the command queue.
//
// Both sessions are non-blocking and driven from one poll loop. The gateway session runs over our own TCP socket;
// the machine's session runs over one end of a socket pair whose other end this thread pumps to and from the
// gateway's exec channel. The poll also wakes on the command queue's eventfd.
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kit/crypto/base64.h"
#include "kit/text/unicode.h"
#include "kit/threads.h"
#include "src/principal/dev_terminal.h"

namespace kestrin::dev_terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(40);
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kHighWater = 1024 * 1024;

// Ends the run with a text for on_closed.
struct Failure {
  std::string_view text;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

bool is_certificate(ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

// The device key from its seed, carrying the certificate for the OpenSSH certificate method.
Key device_key(const Endpoint& endpoint) {
  std::string pem = principal_ssh::openssh_private_pem(endpoint.key_seed, "", principal_ssh::CheckNumber{});
  ssh_key raw = nullptr;
  const int imported = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &raw);
  OPENSSL_cleanse(pem.data(), pem.size());
  Key key(raw);
  if (imported != SSH_OK || !key) throw Failure{kNoAccess};

  const auto words = vesk::kit::unicode::split_white_space(vesk::kit::unicode::trim(endpoint.certificate));
  if (words.size() < 2) throw Failure{kNoAccess};
  const auto type = ssh_key_type_from_name(std::string(words[0]).c_str());
  if (!is_certificate(type)) throw Failure{kNoAccess};
  ssh_key raw_cert = nullptr;
  const int read = ssh_pki_import_cert_base64(std::string(words[1]).c_str(), type, &raw_cert);
  const Key cert(raw_cert);
  if (read != SSH_OK || !cert || ssh_pki_copy_cert_to_privkey(cert.get(), key.get()) != SSH_OK) {
    throw Failure{kNoAccess};
  }
  return key;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One non-blocking connection attempt to one address, bounded by the deadline.
Fd connect_one(const addrinfo& address, Clock::time_point deadline) {
  Fd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (fd.get() < 0) return {};
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, remaining_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  }
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The gateway's addresses from the system resolver, which has no time limit of its own: it asks on a
// short-lived thread of its own, and an answer that comes after the deadline is dropped when it comes.
std::shared_ptr<const addrinfo> resolve(const std::string& host, const std::string& port,
                                        Clock::time_point deadline) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable answered;
    bool done = false;
    addrinfo* found = nullptr;
    ~Lookup() {
      if (found) ::freeaddrinfo(found);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    vesk::kit::start_thread([lookup, host, port] {
      pthread_setname_np(pthread_self(), "kestrin-resolve");
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) found = nullptr;
      std::lock_guard lock(lookup->mu);
      lookup->found = found;
      lookup->done = true;
      lookup->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    throw Failure{kNoGateway};
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->answered.wait_until(lock, deadline, [&] { return lookup->done; }) || !lookup->found) {
    throw Failure{kNoGateway};
  }
  return {lookup, lookup->found};  // the list lives as long as its lookup
}

// The gateway's TCP connection: every address the resolver gives, in its order, within 40 seconds in all,
// resolving the name included.
Fd connect_gateway(const Endpoint& endpoint) {
  const auto deadline = Clock::now() + kConnectLimit;
  const auto found = resolve(endpoint.gateway_host, std::to_string(endpoint.gateway_port), deadline);
  for (const addrinfo* a = found.get(); a && Clock::now() < deadline; a = a->ai_next) {
    if (Fd fd = connect_one(*a, deadline); fd.get() >= 0) return fd;
  }
  throw Failure{kNoGateway};
}

Session new_session(int fd, const std::string& host, std::uint16_t port, const std::string& user) {
  Session session(ssh_new());
  if (!session) throw Failure{kCouldNotStart};
  const int transport = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // libssh closes its own copy
  if (transport < 0) throw Failure{kCouldNotStart};
  socket_t sock = transport;
  const int no = 0;
  const unsigned int port_number = port;
  const int quiet = SSH_LOG_NOLOG;
  ssh_options_set(session.get(), SSH_OPTIONS_FD, &sock);
  if (ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port_number) != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh_options_set(session.get(), SSH_OPTIONS_LOG_VERBOSITY, &quiet) != SSH_OK) {
    throw Failure{kCouldNotStart};
  }
  ssh_set_blocking(session.get(), 0);
  return session;
}

// Keep-alive bookkeeping of one hop: a probe after each quiet interval, the hop given up when the interval passes
// again after `keepalive_max` probes went unanswered.
class Liveness {
 public:
  enum class Due { Nothing, Probe, GiveUp };

  explicit Liveness(Clock::time_point now) : quiet_since_(now) {}
  void heard(Clock::time_point now) {
    quiet_since_ = now;
    unanswered_ = 0;
  }
  Clock::time_point next(const Config& cfg) const { return quiet_since_ + std::chrono::seconds(cfg.keepalive_secs); }
  Due due(Clock::time_point now, const Config& cfg) {
    if (now < next(cfg)) return Due::Nothing;
    if (unanswered_ >= cfg.keepalive_max) return Due::GiveUp;
    ++unanswered_;
    quiet_since_ = now;
    return Due::Probe;
  }

 private:
  Clock::time_point quiet_since_;
  int unanswered_ = 0;
};

void send_keepalive(ssh_session session) {
  // libssh keeps one global request in flight: a call while the previous keep-alive's answer is unread only reads
  // that answer. The second call then sends.
  ssh_send_keepalive(session);
  ssh_send_keepalive(session);
}

bool still_connected(ssh_session session) { return ssh_is_connected(session) != 0; }

constexpr int kQuiet = -1000;  // drive's result when the hop's keep-alive bound ran out

class Link {
 public:
  Link(const Endpoint& endpoint, VtPane& pane, DevTerminalListener& listener, Commands& commands)
      : endpoint_(endpoint), pane_(pane), listener_(listener), commands_(commands) {}

  std::optional<std::string> run() {
    const Key key = device_key(endpoint_);
    tcp_ = connect_gateway(endpoint_);
    gateway_alive_ = Liveness(Clock::now());
    open_gateway(key.get());
    open_machine(key.get());
    tell([&] { listener_.on_open(); });
    const std::optional<std::string_view> outcome = loop();
    disconnect();
    return outcome ? std::optional<std::string>(*outcome) : std::nullopt;
  }

 private:
  enum class Hop { Gateway, Machine };

  template <class Call>
  static void tell(Call&& call) {
    try {
      call();
    } catch (...) {
    }
  }

  // ---- first hop

  void open_gateway(ssh_key key) {
    gateway_ = new_session(tcp_.get(), endpoint_.gateway_host, endpoint_.gateway_port, endpoint_.gateway_user);
    if (drive([&] { return ssh_connect(gateway_.get()); }, Hop::Gateway) != SSH_OK) throw Failure{kGatewayClosed};
    check_gateway_key();
    sign_in(gateway_.get(), key, Hop::Gateway, kGatewayRefused);
    gateway_signed_in_ = true;
    tunnel_.reset(ssh_channel_new(gateway_.get()));
    if (tunnel_) watch_arrivals(tunnel_.get(), tunnel_arrivals_);
    if (!tunnel_ || drive([&] { return ssh_channel_open_session(tunnel_.get()); }, Hop::Gateway) != SSH_OK) {
      throw Failure{kDropped};
    }
    // The reply is not waited for: a non-blocking request only sends.
    if (ssh_channel_request_exec(tunnel_.get(), endpoint_.env_id.c_str()) == SSH_ERROR) throw Failure{kDropped};
    tunnel_open_ = true;
  }

  void check_gateway_key() {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(gateway_.get(), &raw) != SSH_OK) throw Failure{kGatewayClosed};
    const Key presented(raw);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(presented.get(), &b64) != SSH_OK || !b64) throw Failure{kGatewayClosed};
    const auto blob = vesk::kit::base64::decode_to_string(b64);
    ssh_string_free_char(b64);
    const auto type = ssh_key_type(presented.get());
    const char* type_name = ssh_key_type_to_char(type);
    if (!blob || !type_name) throw Failure{kGatewayClosed};
    const Gateway gateway{endpoint_.gateway_host, endpoint_.known_hosts, endpoint_.gateway_host_key,
                          endpoint_.gateway_port};
    if (!gateway.check_server_key(PresentedKey{type_name, *blob}, is_certificate(type))) {
      throw Failure{kGatewayIdentity};
    }
  }

  void sign_in(ssh_session session, ssh_key key, Hop hop, std::string_view refused) {
    const int rc = drive([&] { return ssh_userauth_publickey(session, nullptr, key); }, hop);
    if (rc == SSH_AUTH_SUCCESS) return;
    // An error on a session that still stands is a request that never left; anything else is the other side's no.
    if (rc == SSH_AUTH_ERROR && still_connected(session)) throw Failure{kSignInUnfinished};
    throw Failure{refused};
  }

  // ---- second hop

  void open_machine(ssh_key key) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) throw Failure{kDropped};
    near_ = Fd(pair[0]);
    far_ = Fd(pair[1]);
    machine_alive_ = Liveness(Clock::now());
    machine_ = new_session(far_.get(), endpoint_.gateway_host, endpoint_.gateway_port, endpoint_.user);
    if (drive([&] { return ssh_connect(machine_.get()); }, Hop::Machine) != SSH_OK) throw Failure{kMachineSilent};
    sign_in(machine_.get(), key, Hop::Machine, kMachineRefused);
    machine_signed_in_ = true;
    shell_.reset(ssh_channel_new(machine_.get()));
    if (shell_) watch_arrivals(shell_.get(), shell_arrivals_);
    if (!shell_ || drive([&] { return ssh_channel_open_session(shell_.get()); }, Hop::Machine) != SSH_OK) {
      throw Failure{kDropped};
    }
    request(drive([&] { return ssh_channel_request_pty_size(shell_.get(), "xterm-256color", pane_.cols(),
                                                            pane_.rows()); },
                  Hop::Machine));
    request(drive([&] { return ssh_channel_request_shell(shell_.get()); }, Hop::Machine));
  }

  // libssh hands back the machine's answer to a request; only a request that could not be sent fails.
  void request(int rc) {
    if (rc == SSH_OK) return;
    if (rc == SSH_ERROR && still_connected(machine_.get()) && ssh_channel_is_open(shell_.get())) return;
    throw Failure{kDropped};
  }

  // Calls the step until it stops asking to be called again, moving bytes and keeping time in between.
  int drive(const std::function<int()>& step, Hop hop) {
    while (true) {
      const int rc = step();
      if (rc != SSH_AGAIN && rc != SSH_AUTH_AGAIN) return rc;
      const bool machine = hop == Hop::Machine;
      wait_and_pump(machine ? std::min(gateway_alive_.next(cfg_), machine_alive_.next(cfg_))
                            : gateway_alive_.next(cfg_));
      if (keep_alive(gateway_alive_, gateway_.get(), gateway_signed_in_) == Liveness::Due::GiveUp ||
          (machine && keep_alive(machine_alive_, machine_.get(), machine_signed_in_) == Liveness::Due::GiveUp)) {
        return kQuiet;
      }
    }
  }

  Liveness::Due keep_alive(Liveness& liveness, ssh_session session, bool signed_in) {
    const auto due = liveness.due(Clock::now(), cfg_);
    if (due == Liveness::Due::Probe && signed_in) send_keepalive(session);
    return due;
  }

  // ---- the pump between the gateway's exec channel and the machine's session

  void wait_and_pump(Clock::time_point deadline) {
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    const auto watch = [&](int fd, short events) { fds[count++] = pollfd{fd, events, 0}; };
    const auto pending = [](ssh_session s) { return s && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0; };
    watch(tcp_.get(), static_cast<short>((to_near_.size() < kHighWater ? POLLIN : 0) |
                                         (pending(gateway_.get()) ? POLLOUT : 0)));
    if (near_.get() >= 0) {
      watch(near_.get(), static_cast<short>((to_tunnel_.size() < kHighWater ? POLLIN : 0) |
                                            (to_near_.empty() ? 0 : POLLOUT)));
      watch(far_.get(), static_cast<short>(POLLIN | (pending(machine_.get()) ? POLLOUT : 0)));
    }
    if (in_loop_) watch(commands_.wake_fd(), POLLIN);
    // Bytes libssh took off a socket into a channel's buffer wake no poll: they are read before waiting.
    const int timeout = std::exchange(arrived_, false) ? 0 : remaining_ms(deadline);
    if (::poll(fds.data(), count, timeout) > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      gateway_alive_.heard(Clock::now());
    }
    pump();
  }

  // Any libssh call on a session may process its waiting packets, and a channel's data or end then lands in the
  // channel's state, where no poll sees it (a read of standard error, say, takes the standard output that came
  // with it). Each such packet is noted, so that the next wait does not block while there is something to read.
  static int on_channel_data(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return 0;  // left in the channel's buffer for the reads
  }
  static void on_channel_end(ssh_session, ssh_channel, void* userdata) { *static_cast<bool*>(userdata) = true; }
  void watch_arrivals(ssh_channel channel, ssh_channel_callbacks_struct& callbacks) {
    callbacks = {};
    callbacks.userdata = &arrived_;
    callbacks.channel_data_function = &on_channel_data;
    callbacks.channel_eof_function = &on_channel_end;
    callbacks.channel_close_function = &on_channel_end;
    ssh_callbacks_init(&callbacks);
    if (ssh_set_channel_callbacks(channel, &callbacks) != SSH_OK) throw Failure{kCouldNotStart};
  }

  void pump() {
    if (!tunnel_) return;
    // Room made in the machine's socket lets more of the tunnel in, until the tunnel has no more or the buffer is
    // at its mark again: nothing is left in the tunnel's buffer while poll waits for the socket.
    bool more = true;
    while (true) {
      flush_near();
      if (!more || to_near_.size() >= kHighWater) break;
      more = read_tunnel();
    }
    if (!tunnel_open_ && to_near_.empty() && !near_shut_ && near_.get() >= 0) {
      ::shutdown(near_.get(), SHUT_WR);  // the machine's session hears the end of its stream
      near_shut_ = true;
    }
    std::array<char, kChunk> buffer;
    while (near_.get() >= 0 && to_tunnel_.size() < kHighWater) {
      const ssize_t n = ::recv(near_.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      to_tunnel_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (tunnel_open_ && !to_tunnel_.empty()) {
      const int n = ssh_channel_write(tunnel_.get(), to_tunnel_.data(), static_cast<std::uint32_t>(to_tunnel_.size()));
      if (n > 0) to_tunnel_.erase(0, static_cast<std::size_t>(n));
      if (n < 0) tunnel_open_ = false;
    } else if (!tunnel_open_) {
      to_tunnel_.clear();
    }
  }

  // Reads the tunnel into to_near_; true when it stopped at the mark, with more perhaps waiting.
  bool read_tunnel() {
    std::array<char, kChunk> buffer;
    while (tunnel_open_) {
      if (to_near_.size() >= kHighWater) return true;
      const int n = ssh_channel_read_nonblocking(tunnel_.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        to_near_.append(buffer.data(), static_cast<std::size_t>(n));
        const auto now = Clock::now();
        machine_alive_.heard(now);
        gateway_alive_.heard(now);
        continue;
      }
      // The gateway command's own standard error is read only to keep the channel's window open.
      if (ssh_channel_read_nonblocking(tunnel_.get(), buffer.data(), buffer.size(), 1) > 0) continue;
      if (n < 0 || ssh_channel_is_closed(tunnel_.get())) tunnel_open_ = false;
      return false;
    }
    return false;
  }

  void flush_near() {
    while (!to_near_.empty() && near_.get() >= 0) {
      const ssize_t n = ::send(near_.get(), to_near_.data(), to_near_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_near_.erase(0, static_cast<std::size_t>(n));
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) to_near_.clear();
        return;
      }
    }
  }

  // ---- the open terminal

  // None for a normal end, else the failure text.
  std::optional<std::string_view> loop() {
    in_loop_ = true;
    while (true) {
      if (!read_machine()) return std::nullopt;
      auto taken = commands_.take();
      backlog_.insert(backlog_.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      const auto commands = run_commands();
      if (commands) return *commands;
      if (stopped_) return std::nullopt;
      pump();
      if (keep_alive(gateway_alive_, gateway_.get(), true) == Liveness::Due::GiveUp ||
          keep_alive(machine_alive_, machine_.get(), true) == Liveness::Due::GiveUp) {
        return std::nullopt;
      }
      wait_and_pump(std::min(gateway_alive_.next(cfg_), machine_alive_.next(cfg_)));
    }
  }

  // False once the machine's channel has ended.
  bool read_machine() {
    std::array<std::uint8_t, kChunk> buffer;
    bool ended = false;
    for (int is_stderr = 0; is_stderr <= 1; ++is_stderr) {
      while (true) {
        const int n = ssh_channel_read_nonblocking(shell_.get(), buffer.data(), buffer.size(), is_stderr);
        if (n > 0) {
          pane_.feed_bytes(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), false);
          tell([&] { listener_.on_changed(); });
          continue;
        }
        if (n < 0) ended = true;
        break;
      }
    }
    return !ended && ssh_channel_is_open(shell_.get()) && !ssh_channel_is_eof(shell_.get());
  }

  // Carries out queued commands in order; an input waiting for the channel's window holds back the rest.
  std::optional<std::string_view> run_commands() {
    while (true) {
      if (!input_.empty()) {
        const int n = ssh_channel_write(shell_.get(), input_.data(), static_cast<std::uint32_t>(input_.size()));
        if (n < 0) return kDropped;
        input_.erase(input_.begin(), input_.begin() + n);
        if (!input_.empty()) return std::nullopt;
      }
      if (backlog_.empty()) return std::nullopt;
      const bool stop = std::holds_alternative<Cmd::Stop>(backlog_.front().value);
      if (auto* in = std::get_if<Cmd::Input>(&backlog_.front().value)) {
        input_ = std::move(in->bytes);
      } else if (const auto* size = std::get_if<Cmd::Resize>(&backlog_.front().value)) {
        const auto clamp = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX)); };
        ssh_channel_change_pty_size(shell_.get(), clamp(size->cols), clamp(size->rows));
      }
      backlog_.pop_front();
      if (stop) {
        stopped_ = true;
        return std::nullopt;
      }
    }
  }

  // Reason 11, by application. libssh 0.10 words the description itself ("Bye Bye", an empty text is replaced by
  // it) with no language tag, and frees the session's channels.
  void disconnect() {
    ssh_disconnect(machine_.get());
    [[maybe_unused]] const auto* freed_shell = shell_.release();
    pump();  // the machine's goodbye goes out through the tunnel before the gateway's
    ssh_blocking_flush(gateway_.get(), 1000);
    ssh_disconnect(gateway_.get());
    [[maybe_unused]] const auto* freed_tunnel = tunnel_.release();
  }

  const Endpoint& endpoint_;
  VtPane& pane_;
  DevTerminalListener& listener_;
  Commands& commands_;
  const Config cfg_ = config();

  Fd tcp_;
  Fd near_;
  Fd far_;
  Liveness gateway_alive_{Clock::now()};
  Liveness machine_alive_{Clock::now()};
  // Before the sessions and channels that point to them, so they go last.
  ssh_channel_callbacks_struct tunnel_arrivals_{};
  ssh_channel_callbacks_struct shell_arrivals_{};
  bool arrived_ = false;
  // Channels are declared after their sessions, so they go first.
  Session gateway_;
  Session machine_;
  Channel tunnel_;
  Channel shell_;
  bool gateway_signed_in_ = false;
  bool machine_signed_in_ = false;
  bool tunnel_open_ = false;
  bool near_shut_ = false;
  bool in_loop_ = false;
  bool stopped_ = false;
  std::string to_near_;    // from the tunnel, for the machine's session
  std::string to_tunnel_;  // from the machine's session, for the tunnel
  std::deque<Cmd> backlog_;
  std::vector<std::uint8_t> input_;
};

}  // namespace

std::optional<std::string> run(const Endpoint& endpoint, VtPane& pane, DevTerminalListener& listener,
                               Commands& commands) {
  try {
    return Link(endpoint, pane, listener, commands).run();
  } catch (const Failure& failure) {
    return std::string(failure.text);
  }
}

}  // namespace kestrin::dev_terminal
