#include "kit/net/socket_connect.h"

#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/kit_error.h"
#include "kit/net/socket_url.h"

namespace vesk::kit::socket {
namespace {

using detail::ConnectFailure;
using detail::WsUrl;

// Folds ASCII letters only, independent of the locale, so "WSS" matches "wss".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

WsUrl parse_ws_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  // Without "://" the scheme is empty and the checks below throw, so scheme_end + 3 is only
  // reached with a real position.
  const std::string_view scheme = scheme_end == std::string::npos ? std::string_view{} : std::string_view(url).substr(0, scheme_end);
  WsUrl parsed;
  if (equals_ignoring_case(scheme, "wss")) {
    parsed.tls = true;
  } else if (!equals_ignoring_case(scheme, "ws")) {
    throw ConnectFailure("not a ws:// or wss:// URL");
  }
  // The path and query may carry a token: they are read in place and copied once, into a text zeroed as it goes.
  const std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, authority_end));
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  path = path.substr(0, path.find('#'));
  wiped::Text target;
  // Room for the path and a possible leading slash, so that the appends need no reallocation.
  target.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') target += '/';
  target.append(path.data(), path.size());
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string host = authority;
  std::string port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon inside the brackets belongs to an IPv6 address: in "[::1]" the last colon comes before
  // the bracket, so there is no port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Built before the brackets are stripped: the Host header needs them, the name lookup does not.
  parsed.host_header = port.empty() ? host : host + ":" + port;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) throw ConnectFailure("no host");
  parsed.host = std::move(host);
  parsed.port = port.empty() ? (parsed.tls ? "443" : "80") : port;
  parsed.target = std::move(target);
  return parsed;
}

// The URL as a failure names it: without its query, which may carry a single-use token.
std::string url_without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// A header line that could end the request head early, or smuggle another line into it, is refused.
void check_headers(const UpgradeHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw ConnectFailure("invalid header");
    }
  }
}

}  // namespace

namespace detail {

std::vector<Address> look_up(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                             const name_lookup::Interrupt* interrupt) {
  try {
    return name_lookup::addresses(host, port, limit, interrupt);
  } catch (const name_lookup::Failure& e) {
    // Rethrown as ConnectFailure so that connect's handler puts the URL in front of it.
    throw ConnectFailure(e.what());
  }
}

}  // namespace detail

std::string clip_close_reason(std::string reason) {
  if (reason.size() <= kMaxCloseReason) return reason;
  // reason[cut] is the first byte dropped. If a three-byte character starts at 122, byte 123 is a
  // continuation byte, so cut steps back to 122 and the whole character goes.
  std::size_t cut = kMaxCloseReason;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

std::unique_ptr<Connection> connect(const std::string& url) { return connect(url, {}); }

std::unique_ptr<Connection> connect(const std::string& url, const UpgradeHeaders& headers) {
  return connect(url, headers, nullptr);
}

std::unique_ptr<Connection> connect(const std::string& url, const UpgradeHeaders& headers,
                                    const name_lookup::Interrupt* interrupt) {
  try {
    WsUrl parsed = parse_ws_url(url);
    // Session::connect_tcp keeps this pointer, and later writes consult it too, so the interrupt
    // must outlive the returned connection.
    parsed.interrupt = interrupt;
    check_headers(headers);
    return parsed.tls ? detail::open_tls(parsed, headers) : detail::open_plain(parsed, headers);
  } catch (const detail::ConnectFailure& e) {
    throw KitError{KitError::Network{url_without_query(url) + ": " + e.what()}};
  } catch (const boost::system::system_error& e) {
    throw KitError{KitError::Network{url_without_query(url) + ": " + e.code().message()}};
  }
}

}  // namespace vesk::kit::socket
