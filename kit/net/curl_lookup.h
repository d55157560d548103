#pragma once
// Every libcurl transfer of the library is handed its addresses: libcurl's own resolver gives up a lookup after its
// connect time-out but then waits for the lookup's thread before the transfer returns, so a name server that never
// answers would hold the call for good. Names are looked up through the library's one shared lookup instead
// (name_lookup), bounded and woken by a stop, and the addresses go to libcurl as a CURLOPT_RESOLVE line.

#include <chrono>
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

// What is left of `limit` once `since` has passed, at least 1 ms (0 would mean no limit to libcurl).
long remaining_ms(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point since);

}  // namespace vesk::kit::http
