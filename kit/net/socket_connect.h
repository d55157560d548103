#pragma once
// One open web-socket connection, as the reconnecting socket's loop drives it. The transport
// (Boost.Beast over TCP or TLS) stays inside the connector's own files (socket_session.h and its users).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::kit::name_lookup {
class Interrupt;
}

namespace vesk::kit::socket {

// What one bounded read gave.
struct Received {
  enum class Kind { TimedOut, Text, Binary, Closed, Failed };
  Kind kind = Kind::TimedOut;
  std::string data;        // the message (Text, Binary)
  int32_t close_code = 0;  // the peer's code, 1005 when its close frame had none (Closed)
};

struct CloseFrame {
  uint16_t code = 1000;
  std::string reason;
};

// Longest close reason a frame can carry (RFC 6455: 125 payload bytes less the code).
inline constexpr std::size_t kMaxCloseReason = 123;

// `reason` cut to at most kMaxCloseReason bytes, at a UTF-8 character boundary.
std::string clip_close_reason(std::string reason);

inline constexpr auto kConnectTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

class Connection {
 public:
  virtual ~Connection() = default;

  // Waits at most `wait` for one whole message. A message still arriving when the wait ends
  // keeps arriving: the next read goes on with it.
  virtual Received read(std::chrono::milliseconds wait) = 0;

  // From any thread: ends the read that is waiting at once, as a time-out, or else the next read.
  virtual void wake() = 0;

  // Writes one message; false when the write failed or could not proceed for 15 s.
  virtual bool write(bool binary, const std::string& data) = 0;

  // Sends our close (with `frame`, or without a code), then reads and discards until the peer's
  // close has come and the transport is down, or until `wait` has passed. Never fails.
  virtual void shut_down(std::optional<CloseFrame> frame, std::chrono::milliseconds wait) = 0;
};

// Connects to a ws:// or wss:// URL: name look-up, TCP (15 s per address), TLS against the
// built-in roots for wss, then the client handshake. Throws KitError::Network "<url>: <reason>", the URL without its
// query (which may carry a single-use token).
std::unique_ptr<Connection> connect(const std::string& url);

// Extra header lines of the upgrade request, in order.
using UpgradeHeaders = std::vector<std::pair<std::string, std::string>>;

// The same with extra upgrade headers. A name or value holding CR or LF (or a name that is empty or holds ':')
// fails as "<url>: invalid header" before anything is sent.
std::unique_ptr<Connection> connect(const std::string& url, const UpgradeHeaders& headers);

// The same, where `interrupt` firing ends the attempt's waits at once (the name lookup, the TCP connect and the
// handshakes), failing it as "<url>: ... stopped".
std::unique_ptr<Connection> connect(const std::string& url, const UpgradeHeaders& headers,
                                    const name_lookup::Interrupt* interrupt);

}  // namespace vesk::kit::socket
