#pragma once
// The connector's own parts, shared by its files: the parsed URL, the failure that becomes the
// network error, and the two openers. Holds no Beast or Asio, so the URL rules compile without them.

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/net/name_lookup.h"
#include "kit/net/socket_connect.h"
#include "kit/wiped.h"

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
  wiped::Text target;       // path and query; a query may carry a single-use token, zeroed when it goes
  const name_lookup::Interrupt* interrupt = nullptr;  // ends the attempt's waits when it fires; none: never
};

using Address = name_lookup::Address;

// The addresses of `host` and `port` in the resolver's order, through the library's one shared lookup: at most
// `limit`, ended at once by `interrupt`. Throws ConnectFailure with the lookup's reason.
std::vector<Address> look_up(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                             const name_lookup::Interrupt* interrupt = nullptr);

// Each in its own file: Beast's templates over one transport each.
std::unique_ptr<Connection> open_plain(const WsUrl& url, const UpgradeHeaders& headers);
std::unique_ptr<Connection> open_tls(const WsUrl& url, const UpgradeHeaders& headers);

}  // namespace vesk::kit::socket::detail
