// The web-socket session over TLS, trusting only the built-in roots.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "kit/net/socket_session.h"
#include "kit/net/tls_plaintext.h"
#include "kit/net/trusted_roots.h"
#include "kit/process/openssl_gate.h"

namespace vesk::kit::socket::detail {
namespace {

using TlsSession = Session<ssl::stream<tcp::socket>>;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The error's own message is the fallback: it stands when no turn is held, when the error is of
// another category, or when OpenSSL has no reason text for the code.
std::string describe_tls_failure(const error_code& ec) {
  std::string text = ec.message();
  const OpensslTurn turn(OpensslTurn::Try{});  // OpenSSL's reason texts go with its clean-up
  turn.stop_if_refused();
  if (turn.held() && ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) text = reason;
  }
  return text;
}

std::unique_ptr<ssl::context> make_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  // Without this a client finishes the handshake even when the certificate fails its checks.
  context->set_verify_mode(ssl::verify_peer);
  ::vesk::kit::net::cleanse_plaintext(context->native_handle());
  const std::string roots = trusted_roots::pem();
  context->add_certificate_authority(asio::buffer(roots));
  return context;
}

void handshake_tls(TlsSession& session, const WsUrl& url) {
  auto& stream = session.transport();
  {
    const OpensslTurn turn;  // the handshake itself takes one a slice
    // The server name extension carries DNS names only, so an address goes without it; the
    // callback below still checks the certificate against either kind of host.
    if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(url.host));
  }
  const auto ec =
      session.run([&](auto handler) { stream.async_handshake(ssl::stream_base::client, handler); }, kConnectTimeout);
  if (ec) throw ConnectFailure(describe_tls_failure(ec));
}

}  // namespace

// TCP, then TLS, then the upgrade, so the target and headers are sent only once the handshake has
// succeeded. The turn covers just the making of the context and session, and ends before the waits
// on the network.
std::unique_ptr<Connection> open_tls(const WsUrl& url, const UpgradeHeaders& headers) {
  std::unique_ptr<TlsSession> session;
  {
    const OpensslTurn turn;
    session = std::make_unique<TlsSession>(make_tls_context());
  }
  session->connect_tcp(url);
  handshake_tls(*session, url);
  session->handshake_websocket(url, headers);
  return session;
}

}  // namespace vesk::kit::socket::detail
