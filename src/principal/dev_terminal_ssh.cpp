// The terminal's work: both SSH hops over libssh, and the loop between the machine's shell, the pane and the
// command queue.
//
// The gateway session runs over our own TCP socket; the machine's session runs over one end of a socket pair whose
// other end a pump carries to and from the gateway's exec channel. Both sessions are non-blocking libssh sessions
// over sockets that libssh itself turns blocking on their first writable poll (the copies it is given share the
// open file), and libssh takes any failed send, a full socket's included, for a dead connection. So each session's
// writes must drain without the writer's help: the pump and the gateway session run on a thread of their own, the
// machine's session and the pane on the terminal thread. The terminal thread hands libssh a piece of input only
// while the pair has room for it, so that it never waits on the pump and a stop is always heard; the gateway socket
// has a send time-out, so that a gateway that reads nothing ends the pump instead of holding it.
//
// libssh finalises itself as the process ends, from its own library destructor after every exit handler, whatever
// a thread still does with it: its key-exchange tables are freed and its set-up undone. So both threads hold a turn
// in libssh from the start of their work to its end, given up only while they wait on their sockets, on each other
// or on the shell's listener; as the process exits, a hook closes libssh to them and waits, within the exit's bound,
// for the turns taken to be given up. A thread that would take a turn after that stops where it stands until the
// process ends: neither libssh, nor the shell's listener, nor anything its sessions hold is touched again.
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include "kit/net/name_lookup.h"
#include "kit/process/lasting.h"
#include "kit/process/shell_leaving.h"
#include "kit/process/thread_end.h"
#include "kit/process/threads.h"
#include "kit/text/unicode.h"
#include "src/principal/dev_terminal.h"

namespace kestrin::dev_terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kHighWater = 1024 * 1024;
// What one pass of the loop shows of the machine's output before it looks at the queue again.
constexpr std::size_t kShowPerPass = 1024 * 1024;
// How long the end of a run waits for the pump to pass on the goodbyes before it cuts the gateway's connection.
constexpr auto kGoodbyeLimit = std::chrono::seconds(3);

// ---- libssh and the process's exit

constinit std::atomic<bool> libssh_closing{false};
constinit std::atomic<int> libssh_turns{0};
constinit thread_local bool holds_libssh_turn = false;

void take_libssh_turn() noexcept {
  libssh_turns.fetch_add(1);
  if (libssh_closing.load()) {
    libssh_turns.fetch_sub(1);
    for (;;) ::pause();  // the process is ending
  }
  holds_libssh_turn = true;
}

void give_up_libssh_turn() noexcept {
  holds_libssh_turn = false;
  libssh_turns.fetch_sub(1);
}

// Made with the first turn, so destroyed as the process exits, before libssh finalises itself. The exit's wait for
// the preference writers and this one share one bound.
struct CloseLibsshAtExit {
  ~CloseLibsshAtExit() {
    vesk::kit::exit_begins();  // the exit's work begins here when this runs first
    libssh_closing.store(true);
    const auto deadline = vesk::kit::exit_deadline();
    while (libssh_turns.load() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// A thread's turn in libssh, from the start of its work to its end.
class LibsshTurn {
 public:
  LibsshTurn() noexcept {
    static CloseLibsshAtExit close_at_exit;
    take_libssh_turn();
  }
  ~LibsshTurn() { give_up_libssh_turn(); }
  LibsshTurn(const LibsshTurn&) = delete;
  LibsshTurn& operator=(const LibsshTurn&) = delete;
};

// The turn given up while the thread waits or the shell's listener runs, and taken again after.
class AwayFromLibssh {
 public:
  AwayFromLibssh() noexcept : held_(holds_libssh_turn) {
    if (held_) give_up_libssh_turn();
  }
  ~AwayFromLibssh() {
    if (held_) take_libssh_turn();
  }
  AwayFromLibssh(const AwayFromLibssh&) = delete;
  AwayFromLibssh& operator=(const AwayFromLibssh&) = delete;

 private:
  const bool held_;
};

// Ends the run with a text for on_closed.
struct Failure {
  std::string_view text;
};

// Ends the run normally: a stop came while the terminal connected.
struct Stopped {};

// One hop's connecting, from its TCP connection or tunnel to its open shell: one deadline for all of it, and the
// stop that cuts it short (the name lookup's interrupt, and an eventfd every wait watches).
class Connecting {
 public:
  Connecting(const Commands& commands, const Config& cfg)
      : commands_(commands), deadline_(Clock::now() + cfg.connect_limit) {}

  Clock::time_point deadline() const { return deadline_; }
  bool over() const { return Clock::now() >= deadline_; }
  // Throws Stopped once a stop was asked for.
  void check_stop() const {
    if (commands_.stopping()) throw Stopped{};
  }
  pollfd stop_poll() const { return pollfd{commands_.stop_fd(), POLLIN, 0}; }
  const vesk::kit::name_lookup::Interrupt& interrupt() const { return commands_.stop_interrupt(); }

 private:
  const Commands& commands_;
  const Clock::time_point deadline_;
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

// The device key's agent, over the device's certificate as libssh reads it: one for an Ed25519 key, as the device's
// is. (A certificate of another Ed25519 key reads: the gateway refuses it.)
std::unique_ptr<KeyAgent> device_agent(const Endpoint& endpoint) {
  const auto words = vesk::kit::unicode::split_white_space(vesk::kit::unicode::trim(endpoint.certificate));
  if (words.size() < 2) throw Failure{kNoAccess};
  const auto type = ssh_key_type_from_name(std::string(words[0]).c_str());
  if (type != SSH_KEYTYPE_ED25519_CERT01) throw Failure{kNoAccess};
  ssh_key raw_cert = nullptr;
  const int read = ssh_pki_import_cert_base64(std::string(words[1]).c_str(), type, &raw_cert);
  const Key cert(raw_cert);
  auto blob = vesk::kit::base64::decode_to_string(words[1]);
  if (read != SSH_OK || !cert || !blob) throw Failure{kNoAccess};
  try {
    return std::make_unique<KeyAgent>(endpoint.key_seed, std::move(*blob));
  } catch (const std::system_error&) {
    throw Failure{kCouldNotStart};
  }
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One non-blocking connection attempt to one address, bounded by the deadline.
Fd connect_one(const vesk::kit::name_lookup::Address& address, const Connecting& connecting) {
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return {};
    std::array<pollfd, 2> p{pollfd{fd.get(), POLLOUT, 0}, connecting.stop_poll()};
    int ready = 0;
    do {
      ready = ::poll(p.data(), p.size(), remaining_ms(connecting.deadline()));
    } while (ready < 0 && errno == EINTR);
    connecting.check_stop();
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  }
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The gateway's TCP connection: every address the resolver gives, in its order, within the hop's deadline,
// resolving the name included.
Fd connect_gateway(const Endpoint& endpoint, const Connecting& connecting) {
  std::vector<vesk::kit::name_lookup::Address> found;
  try {
    found = vesk::kit::name_lookup::addresses(endpoint.gateway_host, std::to_string(endpoint.gateway_port),
                                              std::chrono::milliseconds(remaining_ms(connecting.deadline())),
                                              &connecting.interrupt());
  } catch (const vesk::kit::name_lookup::Failure&) {
    connecting.check_stop();
    throw Failure{kNoGateway};
  }
  for (const auto& address : found) {
    if (connecting.over()) break;
    if (Fd fd = connect_one(address, connecting); fd.get() >= 0) return fd;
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

// The session can carry nothing more: disconnected, or its socket failed or ended.
bool session_over(ssh_session session) {
  return !still_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

constexpr int kQuiet = -1000;     // drive's result when the hop's keep-alive bound ran out
constexpr int kTimedOut = -1001;  // drive's result when the hop's deadline passed
constexpr int kNoBanner = -1002;  // drive's result when the peer sent more than the cap with no banner

// Whether a socket takes more bytes now; a broken one counts as ready, so that the write that follows fails.
bool has_room(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// A channel still holds bytes that a read would give.
bool buffered(ssh_channel channel) { return ssh_channel_poll(channel, 0) > 0 || ssh_channel_poll(channel, 1) > 0; }

// A channel has ended once it has no bytes left and the other side sent its end of file or closed it, or the
// session is gone. `failed` is a read's SSH_ERROR: the session can give nothing more.
bool channel_ended(ssh_channel channel, bool failed) {
  return failed || !ssh_channel_is_open(channel) || ssh_channel_is_eof(channel);
}

// One SSH session over one socket of ours: waits on that socket, keeps the session's keep-alive, and notes the
// packets libssh takes into a channel's buffer during some other call.
class Hop {
 public:
  explicit Hop(const Config& cfg) : cfg_(cfg) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // `received`: the bytes the peer has sent on the hop's transport so far, where they can be known.
  void begin(Session session, int fd, std::function<std::optional<std::uint64_t>()> received) {
    session_ = std::move(session);
    fd_ = fd;
    received_ = std::move(received);
    received_seen_ = 0;
    alive_ = Liveness(Clock::now());
  }
  ssh_session get() const { return session_.get(); }
  void signed_in() { signed_in_ = true; }
  Clock::time_point next_keepalive() const { return alive_.next(cfg_); }

  // Calls a step of the hop's connecting until it stops asking to be called again, waiting on the socket in
  // between: kTimedOut once the hop's deadline passed, kNoBanner once the peer sent more than the cap before its
  // banner (libssh 0.10 skips lines before the banner without a limit), kQuiet when the keep-alives ran out. A stop
  // throws Stopped.
  int drive(const std::function<int()>& step, const Connecting& connecting) {
    while (true) {
      connecting.check_stop();
      const int rc = step();
      if (rc != SSH_AGAIN && rc != SSH_AUTH_AGAIN) return rc;
      if (talked_past_the_cap()) return kNoBanner;
      if (connecting.over()) return kTimedOut;
      std::array<pollfd, 1> stop{connecting.stop_poll()};
      wait(POLLIN, stop, std::min(next_keepalive(), connecting.deadline()));
      connecting.check_stop();
      if (keep_alive() == Liveness::Due::GiveUp) return kQuiet;
    }
  }

  // Waits for the socket's `events`, one of `others` (their revents are written back) or the deadline; at once when
  // a channel took bytes in meanwhile. The socket's writes still pending in libssh add POLLOUT.
  void wait(short events, std::span<pollfd> others, Clock::time_point deadline) {
    std::array<pollfd, 4> fds{};
    const bool pending = session_ && (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0;
    events = static_cast<short>(events | (pending ? POLLOUT : 0));
    // A socket not waited on is left out, so that its hang-up does not end every wait at once.
    fds[0] = pollfd{events != 0 ? fd_ : -1, events, 0};
    const std::size_t count = 1 + std::min(others.size(), fds.size() - 1);
    std::copy_n(others.begin(), count - 1, fds.begin() + 1);
    const int timeout = std::exchange(arrived_, false) ? 0 : remaining_ms(deadline);
    int ready = 0;
    {
      const AwayFromLibssh away;
      ready = ::poll(fds.data(), count, timeout);
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) alive_.heard(Clock::now());
    std::copy_n(fds.begin() + 1, count - 1, others.begin());
  }

  void heard() { alive_.heard(Clock::now()); }
  Liveness::Due keep_alive() {
    note_bytes_received();
    const auto due = alive_.due(Clock::now(), cfg_);
    if (due == Liveness::Due::Probe && signed_in_) send_keepalive(session_.get());
    return due;
  }

  // Bytes libssh took off the socket into a channel's buffer wake no poll: each such packet is noted, so that the
  // next wait does not block while there is something to read.
  void watch(ssh_channel channel) {
    callbacks_ = {};
    callbacks_.userdata = &arrived_;
    callbacks_.channel_data_function = &on_channel_data;
    callbacks_.channel_eof_function = &on_channel_end;
    callbacks_.channel_close_function = &on_channel_end;
    ssh_callbacks_init(&callbacks_);
    if (ssh_set_channel_callbacks(channel, &callbacks_) != SSH_OK) throw Failure{kCouldNotStart};
  }
  void note_arrival() { arrived_ = true; }

  // No banner yet, and more than the cap has come.
  bool talked_past_the_cap() const {
    if (!received_ || ssh_get_serverbanner(session_.get()) != nullptr) return false;
    const auto count = received_();
    return count && *count > cfg_.banner_cap;
  }

  // libssh 0.10 frees the session's channels itself when it disconnects.
  void disconnect() { ssh_disconnect(session_.get()); }

 private:
  // A poll sees bytes only while they wait in the socket; libssh reads the socket during any of its calls (a
  // keep-alive's answer among them), so the transport's own count of what arrived is the one sure sign of life.
  void note_bytes_received() {
    if (!received_) return;
    const auto count = received_();
    if (!count || *count == received_seen_) return;
    received_seen_ = *count;
    alive_.heard(Clock::now());
  }

  static int on_channel_data(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return 0;  // left in the channel's buffer for the reads
  }
  static void on_channel_end(ssh_session, ssh_channel, void* userdata) { *static_cast<bool*>(userdata) = true; }

  const Config& cfg_;
  int fd_ = -1;
  std::function<std::optional<std::uint64_t>()> received_;
  std::uint64_t received_seen_ = 0;
  Liveness alive_{Clock::now()};
  bool signed_in_ = false;
  bool arrived_ = false;
  // Before the session and the channels that point to it, so that it goes last.
  ssh_channel_callbacks_struct callbacks_{};
  Session session_;
};

// Signs in by the OpenSSH certificate method, the device key's agent signing.
void sign_in(Hop& hop, const KeyAgent& agent, std::string_view refused, const Connecting& connecting) {
  const int socket = agent.session_socket();  // the session closes it
  if (socket < 0 || ssh_set_agent_socket(hop.get(), socket) != SSH_OK) {
    if (socket >= 0) ::close(socket);
    throw Failure{kCouldNotStart};
  }
  const int rc = hop.drive([&] { return ssh_userauth_agent(hop.get(), nullptr); }, connecting);
  if (rc == SSH_AUTH_SUCCESS) {
    hop.signed_in();
    return;
  }
  if (rc == kTimedOut) throw Failure{kSignInUnfinished};
  // An error on a session that still stands is a request that never left; anything else is the other side's no.
  if (rc == SSH_AUTH_ERROR && still_connected(hop.get())) throw Failure{kSignInUnfinished};
  throw Failure{refused};
}

// The first hop and the pump between its exec channel and the machine's session. The hop is opened on the terminal
// thread; from `start` on, everything here runs on the pump's own thread until `finish`.
class Tunnel {
 public:
  Tunnel(const Endpoint& endpoint, const Config& cfg) : endpoint_(endpoint), cfg_(cfg), gateway_(cfg) {}
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel() { finish(false); }

  // The first hop, within the connecting's deadline.
  void open(const KeyAgent& agent, const Connecting& connecting) {
    {
      const AwayFromLibssh away;
      tcp_ = connect_gateway(endpoint_, connecting);
    }
    // A gateway that stops reading fails a send after this long, instead of holding the pump for good.
    const timeval limit{cfg_.keepalive_secs, 0};
    ::setsockopt(tcp_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    gateway_.begin(new_session(tcp_.get(), endpoint_.gateway_host, endpoint_.gateway_port, endpoint_.gateway_user),
                   tcp_.get(), [fd = tcp_.get()] { return tcp_bytes_received(fd); });
    const int handshake = gateway_.drive([&] { return ssh_connect(gateway_.get()); }, connecting);
    // A gateway that never shows itself as SSH (a wrong port, a middlebox, a server of something else) had no answer.
    if (handshake == kTimedOut || handshake == kNoBanner) throw Failure{kNoGateway};
    if (handshake != SSH_OK) throw Failure{kGatewayClosed};
    check_gateway_key();
    sign_in(gateway_, agent, kGatewayRefused, connecting);
    tunnel_.reset(ssh_channel_new(gateway_.get()));
    if (tunnel_) gateway_.watch(tunnel_.get());
    if (!tunnel_ || gateway_.drive([&] { return ssh_channel_open_session(tunnel_.get()); }, connecting) != SSH_OK) {
      throw Failure{kDropped};
    }
    // The reply is not waited for: a non-blocking request only sends.
    if (ssh_channel_request_exec(tunnel_.get(), endpoint_.env_id.c_str()) == SSH_ERROR) throw Failure{kDropped};
    tunnel_open_ = true;
  }

  // Starts the pump; gives the socket the machine's session runs over.
  Fd start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) throw Failure{kDropped};
    near_ = Fd(pair[0]);
    Fd far(pair[1]);
    // Room for a piece of input on top of the mark at which the socket stops polling writable (a quarter or half
    // of the buffer), with the session's own small packets beside it.
    const int buffer = 1024 * 1024;
    ::setsockopt(far.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    quit_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (quit_.get() < 0) throw Failure{kCouldNotStart};
    try {
      thread_ = vesk::kit::start_thread([this] {
        pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
        pump_until_done();
      });
    } catch (const std::system_error&) {
      throw Failure{kCouldNotStart};
    }
    return far;
  }

  // The bytes the pump has handed the machine's session so far.
  std::uint64_t passed_on() const { return passed_on_.load(std::memory_order_relaxed); }

  // Ends the pump and waits for it. With `goodbye`, the bytes the machine's session wrote last (its disconnect) go
  // on through the tunnel and the gateway gets its own disconnect; a gateway that does not take them within a few
  // seconds has its connection cut, so that the end never waits on it.
  void finish(bool goodbye) {
    if (!thread_.joinable()) return;
    goodbye_ = goodbye;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(quit_.get(), &one, sizeof one);
    const AwayFromLibssh away;
    {
      std::unique_lock lock(mu_);
      if (!ended_cv_.wait_for(lock, kGoodbyeLimit, [&] { return ended_; })) ::shutdown(tcp_.get(), SHUT_RDWR);
    }
    thread_.join();
  }

 private:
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

  // ---- on the pump's thread

  void pump_until_done() {
    const LibsshTurn turn;
    bool quit = false;
    try {
      while (!(quit = quit_asked()) && !(gone_ && to_near_.empty())) {
        wait_and_pump();
        // While the pump itself holds back the gateway's reads, the answers to keep-alives wait unread with the
        // rest: the gateway's silence then says nothing, and its clock starts again once reading resumes.
        if (holding_back()) gateway_.heard();
        if (!gone_ && (gateway_.keep_alive() == Liveness::Due::GiveUp || session_over(gateway_.get()))) {
          gone_ = true;  // what the gateway sent before it went still reaches the machine's session
          tunnel_open_ = false;
        }
      }
      if (quit && goodbye_ && !gone_) say_goodbye();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory for a buffer: the connection ends.
    }
    // The machine's session hears the end of its stream, and its writes fail from now on.
    ::shutdown(near_.get(), SHUT_RDWR);
    std::lock_guard lock(mu_);
    ended_ = true;
    ended_cv_.notify_all();
  }

  bool quit_asked() {
    std::uint64_t count = 0;
    return ::read(quit_.get(), &count, sizeof count) == sizeof count;
  }

  // The tunnel's output waits for the machine's session to take what the pump holds: the gateway is not read.
  bool holding_back() const { return tunnel_open_ && to_near_.size() >= kHighWater; }

  void wait_and_pump() {
    std::array<pollfd, 2> others{
        pollfd{quit_.get(), POLLIN, 0},
        pollfd{near_.get(),
               static_cast<short>((to_tunnel_.size() < kHighWater ? POLLIN : 0) | (to_near_.empty() ? 0 : POLLOUT)),
               0}};
    // The gateway's packets are read through the tunnel: once it has ended, nothing here reads them.
    gateway_.wait(static_cast<short>(tunnel_open_ && !holding_back() ? POLLIN : 0), others, gateway_.next_keepalive());
    pump();
  }

  void pump() {
    // Room made in the machine's socket lets more of the tunnel in, until the tunnel has no more or the buffer is
    // at its mark again: nothing is left in the tunnel's buffer while poll waits for the socket.
    bool more = true;
    while (true) {
      flush_near();
      if (!more || to_near_.size() >= kHighWater) break;
      more = read_tunnel();
    }
    if (!tunnel_open_ && to_near_.empty() && !near_shut_) {
      ::shutdown(near_.get(), SHUT_WR);  // the machine's session hears the end of its stream
      near_shut_ = true;
    }
    take_from_near();
    write_tunnel();
    // libssh sends what it holds for the gateway only from its own poll, which the reads above may have skipped.
    if (ssh_get_poll_flags(gateway_.get()) & SSH_WRITE_PENDING) ssh_blocking_flush(gateway_.get(), 0);
  }

  // Reads the tunnel into to_near_; true when it stopped at the mark, with more perhaps waiting.
  bool read_tunnel() {
    std::array<char, kChunk> buffer;
    while (tunnel_open_) {
      if (to_near_.size() >= kHighWater) return true;
      const int n = ssh_channel_read_nonblocking(tunnel_.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        to_near_.append(buffer.data(), static_cast<std::size_t>(n));
        gateway_.heard();
        continue;
      }
      // The gateway command's own standard error is read only to keep the channel's window open.
      const int e = ssh_channel_read_nonblocking(tunnel_.get(), buffer.data(), buffer.size(), 1);
      if (e > 0 || buffered(tunnel_.get())) continue;
      if (channel_ended(tunnel_.get(), n == SSH_ERROR || e == SSH_ERROR)) tunnel_open_ = false;
      return false;
    }
    return false;
  }

  void flush_near() {
    while (!to_near_.empty()) {
      const ssize_t n = ::send(near_.get(), to_near_.data(), to_near_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_near_.erase(0, static_cast<std::size_t>(n));
        passed_on_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) to_near_.clear();
        return;
      }
    }
  }

  // What the machine's session wrote; dropped once the tunnel is gone, so that its writes never wait.
  void take_from_near() {
    std::array<char, kChunk> buffer;
    while (to_tunnel_.size() < kHighWater) {
      const ssize_t n = ::recv(near_.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (tunnel_open_) to_tunnel_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  void write_tunnel() {
    if (tunnel_open_ && !to_tunnel_.empty()) {
      const int n = ssh_channel_write(tunnel_.get(), to_tunnel_.data(), static_cast<std::uint32_t>(to_tunnel_.size()));
      if (n > 0) to_tunnel_.erase(0, static_cast<std::size_t>(n));
      if (n < 0) tunnel_open_ = false;
    } else if (!tunnel_open_) {
      to_tunnel_.clear();
    }
  }

  // Reason 11, by application. libssh 0.10 words the description itself ("Bye Bye", an empty text is replaced by
  // it) with no language tag, and frees the session's channels.
  void say_goodbye() {
    take_from_near();  // the machine's goodbye goes out through the tunnel before the gateway's
    write_tunnel();
    ssh_blocking_flush(gateway_.get(), 1000);
    gateway_.disconnect();
    [[maybe_unused]] const auto* freed_tunnel = tunnel_.release();
  }

  const Endpoint& endpoint_;
  const Config& cfg_;
  Fd tcp_;
  Fd near_;
  Fd quit_;
  Hop gateway_;
  Channel tunnel_;  // after its session, so that it goes first
  bool tunnel_open_ = false;
  bool near_shut_ = false;
  bool gone_ = false;      // the gateway's session ended
  std::string to_near_;    // from the tunnel, for the machine's session
  std::string to_tunnel_;  // from the machine's session, for the tunnel
  std::atomic<std::uint64_t> passed_on_ = 0;
  std::atomic<bool> goodbye_ = false;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;  // last, so that it is joined before anything it uses goes
};

class Link {
 public:
  Link(const Endpoint& endpoint, VtPane& pane, DevTerminalListener& listener, Commands& commands)
      : endpoint_(endpoint), pane_(pane), listener_(listener), commands_(commands) {}

  std::optional<std::string> run() {
    auto agent = device_agent(endpoint_);
    tunnel_.open(*agent, Connecting(commands_, cfg_));
    far_ = tunnel_.start();
    open_machine(*agent, Connecting(commands_, cfg_));
    agent.reset();  // both hops signed in: the key is not wanted again
    tell([&] { listener_.on_open(); });
    const std::optional<std::string_view> outcome = loop();
    disconnect();
    return outcome ? std::optional<std::string>(*outcome) : std::nullopt;
  }

 private:
  // A call of the listener, none once the terminal was asked to stop. A listener that fails is the shell's fault;
  // a thread that the shell's runtime ends inside it unwinds on.
  template <class Call>
  void tell(Call&& call) {
    const AwayFromLibssh away;
    commands_.gate().pass([&] {
      try {
        call();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
    });
  }

  // ---- second hop

  // The second hop, within the connecting's deadline.
  void open_machine(const KeyAgent& agent, const Connecting& connecting) {
    machine_.begin(new_session(far_.get(), endpoint_.gateway_host, endpoint_.gateway_port, endpoint_.user), far_.get(),
                   [this] { return std::optional<std::uint64_t>(tunnel_.passed_on()); });
    if (machine_.drive([&] { return ssh_connect(machine_.get()); }, connecting) != SSH_OK) {
      throw Failure{kMachineSilent};
    }
    sign_in(machine_, agent, kMachineRefused, connecting);
    shell_.reset(ssh_channel_new(machine_.get()));
    if (shell_) machine_.watch(shell_.get());
    if (!shell_ || machine_.drive([&] { return ssh_channel_open_session(shell_.get()); }, connecting) != SSH_OK) {
      throw Failure{kDropped};
    }
    request(machine_.drive(
        [&] { return ssh_channel_request_pty_size(shell_.get(), "xterm-256color", pane_.cols(), pane_.rows()); },
        connecting));
    request(machine_.drive([&] { return ssh_channel_request_shell(shell_.get()); }, connecting));
  }

  // libssh hands back the machine's answer to a request; only a request that could not be sent fails.
  void request(int rc) {
    if (rc == SSH_OK) return;
    if (rc == SSH_ERROR && still_connected(machine_.get()) && ssh_channel_is_open(shell_.get())) return;
    throw Failure{kDropped};
  }

  // ---- the open terminal

  // None for a normal end, else the failure text.
  std::optional<std::string_view> loop() {
    while (true) {
      if (!read_machine()) return std::nullopt;
      auto taken = commands_.take();
      backlog_.insert(backlog_.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      const auto commands = run_commands();
      if (commands) return *commands;
      if (stopped_) return std::nullopt;
      if (machine_.keep_alive() == Liveness::Due::GiveUp) return std::nullopt;
      std::array<pollfd, 1> queue{pollfd{commands_.wake_fd(), POLLIN, 0}};
      machine_.wait(static_cast<short>(POLLIN | (want_room_ ? POLLOUT : 0)), queue, machine_.next_keepalive());
    }
  }

  // False once the machine's channel has ended. A read of one stream may take in the other's packets, the last
  // ones and the end among them: the channel has ended only when a whole pass finds nothing left in either.
  bool read_machine() {
    std::array<std::uint8_t, kChunk> buffer;
    std::size_t shown = 0;
    bool failed = false;
    while (!failed) {
      bool took = false;
      for (int is_stderr = 0; is_stderr <= 1; ++is_stderr) {
        int n = 0;
        while (shown < kShowPerPass &&
               (n = ssh_channel_read_nonblocking(shell_.get(), buffer.data(), buffer.size(), is_stderr)) > 0) {
          pane_.feed_bytes(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), false);
          tell([&] { listener_.on_changed(); });
          took = true;
          shown += static_cast<std::size_t>(n);
        }
        failed = failed || n == SSH_ERROR;
      }
      if (shown >= kShowPerPass) {
        machine_.note_arrival();  // the rest after the queue's turn
        return true;
      }
      if (!took && !buffered(shell_.get())) break;
    }
    return !channel_ended(shell_.get(), failed);
  }

  // Carries out queued commands in order; an input waiting for the channel's window or the socket's room holds
  // back the rest.
  std::optional<std::string_view> run_commands() {
    while (true) {
      if (input_sent_ < input_.size()) {
        if (!write_input()) return kDropped;
        if (input_sent_ < input_.size()) {
          // A stop does not wait behind input that the machine is not taking: whatever of it is left goes unsent.
          stopped_ = std::any_of(backlog_.begin(), backlog_.end(),
                                 [](const Cmd& cmd) { return std::holds_alternative<Cmd::Stop>(cmd.value); });
          return std::nullopt;
        }
      }
      if (backlog_.empty()) return std::nullopt;
      const bool stop = std::holds_alternative<Cmd::Stop>(backlog_.front().value);
      if (auto* in = std::get_if<Cmd::Input>(&backlog_.front().value)) {
        input_ = std::move(in->bytes);
        input_sent_ = 0;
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

  // Writes the input a piece at a time while the machine's socket has room for a piece and the channel's window
  // takes it; false when a write failed. libssh sends each piece with blocking sends, which the pump drains.
  bool write_input() {
    want_room_ = false;
    while (input_sent_ < input_.size()) {
      if (!has_room(far_.get())) {
        want_room_ = true;
        return true;
      }
      const auto piece = static_cast<std::uint32_t>(std::min(input_.size() - input_sent_, kChunk));
      const int n = ssh_channel_write(shell_.get(), input_.data() + input_sent_, piece);
      if (n < 0) return false;
      input_sent_ += static_cast<std::size_t>(n);
      if (static_cast<std::uint32_t>(n) < piece) return true;  // the window's adjustment comes as a packet
    }
    return true;
  }

  // The machine's disconnect, then the gateway's through the pump.
  void disconnect() {
    machine_.disconnect();
    [[maybe_unused]] const auto* freed_shell = shell_.release();
    tunnel_.finish(true);
  }

  const Endpoint& endpoint_;
  VtPane& pane_;
  DevTerminalListener& listener_;
  Commands& commands_;
  const Config cfg_ = config();

  Fd far_;
  Hop machine_{cfg_};
  Channel shell_;  // after its session, so that it goes first
  bool want_room_ = false;
  bool stopped_ = false;
  std::deque<Cmd> backlog_;
  std::vector<std::uint8_t> input_;
  std::size_t input_sent_ = 0;
  // Last, so that the pump ends before the machine's session and its socket go.
  Tunnel tunnel_{endpoint_, cfg_};
};

}  // namespace

std::optional<std::string> run(const Endpoint& endpoint, VtPane& pane, DevTerminalListener& listener,
                               Commands& commands) {
  const LibsshTurn turn;
  try {
    return Link(endpoint, pane, listener, commands).run();
  } catch (const Failure& failure) {
    return std::string(failure.text);
  } catch (const Stopped&) {
    return std::nullopt;
  }
}

}  // namespace kestrin::dev_terminal
