// Web-socket URLs and heartbeat frames of the live connections.
#pragma once

#include <string>
#include <string_view>

namespace vesk::kit::net {

// The base without its trailing slashes, its http(s) scheme turned into ws(s), followed by the path as it is.
std::string ws_url(std::string_view base_url, std::string_view path);

// The same for a path that carries a single-use token: `before`, the token percent-encoded, then `after`. Made in
// one block of its exact size and no other: the caller zeroes it once spent, and no copy of the token is left.
std::string ws_url_with_token(std::string_view base_url, std::string_view before, std::string_view token,
                              std::string_view after);

// Whether the text is one JSON object whose "type" member is the string "hb".
bool is_heartbeat(std::string_view text);

}  // namespace vesk::kit::net
