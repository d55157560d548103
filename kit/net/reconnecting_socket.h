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
#include <functional>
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
#include "kit/process/listener_gate.h"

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
  std::optional<std::uint64_t> id;  // a message the caller follows (send_tracked): its number
};

// What became of the followed messages since the caller last asked, each list in the order they were queued.
struct Settled {
  std::vector<std::uint64_t> written;    // the connection wrote them
  std::vector<std::uint64_t> unwritten;  // never written whole: the connection ended, or the socket stopped, first
};

// Messages waiting for the open connection, and the sum of their lengths.
struct Outbox {
  std::deque<Message> messages;
  std::size_t bytes = 0;
};

// What the socket object and its loop thread share.
class Inner {
 public:
  Inner(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy, std::shared_ptr<ListenerGate> gate);

  // Queues a message for the open connection; false when none is open, the socket stopped, or the queue is full.
  bool send(Message message);
  std::deque<Message> take_outbox();
  // The connection opens for sends (nothing queued before it), or ends: what is still queued is dropped, the
  // followed messages among it settled as unwritten. Under the queue's lock, so that no send slips in between.
  void open_outbox();
  void close_outbox();
  // A followed message's fate; others are not noted.
  void settle(const Message& message, bool written);
  Settled take_settled();
  // Whether a send was refused for want of room since the last call.
  bool take_refused_full();
  void put_resync(std::string reason);
  std::optional<std::string> take_resync();
  // Sets stopped, shuts the gate and wakes the loop's backoff wait.
  void halt();
  // Waits out one backoff unless stopped, or until halt().
  void wait_backoff(std::chrono::milliseconds wait);
  // The open connection whose reads send, put_resync and halt wake; nullptr when none is open.
  void attach(Connection* connection);
  // The loop thread is done (its last step); `wait_ended` waits for that until a deadline.
  void mark_ended();
  bool wait_ended(std::chrono::steady_clock::time_point deadline);

  // Every call out of the loop (the URL mint, each listener call, the drained hook) passes this gate, which halt()
  // shuts: none begins once `stop` or the release has begun, and `stop` waits for one under way a short bound only.
  // An owner that calls the same listener from other threads too may share its own gate (see create).
  const std::shared_ptr<ListenerGate> gate;
  // Called on the loop's thread, through the gate, once the queue was written after a send found it full.
  std::function<void()> drained;

  const std::shared_ptr<ConnectUrl> connect;
  const BackoffPolicy policy;
  std::atomic<bool> open{false};
  std::atomic<bool> stopped{false};
  // Fired by halt(): ends at once a connection attempt's name lookup, TCP connect, handshakes and writes.
  name_lookup::Interrupt interrupt;

 private:
  std::mutex outbox_mutex_;
  Outbox outbox_;
  bool refused_full_ = false;  // under outbox_mutex_
  std::mutex settled_mutex_;
  Settled settled_;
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

// A socket's sends, for a listener of the library's own that answers on the socket it listens to (a subscription
// on every open): it holds the socket's shared part weakly, so a listener call that outlives the socket's stop (past
// its bound) or its release sends into a stopped queue, never into a socket that is gone.
class Sender {
 public:
  explicit Sender(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // False when the socket stopped, is gone, or has no open connection.
  bool send(std::string text) const;

 private:
  std::weak_ptr<Inner> inner_;
};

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
  ReconnectingSocket(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy,
                     std::shared_ptr<ListenerGate> gate = std::make_shared<ListenerGate>());
  // `gate`: the one the loop's calls out pass, for an owner whose own calls of the same listener from other threads
  // stop with the socket.
  static ffi::Ref<ReconnectingSocket> create(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy,
                                             std::shared_ptr<ListenerGate> gate = std::make_shared<ListenerGate>());
  // Releasing stops the loop without waiting for its thread: no call out of it begins from then on.
  ~ReconnectingSocket() override;

  bool start(std::shared_ptr<SocketListener> listener);
  // The socket's sends for its listener (socket::Sender).
  socket::Sender sender() const { return socket::Sender(inner_); }
  // Ends the loop for good. No call out of the loop (a URL mint, a listener call) begins once it has returned. One
  // under way on another thread is waited for up to listener_wait() (200 ms), since it may be waiting for this very
  // thread; past that it ends after stop returns, and the thread with it. Otherwise stop waits for the loop's end
  // for POLL + the close wait at most: a name lookup or a connect is cut short, and an open connection is closed.
  // Called from inside a call out of the loop, it returns at once.
  void stop();
  bool send(std::string text);
  bool send_binary(std::vector<uint8_t> bytes);

  // For a caller that must know what reached the wire (the device agent keeps a frame until it was written). A
  // message sent with the caller's own number is queued as send queues it, and never dropped unseen: take_settled
  // tells which of them the connection wrote and which it did not (the connection ended or the socket stopped
  // before the message was written whole). After stop returns, every followed message not reported written so far
  // is reported, or is being written by a loop that stop left to end on its own.
  bool send_tracked(std::uint64_t id, std::string text);
  socket::Settled take_settled();
  // Called on the socket's thread once what was queued has been written after a send was refused because the
  // queue was full (kSendQueueLimit): the caller may send again. Set before start.
  void on_drained(std::function<void()> hook);
  void resync(std::string reason);
  bool is_connected();

 private:
  const std::shared_ptr<socket::Inner> inner_;
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
};

}  // namespace vesk::kit
