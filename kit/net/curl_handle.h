// Every libcurl easy handle of the library is made here (scripts/check-curl-handles refuses one made anywhere
// else), so that each speaks HTTP/1.1 and no other version, whatever the server offers. Over HTTP/2 libcurl hands
// headers and bodies to nghttp2, which allocates with plain malloc, outside the zeroing memory functions
// (`curl_memory`): a copy of every header (the session token among them) freed unwiped after each request, the
// token kept in the connection's HPACK table for as long as the connection is cached, and request bodies (refresh
// tokens, mailed codes) left in its outbound buffer. Most HTTPS front ends offer h2 in ALPN; this handle offers
// only http/1.1.
#pragma once

#include <curl/curl.h>

namespace vesk::kit::net {

// A new easy handle held to HTTP/1.1 (CURLOPT_HTTP_VERSION), or null when libcurl cannot make one.
CURL* new_easy_handle();

}  // namespace vesk::kit::net
