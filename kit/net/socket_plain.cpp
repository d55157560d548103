// The web-socket session over plain TCP.
#include "kit/net/socket_session.h"

namespace vesk::kit::socket::detail {

std::unique_ptr<Connection> open_plain(const WsUrl& url, const UpgradeHeaders& headers) {
  auto session = std::make_unique<Session<tcp::socket>>();
  session->connect_tcp(url);
  session->handshake_websocket(url, headers);
  return session;
}

}  // namespace vesk::kit::socket::detail
