/*
 * Decides by text alone whether a URL may carry secrets: the TLS scheme passes with anything after
 * it, the plain one only with a loopback authority. Schemes are matched in lower case only, hosts
 * in either case.
 */
#include "kit/net/cleartext.h"

#include <array>
#include <string>

namespace vesk::kit::net {
namespace {

// The authority after the scheme is exactly a loopback host, with an optional port, then the path or the end.
bool loopback_after(std::string_view rest) {
  const std::size_t end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end));
  if (authority.find('@') != std::string::npos) return false;
  for (char& c : authority) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view host : std::array<std::string_view, 3>{"localhost", "127.0.0.1", "[::1]"}) {
    if (!authority.starts_with(host)) continue;
    const std::string_view port = std::string_view(authority).substr(host.size());
    if (port.empty()) return true;
    // Whatever follows the host must be a port, so "localhost.example.org" does not pass.
    if (port[0] != ':') continue;
    bool digits = true;
    for (char c : port.substr(1)) digits = digits && c >= '0' && c <= '9';
    return digits;
  }
  return false;
}

bool secure(std::string_view url, std::string_view tls, std::string_view plain) {
  if (url.starts_with(tls)) return url.size() > tls.size();
  return url.starts_with(plain) && loopback_after(url.substr(plain.size()));
}

}  // namespace

bool secure_http_url(std::string_view url) { return secure(url, "https://", "http://"); }
bool secure_ws_url(std::string_view url) { return secure(url, "wss://", "ws://"); }

}  // namespace vesk::kit::net
