#include "kit/net/reconnecting_socket.h"

#include <pthread.h>

#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "kit/ffi/fault.h"
#include "kit/ffi/wipe.h"
#include "kit/net/net.h"
#include "kit/net/socket_connect.h"
#include "kit/process/thread_end.h"
#include "kit/process/threads.h"

namespace vesk::kit {
namespace socket {

Inner::Inner(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy, std::shared_ptr<ListenerGate> gate)
    : gate(std::move(gate)), connect(std::move(connect)), policy(std::move(policy)) {}

bool Inner::send(Message message) {
  std::lock_guard lock{outbox_mutex_};
  if (!open || stopped) return false;
  if (message.data.size() > kSendQueueLimit - outbox_.bytes) {
    refused_full_ = true;
    return false;
  }
  outbox_.bytes += message.data.size();
  outbox_.messages.push_back(std::move(message));
  wake_reader();
  return true;
}

std::deque<Message> Inner::take_outbox() {
  std::lock_guard lock{outbox_mutex_};
  outbox_.bytes = 0;
  return std::exchange(outbox_.messages, {});
}

void Inner::open_outbox() {
  std::lock_guard lock{outbox_mutex_};
  outbox_ = {};
  open = true;
}

void Inner::close_outbox() {
  std::deque<Message> left;
  {
    std::lock_guard lock{outbox_mutex_};
    open = false;
    outbox_.bytes = 0;
    left = std::exchange(outbox_.messages, {});
  }
  for (const Message& message : left) settle(message, false);
}

void Inner::settle(const Message& message, bool written) {
  if (!message.id) return;
  std::lock_guard lock{settled_mutex_};
  (written ? settled_.written : settled_.unwritten).push_back(*message.id);
}

Settled Inner::take_settled() {
  std::lock_guard lock{settled_mutex_};
  return std::exchange(settled_, {});
}

bool Inner::take_refused_full() {
  std::lock_guard lock{outbox_mutex_};
  return std::exchange(refused_full_, false);
}

void Inner::put_resync(std::string reason) {
  {
    std::lock_guard lock{resync_mutex_};
    resync_ = std::move(reason);
  }
  wake_reader();
}

std::optional<std::string> Inner::take_resync() {
  std::lock_guard lock{resync_mutex_};
  return std::exchange(resync_, std::nullopt);
}

void Inner::halt() {
  stopped = true;
  gate->shut();
  interrupt.fire();
  wake_reader();
  std::lock_guard lock{wake_mutex_};
  wake_.notify_all();
}

void Inner::attach(Connection* connection) {
  std::lock_guard lock{reader_mutex_};
  reader_ = connection;
}

void Inner::wake_reader() {
  std::lock_guard lock{reader_mutex_};
  if (reader_ != nullptr) reader_->wake();
}

void Inner::mark_ended() {
  std::lock_guard lock{wake_mutex_};
  ended_ = true;
  wake_.notify_all();
}

bool Inner::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock{wake_mutex_};
  return wake_.wait_until(lock, deadline, [&] { return ended_; });
}

void Inner::wait_backoff(std::chrono::milliseconds wait) {
  std::unique_lock lock{wake_mutex_};
  if (stopped) return;
  wake_.wait_for(lock, std::max(wait, std::chrono::milliseconds(0)), [&] { return stopped.load(); });
}

namespace {

// Runs one listener call. A listener that fails cannot be reported anywhere on this thread, so the
// caller ends the connection instead of letting the fault end the loop.
template <class Call>
bool listener_call(Call&& call) {
  try {
    call();
    return true;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
}

// A listener call through the gate: none once stopped (the loop then ends at its next check).
template <class Call>
bool heard(Inner& inner, Call&& call) {
  bool fine = true;
  inner.gate->pass([&] { fine = listener_call(std::forward<Call>(call)); });
  return fine;
}

// Writes what is queued, noting each followed message's fate; none is written once the socket stopped. The
// ending's code when a write failed or the socket stopped.
std::optional<int32_t> write_queued(Inner& inner, Connection& connection) {
  std::deque<Message> queued = inner.take_outbox();
  if (queued.empty()) return std::nullopt;
  std::optional<int32_t> ended;
  for (const Message& message : queued) {
    if (!ended && inner.stopped) ended = 1000;
    const bool written = !ended && connection.write(message.binary, message.data);
    if (!ended && !written) ended = CLOSE_FAILED;
    inner.settle(message, written);
  }
  if (!ended && inner.take_refused_full() && inner.drained && !heard(inner, [&] { inner.drained(); })) {
    return CLOSE_FAILED;
  }
  return ended;
}

// Step 5 of the loop: polls the open connection until it ends; gives the ending's code and, for a
// resync, the close frame to send.
int32_t poll_open(Inner& inner, SocketListener& listener, Connection& connection, std::optional<CloseFrame>& close) {
  for (;;) {
    if (inner.stopped) return 1000;
    if (auto reason = inner.take_resync()) {
      close = CloseFrame{1000, std::move(*reason)};
      return 1000;
    }
    if (const auto code = write_queued(inner, connection)) return *code;
    Received received = connection.read(POLL);
    switch (received.kind) {
      case Received::Kind::TimedOut:
        break;
      case Received::Kind::Text:
        if (!heard(inner, [&] { listener.on_alive(); })) return CLOSE_FAILED;
        if (!net::is_heartbeat(received.data) &&
            !heard(inner, [&] { listener.on_frame(std::move(received.data)); })) {
          return CLOSE_FAILED;
        }
        break;
      case Received::Kind::Binary:
        if (!heard(inner, [&] { listener.on_alive(); })) return CLOSE_FAILED;
        if (!heard(inner, [&] {
              listener.on_binary(std::vector<uint8_t>(received.data.begin(), received.data.end()));
            })) {
          return CLOSE_FAILED;
        }
        break;
      case Received::Kind::Closed:
        return received.close_code;
      case Received::Kind::Failed:
        return CLOSE_FAILED;
    }
  }
}

// Steps 1 to 6: one connection from minting its URL to its end. Gives the ending's code.
int32_t run_connection(Inner& inner, SocketListener& listener, uint32_t& failures) {
  std::string url;
  const ffi::WipeOnReturn wipe_url(url);  // it may carry a single-use token
  try {
    if (!inner.gate->pass([&] { url = inner.connect->connect_url(); })) return CLOSE_TOKEN_FAILED;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return CLOSE_TOKEN_FAILED;
  }
  if (inner.stopped) return CLOSE_TOKEN_FAILED;  // stopped during the mint: no connection begins (nothing reported)
  std::unique_ptr<Connection> connection;
  try {
    connection = socket::connect(url, {}, &inner.interrupt);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return CLOSE_FAILED;
  }
  ffi::wipe(url);  // spent: no live copy while the connection is open
  inner.take_resync();
  std::optional<CloseFrame> close;
  int32_t code = CLOSE_FAILED;
  bool out_of_memory = false;
  {
    // The connection's end, however it comes (the shell's runtime may end this thread inside a listener call): no
    // send is queued for it from then on, and no wake reaches it once it is gone.
    struct Open {
      Inner& inner;
      explicit Open(Inner& opened, Connection& connection) : inner(opened) {
        inner.attach(&connection);
        inner.open_outbox();
      }
      ~Open() {
        inner.close_outbox();
        inner.attach(nullptr);
      }
    } const open{inner, *connection};
    try {
      if (heard(inner, [&] { listener.on_open(); })) code = poll_open(inner, listener, *connection, close);
    } catch (const std::bad_alloc&) {
      // Memory ran out while the connection read or wrote: this connection fails, the process goes on.
      out_of_memory = true;
    }
  }
  try {
    // A connection whose operation failed half-way is not closed politely: its transport is closed at once.
    if (out_of_memory) {
      code = CLOSE_FAILED;
      connection->shut_down(std::nullopt, std::chrono::milliseconds(0));
    } else {
      connection->shut_down(std::move(close), kCloseWait);
    }
  } catch (const std::bad_alloc&) {
    // the connection is dropped as it is
  }
  failures = 0;
  return code;
}

}  // namespace

void run_loop(std::shared_ptr<Inner> inner, std::shared_ptr<SocketListener> listener) {
  pthread_setname_np(pthread_self(), kThreadName);
  struct EndMark {
    Inner& inner;
    ~EndMark() { inner.mark_ended(); }
  } const end_mark{*inner};
  if (inner->stopped) return;
  uint32_t failures = 0;
  for (;;) {
    const int32_t code = run_connection(*inner, *listener, failures);
    inner->open = false;
    // A shared gate its owner shut ends the loop too: nothing would be heard of it any more.
    if (inner->stopped || inner->gate->is_shut()) return;
    heard(*inner, [&] { listener->on_close(code); });
    const int64_t wait = delay_for(inner->policy, code, failures, random_unit);
    if (failures != std::numeric_limits<uint32_t>::max()) ++failures;
    inner->wait_backoff(std::chrono::milliseconds(wait));
    if (inner->stopped) return;
  }
}

}  // namespace socket

ReconnectingSocket::ReconnectingSocket(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy,
                                       std::shared_ptr<ListenerGate> gate)
    : inner_(std::make_shared<socket::Inner>(std::move(connect), std::move(policy), std::move(gate))) {}

ffi::Ref<ReconnectingSocket> ReconnectingSocket::create(std::shared_ptr<ConnectUrl> connect, BackoffPolicy policy,
                                                        std::shared_ptr<ListenerGate> gate) {
  return ffi::make_ref<ReconnectingSocket>(std::move(connect), std::move(policy), std::move(gate));
}

ReconnectingSocket::~ReconnectingSocket() {
  inner_->halt();
  std::lock_guard lock{thread_mutex_};
  if (thread_) thread_->detach();
}

bool ReconnectingSocket::start(std::shared_ptr<SocketListener> listener) {
  std::lock_guard lock{thread_mutex_};
  if (thread_ || inner_->stopped || inner_->gate->is_shut()) return false;
  try {
    thread_.emplace(vesk::kit::start_thread(socket::run_loop, inner_, std::move(listener)));
  } catch (const std::system_error& e) {
    throw ffi::Fault(std::string("spawn socket thread: ") + e.what());
  }
  return true;
}

void ReconnectingSocket::stop() {
  inner_->halt();
  std::optional<std::thread> thread;
  {
    std::lock_guard lock{thread_mutex_};
    thread.swap(thread_);
  }
  // What is still queued will never be written: the followed messages among it are reported unwritten now.
  struct Unwritten {
    socket::Inner& inner;
    ~Unwritten() { inner.close_outbox(); }
  } const unwritten{*inner_};
  if (!thread) return;
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
    return;
  }
  // A call out of the loop under way now may be waiting for this very thread: it is given a short bound, then
  // left to end on its own thread, which holds what it needs and calls nothing more.
  if (!inner_->gate->wait_idle(listener_wait())) {
    thread->detach();
    return;
  }
  // An open connection ends within POLL and its close wait; a lookup or a connect is cut short. The thread is left
  // to end on its own past that, holding what it needs.
  if (inner_->wait_ended(std::chrono::steady_clock::now() + socket::POLL + socket::kCloseWait)) {
    thread->join();
  } else {
    thread->detach();
  }
}

bool socket::Sender::send(std::string text) const {
  const std::shared_ptr<Inner> inner = inner_.lock();
  return inner && inner->send({false, std::move(text), std::nullopt});
}

bool ReconnectingSocket::send(std::string text) { return inner_->send({false, std::move(text), std::nullopt}); }

bool ReconnectingSocket::send_tracked(std::uint64_t id, std::string text) {
  return inner_->send({false, std::move(text), id});
}

socket::Settled ReconnectingSocket::take_settled() { return inner_->take_settled(); }

void ReconnectingSocket::on_drained(std::function<void()> hook) { inner_->drained = std::move(hook); }

bool ReconnectingSocket::send_binary(std::vector<uint8_t> bytes) {
  return inner_->send({true, std::string(bytes.begin(), bytes.end()), std::nullopt});
}

void ReconnectingSocket::resync(std::string reason) { inner_->put_resync(std::move(reason)); }

bool ReconnectingSocket::is_connected() { return inner_->open; }

}  // namespace vesk::kit
