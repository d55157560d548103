#include "kit/net/socket_connect.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <utility>

#include "kit/kit_error.h"
#include "kit/net/trusted_roots.h"

namespace vesk::kit::socket {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A reason why connecting failed; becomes the detail after "<url>: ".
struct ConnectFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WsUrl {
  bool tls = false;
  std::string host;         // for look-up, TLS name and certificate check (no brackets)
  std::string port;
  std::string host_header;  // as the URL writes it
  std::string target;       // path and query
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

WsUrl parse_ws_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::string_view scheme = scheme_end == std::string::npos ? std::string_view{} : std::string_view(url).substr(0, scheme_end);
  WsUrl parsed;
  if (equals_ignoring_case(scheme, "wss")) {
    parsed.tls = true;
  } else if (!equals_ignoring_case(scheme, "ws")) {
    throw ConnectFailure("not a ws:// or wss:// URL");
  }
  const std::string rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authority_end);
  std::string target = authority_end == std::string::npos ? "" : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string host = authority;
  std::string port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  parsed.host_header = port.empty() ? host : host + ":" + port;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) throw ConnectFailure("no host");
  parsed.host = std::move(host);
  parsed.port = port.empty() ? (parsed.tls ? "443" : "80") : port;
  parsed.target = std::move(target);
  return parsed;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One asynchronous operation's outcome, shared with its handler so that a handler that runs late
// never writes into a finished call.
struct Outcome {
  bool done = false;
  error_code ec;
};

template <class NextLayer>
class Session final : public Connection {
 public:
  Session() : ws_(ioc_) {}
  explicit Session(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)), ws_(ioc_, *tls_) {}

  ~Session() override {
    abort_transport();
    drain(std::chrono::seconds(1));
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  void connect_tcp(const WsUrl& url) {
    tcp::resolver resolver{ioc_};
    error_code ec;
    const auto addresses = resolver.resolve(url.host, url.port, ec);
    if (ec) throw ConnectFailure(ec.message());
    if (addresses.empty()) throw ConnectFailure("no address");
    error_code last;
    for (const auto& entry : addresses) {
      last = run([&](auto handler) { lowest().async_connect(entry.endpoint(), handler); }, kConnectTimeout);
      if (!last) break;
      error_code ignored;
      lowest().close(ignored);
    }
    if (last) throw ConnectFailure(last.message());
    error_code ignored;
    lowest().set_option(tcp::no_delay(true), ignored);
  }

  void handshake_tls(const WsUrl& url) {
    auto& stream = ws_.next_layer();
    if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    const auto ec = run([&](auto handler) { ws_.next_layer().async_handshake(ssl::stream_base::client, handler); },
                        kConnectTimeout);
    if (ec) throw ConnectFailure(describe_tls_failure(ec));
  }

  void handshake_websocket(const WsUrl& url, const UpgradeHeaders& headers) {
    ws_.read_message_max(kMaxMessageBytes);
    if (!headers.empty()) {
      ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.insert(name, value);
      }));
    }
    // Bounds the opening and the closing handshakes; an open connection has no idle limit.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kConnectTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    const auto ec =
        run([&](auto handler) { ws_.async_handshake(url.host_header, url.target, handler); }, kConnectTimeout);
    if (ec) throw ConnectFailure(ec.message());
  }

  Received read(std::chrono::milliseconds wait) override {
    if (!reading_) start_read();
    run_until([&] { return reading_->done || woken_.exchange(false); }, Clock::now() + wait);
    if (!reading_->done) return {};
    const error_code ec = reading_->ec;
    reading_.reset();
    if (!ec) {
      Received message;
      message.kind = ws_.got_text() ? Received::Kind::Text : Received::Kind::Binary;
      message.data = boost::beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      return message;
    }
    if (ec == websocket::error::closed) {
      const auto code = static_cast<int32_t>(ws_.reason().code);
      Received closed;
      closed.kind = Received::Kind::Closed;
      closed.close_code = code == websocket::close_code::none ? 1005 : code;
      return closed;
    }
    Received failed;
    failed.kind = Received::Kind::Failed;
    return failed;
  }

  void wake() override {
    woken_ = true;
    asio::post(ioc_, [] {});  // returns the loop's run_one_until to look at woken_
  }

  bool write(bool binary, const std::string& data) override {
    ws_.binary(binary);
    return !run([&](auto handler) { ws_.async_write(asio::buffer(data), handler); }, kConnectTimeout);
  }

  void shut_down(std::optional<CloseFrame> frame, std::chrono::milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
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
    drain(std::chrono::seconds(1));
  }

 private:
  tcp::socket& lowest() { return boost::beast::get_lowest_layer(ws_); }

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
    pending_.push_back(outcome);
    return outcome;
  }

  // Runs one operation to its end; past `limit` the transport is closed and the result is timed_out.
  template <class Initiate>
  error_code run(Initiate&& initiate, Clock::duration limit) {
    auto outcome = start(std::forward<Initiate>(initiate));
    if (run_until([&] { return outcome->done; }, Clock::now() + limit)) return outcome->ec;
    abort_transport();
    run_until([&] { return outcome->done; }, Clock::now() + std::chrono::seconds(1));
    return asio::error::timed_out;
  }

  template <class Done>
  bool run_until(Done&& done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one_until(deadline) == 0 && ioc_.stopped()) return done();
    }
    return true;
  }

  // Lets every started operation finish (they fail fast once the transport is closed).
  void drain(Clock::duration limit) {
    run_until(
        [&] {
          std::erase_if(pending_, [](const auto& outcome) { return outcome->done; });
          return pending_.empty();
        },
        Clock::now() + limit);
  }

  void start_read() {
    buffer_.clear();
    reading_ = start([&](auto handler) { ws_.async_read(buffer_, handler); });
  }

  static std::string describe_tls_failure(const error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) text = reason;
    }
    return text;
  }

  asio::io_context ioc_{1};
  std::unique_ptr<ssl::context> tls_;
  websocket::stream<NextLayer> ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Outcome> reading_;
  std::vector<std::shared_ptr<Outcome>> pending_;
  std::atomic<bool> woken_{false};
};

std::unique_ptr<ssl::context> make_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  const std::string roots = trusted_roots::pem();
  context->add_certificate_authority(asio::buffer(roots));
  return context;
}

std::unique_ptr<Connection> open_plain(const WsUrl& url, const UpgradeHeaders& headers) {
  auto session = std::make_unique<Session<tcp::socket>>();
  session->connect_tcp(url);
  session->handshake_websocket(url, headers);
  return session;
}

std::unique_ptr<Connection> open_tls(const WsUrl& url, const UpgradeHeaders& headers) {
  auto session = std::make_unique<Session<ssl::stream<tcp::socket>>>(make_tls_context());
  session->connect_tcp(url);
  session->handshake_tls(url);
  session->handshake_websocket(url, headers);
  return session;
}

// A header line that could end the request head early, or smuggle another line into it, is refused.
void check_headers(const UpgradeHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw ConnectFailure("invalid header");
    }
  }
}

}  // namespace

std::string clip_close_reason(std::string reason) {
  if (reason.size() <= kMaxCloseReason) return reason;
  std::size_t cut = kMaxCloseReason;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

std::unique_ptr<Connection> connect(const std::string& url) { return connect(url, {}); }

std::unique_ptr<Connection> connect(const std::string& url, const UpgradeHeaders& headers) {
  try {
    const WsUrl parsed = parse_ws_url(url);
    check_headers(headers);
    return parsed.tls ? open_tls(parsed, headers) : open_plain(parsed, headers);
  } catch (const ConnectFailure& e) {
    throw KitError{KitError::Network{url + ": " + e.what()}};
  } catch (const boost::system::system_error& e) {
    throw KitError{KitError::Network{url + ": " + e.code().message()}};
  }
}

}  // namespace vesk::kit::socket
