#pragma once
// A web socket that keeps itself connected on a thread of its own ("vesk-socket"): it mints a
// fresh URL for every connection, reports what arrives to a listener, writes what callers queue,
// and after every ending waits its backoff policy's delay before connecting again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/net/backoff.h"
#include "kit/net/name_lookup.h"
#include "kit/ffi/object.h"
#include "kit/net/reconnecting_socket.api.h"

namespace vesk::kit {

namespace socket {

class Connection;

// Read time-out of an open connection. A queued send, a resync and a stop wake the read at once.
inline constexpr std::chrono::milliseconds POLL{20};
inline constexpr std::size_t kSendQueueLimit = 4'194'304;
inline constexpr std::chrono::seconds kCloseWait{1};
inline constexpr char kThreadName[] = "vesk-socket";

struct Message {
  bool binary = false;
  std::string data;
};

// Messages waiting for the open connection, and the sum of their lengths.
struct Outbox {
  std::deque<Message> messages;
  std::size_t bytes = 0;
};

// What the socket object and its loop thread share.
class Inner {
 public:
  Inner(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy);

  bool send(Message message);
  std::deque<Message> take_outbox();
  void put_resync(std::string reason);
  std::optional<std::string> take_resync();
  // Sets stopped and wakes the loop's backoff wait.
  void halt();
  // Waits out one backoff unless stopped, or until halt().
  void wait_backoff(std::chrono::milliseconds wait);
  // The open connection whose reads send, put_resync and halt wake; nullptr when none is open.
  void attach(Connection* connection);
  // The loop thread is done (its last step); `wait_ended` waits for that until a deadline.
  void mark_ended();
  bool wait_ended(std::chrono::steady_clock::time_point deadline);

  // Every listener call runs under this gate, and only while not stopped: `stop` passes through it once, so no
  // listener call runs or begins after `stop` returns, even while the loop is still minting or connecting.
  std::mutex listener_gate;

  const std::shared_ptr<ConnectUrl> connect;
  const BackoffPolicy policy;
  std::atomic<bool> open{false};
  std::atomic<bool> stopped{false};
  // Fired by halt(): ends at once a connection attempt's name lookup, TCP connect, handshakes and writes.
  name_lookup::Interrupt interrupt;

 private:
  std::mutex outbox_mutex_;
  Outbox outbox_;
  std::mutex resync_mutex_;
  std::optional<std::string> resync_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool ended_ = false;  // under wake_mutex_
  void wake_reader();
  std::mutex reader_mutex_;
  Connection* reader_ = nullptr;
};

// The loop thread's body.
void run_loop(std::shared_ptr<Inner> inner, std::shared_ptr<SocketListener> listener);

}  // namespace socket

// The kit's own ConnectUrl: the same URL for every connection.
class FixedUrl final : public ConnectUrl {
 public:
  explicit FixedUrl(std::string url) : url_(std::move(url)) {}
  std::string connect_url() override { return url_; }

 private:
  const std::string url_;
};

class ReconnectingSocket final : public ffi::Object {
 public:
  ReconnectingSocket(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy);
  static ffi::Ref<ReconnectingSocket> create(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy);
  // Releasing stops the loop without waiting for its thread.
  ~ReconnectingSocket() override;

  bool start(std::shared_ptr<SocketListener> listener);
  // Ends the loop for good and returns within POLL + the close wait, whatever the loop is in: a URL mint, a name
  // lookup or a connect still running is left to end on its own thread, which keeps its references and calls the
  // listener no more. No listener call runs once it has returned (called from a listener: once that call ends).
  void stop();
  bool send(std::string text);
  bool send_binary(std::vector<uint8_t> bytes);
  void resync(std::string reason);
  bool is_connected();

 private:
  const std::shared_ptr<socket::Inner> inner_;
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
};

}  // namespace vesk::kit
