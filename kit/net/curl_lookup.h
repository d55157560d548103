#pragma once
// Every libcurl transfer of the library is handed its addresses: libcurl's own resolver gives up a lookup after its
// connect time-out but then waits for the lookup's thread before the transfer returns, so a name server that never
// answers would hold the call for good. Names are looked up through the library's one shared lookup instead
// (name_lookup), bounded and woken by a stop, and the addresses go to libcurl as CURLOPT_RESOLVE lines: the URL's
// host, and the host of a proxy named in the environment, which libcurl would otherwise look up itself.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/net/name_lookup.h"

namespace vesk::kit::http {

// The CURLOPT_RESOLVE line for `url`'s host and port ("host:port:address,address", IPv6 addresses in brackets),
// looked up within `limit`; none when libcurl looks nothing up for it (an address literal) or will refuse the URL
// itself. Throws KitError::Network "name lookup of <host>: <reason>" when no address comes.
std::optional<std::string> resolve_line(std::string_view url, std::chrono::milliseconds limit,
                                        const name_lookup::Interrupt* interrupt = nullptr);

// The proxy libcurl would take from the environment for `url` (as it reads it: `http_proxy` in lower case only,
// `https_proxy` or `HTTPS_PROXY`, then `all_proxy` or `ALL_PROXY`; none when `no_proxy` or `NO_PROXY` names the
// host, or for an empty setting); "" when none.
std::string environment_proxy(std::string_view url);

struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ResolveList = std::unique_ptr<curl_slist, CurlListFree>;

// Looks up, within `limit`, every name libcurl would look up for `url` (the proxy's and, unless the proxy looks it
// up, the URL's host), and sets the transfer's CURLOPT_PROXY (the environment's proxy, or "" for none),
// CURLOPT_NOPROXY ("": libcurl reads no environment, so what it reaches is what was looked up here) and
// CURLOPT_RESOLVE. The list must outlive the transfer's start. Throws as resolve_line.
ResolveList pin_route(CURL* easy, std::string_view url, std::chrono::milliseconds limit,
                      const name_lookup::Interrupt* interrupt = nullptr);

// What is left of `limit` once `since` has passed, at least 1 ms (0 would mean no limit to libcurl).
long remaining_ms(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point since);

}  // namespace vesk::kit::http
