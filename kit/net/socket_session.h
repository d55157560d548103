#pragma once
// One web-socket session over a transport (plain TCP or TLS), run on its own I/O context by the
// caller's thread. Included only by the transport files, which instantiate it once each.

#include <boost/asio/associator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/net/socket_url.h"
#include "kit/process/openssl_gate.h"
#include "kit/wiped.h"

namespace vesk::kit::socket::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One asynchronous operation's outcome, shared with its handler so that a handler that runs late
// never writes into a finished call.
struct Outcome {
  bool done = false;
  error_code ec;
};

// How long a write may make no progress before the connection is given up.
inline constexpr auto kWriteTimeout = std::chrono::seconds(15);

// Since when the writes under way have made no progress. Shared with their handlers.
struct WriteProgress {
  int under_way = 0;
  Clock::time_point since{};
};

// The opening request's bytes that may carry a secret (its target, its header values), in Beast's own request.
// Beast builds that request with std::allocator and offers no other, so they are zeroed where they are once the
// request has been written whole (or its write failed): before the handshake goes on and frees the request.
struct SentRequest {
  std::vector<std::span<char>> secrets;
  bool counting = false;
  std::size_t unwritten = 0;  // counted from the request's first write, which carries all of it

  void zero() {
    for (const auto part : secrets) wiped::zero(part.data(), part.size());
    secrets.clear();
    counting = false;
  }
  void written(error_code ec, std::size_t bytes) {
    if (!counting) return;
    if (ec || bytes >= unwritten) {
      zero();
    } else {
      unwritten -= bytes;
    }
  }
};

// A write's handler that notes its end (bytes written are progress) before it runs the one it wraps.
template <class Handler>
struct NotedWrite {
  std::shared_ptr<WriteProgress> progress;
  std::shared_ptr<SentRequest> request;
  Handler handler;
  void operator()(error_code ec, std::size_t written) {
    --progress->under_way;
    progress->since = Clock::now();
    request->written(ec, written);
    std::move(handler)(ec, written);
  }
};

// The transport as Beast sees it: the stream below (TCP or TLS), with each write's progress noted. Beast writes on
// its own (a pong for each ping, its own close frame) inside operations of ours that have no time limit, such as a
// read; a peer that stops reading holds those writes for good, and the progress noted here lets the session end
// the connection after kWriteTimeout, as it does for its own writes.
template <class Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (progress_->under_way++ == 0) progress_->since = Clock::now();
    if (!request_->secrets.empty() && !request_->counting) {
      request_->counting = true;
      request_->unwritten = asio::buffer_size(buffers);
    }
    next_.async_write_some(buffers,
                           NotedWrite<std::decay_t<Handler>>{progress_, request_, std::forward<Handler>(handler)});
  }

  // The opening request's parts to zero once it is written.
  void zero_once_sent(std::vector<std::span<char>> secrets) {
    request_->zero();
    request_->secrets = std::move(secrets);
  }
  // A handshake that ended before it wrote: Beast has freed its request, nothing is left to zero.
  void forget_unsent() {
    request_->secrets.clear();
    request_->counting = false;
  }

  // How long the writes under way have made no progress; zero when none is under way.
  Clock::duration stalled(Clock::time_point now) const {
    return progress_->under_way > 0 ? now - progress_->since : Clock::duration::zero();
  }

 private:
  Next next_;
  std::shared_ptr<WriteProgress> progress_ = std::make_shared<WriteProgress>();
  std::shared_ptr<SentRequest> request_ = std::make_shared<SentRequest>();
};

// The closing handshake's last step goes to the stream below.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, WatchedStream<Next>& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer>
class Session final : public Connection {
 public:
  Session() : ws_(ioc_) {}
  explicit Session(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)), ws_(ioc_, *tls_) {}

  // Whatever is left of the shutting down's deadline, or a second when there was none.
  ~Session() override {
    abort_transport();
    drain(end_by_.value_or(Clock::now() + std::chrono::seconds(1)));
    // Over TLS the members free OpenSSL's objects as they go: a turn held until the last of them is gone. A library
    // thread refused one stops here, leaving them to the process's end.
    if constexpr (kTls) freeing_.emplace(OpensslTurn::Try{}).stop_if_refused();
  }

  NextLayer& transport() { return ws_.next_layer().next_layer(); }

  void connect_tcp(const WsUrl& url) {
    error_code last;
    interrupt_ = url.interrupt;
    for (const Address& address : look_up(url.host, url.port, kConnectTimeout, url.interrupt)) {
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), &address.storage, address.length);
      endpoint.resize(address.length);
      last = run([&](auto handler) { lowest().async_connect(endpoint, handler); }, kConnectTimeout);
      if (!last) break;
      error_code ignored;
      lowest().close(ignored);
    }
    if (last) throw ConnectFailure(last.message());
    error_code ignored;
    lowest().set_option(tcp::no_delay(true), ignored);
  }

  void handshake_websocket(const WsUrl& url, const UpgradeHeaders& headers) {
    ws_.read_message_max(kMaxMessageBytes);
    // The decorator reads the caller's headers, which may carry a token, where they are: no copy of them is kept,
    // and it is dropped once the opening handshake is over. Beast's request, the only other copy of the headers and
    // of the target (whose query may carry a token), is zeroed as soon as it has been written.
    ws_.set_option(websocket::stream_base::decorator([this, &headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.insert(name, value);
      std::vector<std::span<char>> secrets{writable(request.target())};
      for (const auto& field : request) secrets.push_back(writable(field.value()));
      ws_.next_layer().zero_once_sent(std::move(secrets));
    }));
    struct DropDecorator {
      Session& session;
      ~DropDecorator() {
        session.ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
        session.ws_.next_layer().forget_unsent();
      }
    } const drop_decorator{*this};
    // Bounds the opening and the closing handshakes; an open connection has no idle limit.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kConnectTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Called only for a close frame that reads well; a malformed one fails the stream instead.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::close) peer_closed_ = true;
    });
    const auto ec =
        run([&](auto handler) { ws_.async_handshake(url.host_header, url.target, handler); }, kConnectTimeout);
    if (ec) throw ConnectFailure(ec.message());
  }

  Received read(std::chrono::milliseconds wait) override {
    if (!reading_) start_read();
    run_until([&] { return reading_->done || woken_.exchange(false); }, Clock::now() + wait);
    if (!reading_->done) {
      if (ws_.next_layer().stalled(Clock::now()) >= kWriteTimeout) {
        abort_transport();  // a write of Beast's own (a pong) the peer has not taken
        return failed();
      }
      return ws_.is_open() ? Received{} : given_up();
    }
    const error_code ec = reading_->ec;
    reading_.reset();
    if (!ec) {
      Received message;
      message.kind = ws_.got_text() ? Received::Kind::Text : Received::Kind::Binary;
      message.data = boost::beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      return message;
    }
    return ec == websocket::error::closed ? closed() : failed();
  }

  void wake() override {
    woken_ = true;
    asio::post(ioc_, [] {});  // returns the loop's run_one_until to look at woken_
  }

  // However long the message takes while the peer takes it; fails once no byte has gone for kWriteTimeout.
  bool write(bool binary, const std::string& data) override {
    ws_.binary(binary);
    return !run_progressing([&](auto handler) { ws_.async_write(asio::buffer(data), handler); });
  }

  // One deadline for the whole end: the close wait, the drain after the transport is closed and the destructor's.
  void shut_down(std::optional<CloseFrame> frame, std::chrono::milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    end_by_ = deadline;
    std::shared_ptr<Outcome> closing;
    if (ws_.is_open()) {
      websocket::close_reason reason;
      if (frame) {
        reason.code = frame->code;
        reason.reason = clip_close_reason(std::move(frame->reason));
      }
      closing = start([&](auto handler) { ws_.async_close(reason, handler); });
    }
    run_until([&] { return (!closing || closing->done) && (!reading_ || reading_->done); }, deadline);
    abort_transport();
    drain(deadline);
  }

  // Runs one operation to its end; past `limit`, or once the attempt's interrupt fires, the transport is closed and
  // the result is timed_out (operation_aborted for the interrupt).
  template <class Initiate>
  error_code run(Initiate&& initiate, Clock::duration limit) {
    auto outcome = start(std::forward<Initiate>(initiate));
    const WakeOnInterrupt waking(*this);
    if (run_until([&] { return outcome->done || interrupted(); }, Clock::now() + limit) && outcome->done) {
      return outcome->ec;
    }
    return abandon(*outcome);
  }

  // The same for a write, which has no limit while it makes progress: it is given up once its writes have made
  // none for kWriteTimeout, as Beast's own writes are (WatchedStream), or once the interrupt fires.
  template <class Initiate>
  error_code run_progressing(Initiate&& initiate) {
    auto outcome = start(std::forward<Initiate>(initiate));
    const WakeOnInterrupt waking(*this);
    for (;;) {
      const auto stalled = ws_.next_layer().stalled(Clock::now());
      if (stalled >= kWriteTimeout) break;
      const auto stall_ends = Clock::now() + (kWriteTimeout - stalled);
      if (run_until([&] { return outcome->done || interrupted(); }, stall_ends)) {
        if (outcome->done) return outcome->ec;
        break;
      }
      if (Clock::now() < stall_ends) break;  // the I/O context ran dry: nothing can move the write on
    }
    const error_code given_up = abandon(*outcome);
    // A write that ended whole just as it was given up was written: its caller must not take it for lost.
    return outcome->done && !outcome->ec ? error_code{} : given_up;
  }

 private:
  tcp::socket& lowest() { return boost::beast::get_lowest_layer(ws_); }

  // Text of Beast's own request, which it holds in writable blocks of its allocator.
  static std::span<char> writable(boost::beast::string_view text) {
    return {const_cast<char*>(text.data()), text.size()};
  }

  bool interrupted() const { return interrupt_ != nullptr && interrupt_->fired(); }

  // While an operation runs, the attempt's interrupt wakes the I/O context so that the operation sees it at once.
  class WakeOnInterrupt {
   public:
    explicit WakeOnInterrupt(Session& session) : interrupt_(session.interrupt_) {
      if (interrupt_ != nullptr) interrupt_->set_waker([&ioc = session.ioc_] { asio::post(ioc, [] {}); });
    }
    ~WakeOnInterrupt() {
      if (interrupt_ != nullptr) interrupt_->clear_waker();
    }
    WakeOnInterrupt(const WakeOnInterrupt&) = delete;
    WakeOnInterrupt& operator=(const WakeOnInterrupt&) = delete;

   private:
    const name_lookup::Interrupt* interrupt_;
  };

  // An operation that ran out of time or was interrupted: the transport is closed and the operation let finish.
  error_code abandon(const Outcome& outcome) {
    abort_transport();
    run_until([&] { return outcome.done; }, Clock::now() + std::chrono::seconds(1));
    return interrupted() ? asio::error::operation_aborted : asio::error::timed_out;
  }

  void abort_transport() {
    error_code ignored;
    lowest().close(ignored);
  }

  template <class Initiate>
  std::shared_ptr<Outcome> start(Initiate&& initiate) {
    auto outcome = std::make_shared<Outcome>();
    initiate([outcome](error_code ec, auto&&...) {
      outcome->done = true;
      outcome->ec = ec;
    });
    // Only the operations still under way are kept for the drain: at most a read, a write and a close, so that a
    // long connection's memory does not grow with the frames it moves.
    std::erase_if(pending_, [](const auto& earlier) { return earlier->done; });
    pending_.push_back(outcome);
    return outcome;
  }

  template <class Done>
  bool run_until(Done&& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (ioc_.stopped()) ioc_.restart();
      // Over TLS the loop's handlers run OpenSSL: one turn a slice, so that the process's exit is never held up
      // for longer than a slice by a quiet connection.
      std::optional<OpensslTurn> turn;
      if constexpr (kTls) {
        if (!turn.emplace(OpensslTurn::Try{}).held()) {
          turn->stop_if_refused();
          return false;
        }
      }
      const auto until = kTls ? std::min(deadline, Clock::now() + kOpensslSlice) : deadline;
      if (ioc_.run_one_until(until) == 0 && ioc_.stopped()) return done();
    }
    return true;
  }
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;
  static constexpr auto kOpensslSlice = std::chrono::milliseconds(50);

  // Lets every started operation finish (they fail fast once the transport is closed) until the deadline; what the
  // closing made ready runs even past it. One that has not finished by then is dropped with the I/O context.
  void drain(Clock::time_point deadline) {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
    run_until(
        [&] {
          std::erase_if(pending_, [](const auto& outcome) { return outcome->done; });
          return pending_.empty();
        },
        deadline);
  }

  // A code past 4999 is no close code at all (Beast lets it through): the peer broke the protocol.
  Received closed() const {
    const auto code = static_cast<int32_t>(ws_.reason().code);
    if (code > 4999) return failed();
    Received closed;
    closed.kind = Received::Kind::Closed;
    closed.close_code = code == websocket::close_code::none ? 1005 : code;
    return closed;
  }

  static Received failed() {
    Received failed;
    failed.kind = Received::Kind::Failed;
    return failed;
  }

  // The stream is closing while its read waits: the peer sent its close frame, or Beast failed the stream (the
  // peer broke the protocol) and sent its own. Either way Beast now reads on for the peer's side of the closing,
  // which a silent peer never gives. The connection is over: its transport is closed so that the pending read
  // ends at once, and the ending is the peer's close if it sent one, else a failure.
  Received given_up() {
    abort_transport();
    return peer_closed_ ? closed() : failed();
  }

  void start_read() {
    buffer_.clear();
    reading_ = start([&](auto handler) { ws_.async_read(buffer_, handler); });
  }

  std::optional<OpensslTurn> freeing_;  // first, so that it ends after every member below
  asio::io_context ioc_{1};
  std::unique_ptr<ssl::context> tls_;
  websocket::stream<WatchedStream<NextLayer>> ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Outcome> reading_;
  std::vector<std::shared_ptr<Outcome>> pending_;
  std::atomic<bool> woken_{false};
  bool peer_closed_ = false;
  std::optional<Clock::time_point> end_by_;  // set by shut_down
  const name_lookup::Interrupt* interrupt_ = nullptr;  // the attempt's stop, from its URL; outlives the session
};

}  // namespace vesk::kit::socket::detail

// A noted write's handler runs where, and allocates as, the handler it wraps would.
template <template <typename, typename> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, vesk::kit::socket::detail::NotedWrite<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const vesk::kit::socket::detail::NotedWrite<Handler>& noted) noexcept {
    return Associator<Handler, DefaultCandidate>::get(noted.handler);
  }
  static auto get(const vesk::kit::socket::detail::NotedWrite<Handler>& noted,
                  const DefaultCandidate& candidate) noexcept {
    return Associator<Handler, DefaultCandidate>::get(noted.handler, candidate);
  }
};
