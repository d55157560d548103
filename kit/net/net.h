// Web-socket URLs and heartbeat frames of the live connections.
#pragma once

#include <string>
#include <string_view>

namespace vesk::kit::net {

// The base without its trailing slashes, its http(s) scheme turned into ws(s), followed by the path as it is.
std::string ws_url(std::string_view base_url, std::string_view path);

// Whether the text is one JSON object whose "type" member is the string "hb".
bool is_heartbeat(std::string_view text);

}  // namespace vesk::kit::net
