// The developer terminal: an interactive shell on the person's development machine, drawn in an emulator pane. It
// reaches the machine over SSH in two hops: a session to the gateway, whose exec channel running the machine's
// environment id carries a second SSH session to the machine itself. Both hops sign in with this device's Ed25519
// key and its OpenSSH user certificate.
//
// All network work runs on the terminal's own thread ("vesk-dev-terminal") and, once the gateway hop is up, on a
// second thread of the same name that carries the gateway's side; while the hops sign in, a third of that name
// answers the device key's agent. Other threads reach the terminal only through its unbounded command queue, and
// it tells the shell what happens through its DevTerminalListener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/net/name_lookup.h"
#include "kit/process/listener_gate.h"
#include "src/error.h"
#include "src/principal/dev_terminal.api.h"
#include "src/principal/principal_ssh.h"
#include "src/terminal/vt_pane.h"

namespace kestrin {

namespace dev_terminal {

inline constexpr std::string_view kThreadName = "vesk-dev-terminal";

// What the shell reads in on_closed.
inline constexpr std::string_view kCouldNotStart = "The terminal could not start on this device.";
inline constexpr std::string_view kNoAccess = "This device's access could not be read. Go back and open the card again.";
inline constexpr std::string_view kNoGateway =
    "No answer from your machine's gateway. Check the connection and try again.";
inline constexpr std::string_view kGatewayIdentity =
    "The gateway's identity did not match the one this device trusts, so nothing was sent.";
inline constexpr std::string_view kGatewayClosed = "The gateway closed the connection. Try again in a moment.";
inline constexpr std::string_view kSignInUnfinished = "Signing in to your machine did not finish. Try again in a moment.";
inline constexpr std::string_view kGatewayRefused =
    "The gateway did not accept this device. Its access may have ended: go back and the card renews it.";
inline constexpr std::string_view kMachineSilent =
    "Your machine did not answer. It may be starting or asleep: try again in a moment.";
inline constexpr std::string_view kMachineRefused =
    "Your machine did not accept this device. Its access may have ended: go back and the card renews it.";
inline constexpr std::string_view kDropped = "The connection to your machine dropped.";

// Where and as whom the terminal connects; built by DevMachine::endpoint_at.
struct Endpoint {
  std::string gateway_host;
  std::uint16_t gateway_port = 22;
  std::string gateway_user;
  std::optional<std::string> gateway_host_key;  // an OpenSSH public-key line
  std::filesystem::path known_hosts;
  std::string env_id;  // the command run on the gateway
  std::string user;
  std::string certificate;  // the text of an OpenSSH -cert.pub file
  principal_ssh::Seed key_seed{};
};

// One command for the terminal thread.
struct Cmd {
  struct Input {
    std::vector<std::uint8_t> bytes;
  };
  struct Resize {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
  };
  struct Stop {};
  std::variant<Input, Resize, Stop> value;
};

// The terminal's unbounded queue: any thread sends, the terminal thread takes. An eventfd wakes the taker; the
// queue closes when the terminal thread ends, after which sends answer false.
//
// A Stop is also heard at once, while the terminal still connects: it shuts the gate that on_open and on_changed
// pass, fires the interrupt of the name lookup and wakes every wait of the connecting hops through its own eventfd.
class Commands {
 public:
  Commands();
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  bool send(Cmd cmd);
  // Everything queued so far, oldest first; clears the wake-up.
  std::deque<Cmd> take();
  void close();
  bool closed() const;
  // -1 when the system gave no eventfd: the terminal cannot start.
  int wake_fd() const { return wake_fd_; }

  // Queues Stop and tells the connecting phase; never waits. A failure to queue is ignored.
  void stop();
  bool stopping() const { return stopping_.fired(); }
  // Readable once stop was called; -1 when the system gave no eventfd (the terminal cannot start then).
  int stop_fd() const { return stop_fd_; }
  const vesk::kit::name_lookup::Interrupt& stop_interrupt() const { return stopping_; }
  // on_open and on_changed pass it: none begins once stop has been called.
  vesk::kit::ListenerGate& gate() { return gate_; }

 private:
  const int wake_fd_;
  const int stop_fd_;
  mutable std::mutex mu_;
  std::deque<Cmd> queue_;
  bool closed_ = false;
  vesk::kit::name_lookup::Interrupt stopping_;
  vesk::kit::ListenerGate gate_;
};

// The pane's sink while a terminal owns it: keys, pastes, emulator replies and resizes become commands.
class Sender final : public VtSink {
 public:
  explicit Sender(std::shared_ptr<Commands> commands) : commands_(std::move(commands)) {}
  bool input(std::span<const std::uint8_t> bytes) override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  std::vector<std::uint8_t> recorded() override { return {}; }

 private:
  const std::shared_ptr<Commands> commands_;
};

// The SSH client settings of both hops.
struct Config {
  int keepalive_secs = 30;  // a keep-alive after this long with nothing from the server
  int keepalive_max = 3;    // unanswered keep-alives in a row before the next tick ends the session
  bool nodelay = true;
  // Each hop's whole connecting, from its TCP connection or tunnel through its handshake, sign-in, channel and
  // requests: the gateway's within this long of the terminal's start, the machine's within this long of its own.
  std::chrono::milliseconds connect_limit{40'000};
  // The most bytes a hop's peer may send before its "SSH-" banner line (other lines may come first).
  std::size_t banner_cap = 64 * 1024;
};
// The settings a terminal takes when it starts: these, or what a test set.
Config config();
// Test only: the settings of terminals started from now on; none restores these.
void set_config_for_tests(std::optional<Config> config);

// A public key as the server presented it: its type name and its SSH wire form.
struct PresentedKey {
  std::string type;
  std::string blob;
};
// "<type> <base64 of the blob>".
std::string openssh_text(const PresentedKey& key);

// The host as known_hosts names it: bare on port 22, else "[host]:port".
using principal_ssh::known_hosts_name;
// "<type> <key>" of the first line naming exactly (host, port); none without one.
std::optional<std::string> known_host_key(std::string_view known_hosts, std::string_view host, std::uint16_t port);
// Whether the text, trimmed, reads as an OpenSSH public key of the same type and data (the comment aside).
bool same_key(const PresentedKey& presented, std::string_view text);
std::string dropped();

// The gateway's host key check: the pinned key, else the known_hosts line, else trust on first use (the line
// appended to known_hosts). Certificates are refused.
struct Gateway {
  std::string host;
  std::filesystem::path known_hosts;
  std::optional<std::string> pinned_key;
  std::uint16_t port = 22;

  bool check_server_key(const PresentedKey& presented, bool is_certificate) const;
};

// ---- the device key's agent

// The longest message the agent reads (libssh takes no longer answer from an agent).
inline constexpr std::uint32_t kMaxAgentMessage = 256 * 1024;

// The device key's answer to one request of the SSH agent protocol (both without the length that frames them):
// the one certificate (its wire form) to a request for identities, the key's signature of the data to a request to
// sign for exactly that certificate, a failure to anything else.
std::string agent_answer(std::string_view request, const principal_ssh::Seed& seed, std::string_view certificate);

// The device key's own SSH agent, through which libssh signs both hops' sign-ins: the key's seed stays here and
// never enters libssh. A thread of its own, named as the terminal's, answers while a session waits on its socket;
// the agent's end stops it and fails any session still asking.
class KeyAgent {
 public:
  // Throws std::system_error when the system gives no socket pair or no thread.
  KeyAgent(const principal_ssh::Seed& seed, std::string certificate);
  ~KeyAgent();
  KeyAgent(const KeyAgent&) = delete;
  KeyAgent& operator=(const KeyAgent&) = delete;

  // A descriptor of the agent's socket for one session, which closes it; -1 when the system gives none.
  int session_socket() const;

 private:
  void serve();

  const principal_ssh::Seed seed_;
  const std::string certificate_;
  int sessions_side_ = -1;
  int agent_side_ = -1;
  std::thread thread_;
};

// Bytes the TCP connection on `fd` has received so far, as the kernel counts them; none where it cannot tell.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

// The whole connection on the terminal thread: both hops, then the loop until the end. None after a normal end (a
// stop among them, also while connecting), else the text for on_closed.
std::optional<std::string> run(const Endpoint& endpoint, VtPane& pane, DevTerminalListener& listener,
                               Commands& commands);

}  // namespace dev_terminal

class DevTerminal final : public vesk::kit::ffi::Object {
 public:
  // KestrinError::InvalidInput "no_certificate" without an endpoint; nothing is started then.
  static vesk::kit::ffi::Ref<DevTerminal> open(std::optional<dev_terminal::Endpoint> endpoint,
                                               vesk::kit::ffi::Ref<VtPane> pane,
                                               std::shared_ptr<DevTerminalListener> listener);
  // Takes the pane's sink and starts the terminal thread; never waits for the network.
  static vesk::kit::ffi::Ref<DevTerminal> connect(dev_terminal::Endpoint endpoint, vesk::kit::ffi::Ref<VtPane> pane,
                                                  std::shared_ptr<DevTerminalListener> listener);

  explicit DevTerminal(std::shared_ptr<dev_terminal::Commands> commands) : commands_(std::move(commands)) {}
  ~DevTerminal() override;

  bool input(std::vector<std::uint8_t> bytes);
  bool is_open();
  // Never waits. No on_open or on_changed begins once it has returned (one under way may end after); on_closed
  // follows once, without an error, also while the terminal still connects.
  void stop();

 private:
  const std::shared_ptr<dev_terminal::Commands> commands_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

}  // namespace kestrin
