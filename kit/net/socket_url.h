#pragma once
// The connector's own parts, shared by its files: the parsed URL, the failure that becomes the
// network error, and the two openers. Holds no Beast or Asio, so the URL rules compile without them.

#include <memory>
#include <stdexcept>
#include <string>

#include "kit/net/socket_connect.h"

namespace vesk::kit::socket::detail {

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

// Each in its own file: Beast's templates over one transport each.
std::unique_ptr<Connection> open_plain(const WsUrl& url, const UpgradeHeaders& headers);
std::unique_ptr<Connection> open_tls(const WsUrl& url, const UpgradeHeaders& headers);

}  // namespace vesk::kit::socket::detail
