// Where secrets may travel: https anywhere, plain http only to this machine's loopback host.
#pragma once

#include <string_view>

namespace vesk::kit::net {

// "https://…", or "http://" to exactly localhost, 127.0.0.1 or [::1] (a port and a path may follow).
bool secure_http_url(std::string_view url);
// The same rule for web sockets: "wss://…", or "ws://" to a loopback host.
bool secure_ws_url(std::string_view url);

}  // namespace vesk::kit::net
