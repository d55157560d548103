#include "kit/net/curl_lookup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kit/kit_error.h"

namespace vesk::kit::http {
namespace {

struct ParsedUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct UrlPartFree {
  void operator()(char* part) const { curl_free(part); }
};
using ParsedUrl = std::unique_ptr<CURLU, ParsedUrlFree>;

std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  const std::unique_ptr<char, UrlPartFree> owned(text);
  return std::string(text);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_text_any_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// A URL's scheme (lower case), host (IPv6 without brackets) and port, when libcurl would speak http(s) to it.
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Target> http_target(std::string_view url) {
  const ParsedUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
  auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  std::ranges::transform(*scheme, scheme->begin(), lower);
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return Target{*scheme, *host, *port};
}

// A proxy setting as libcurl reads one: "[scheme://][user:password@]host[:port]"; no scheme means http, no port
// 443 for https and 1080 for the rest.
std::optional<Target> proxy_target(const std::string& setting) {
  const std::string url = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  const ParsedUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::ranges::transform(*scheme, scheme->begin(), lower);
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  auto port = url_part(parsed.get(), CURLUPART_PORT, 0);
  if (!port) port = *scheme == "https" ? "443" : "1080";
  return Target{*scheme, *host, *port};
}

// The target's own name is looked up by the proxy, except through socks4 and socks5 (not socks4a, socks5h).
bool proxy_looks_up_target(const std::string& proxy_scheme) {
  return proxy_scheme != "socks4" && proxy_scheme != "socks5";
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): libcurl read it the same way
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An address pattern of `no_proxy` ("192.0.2.0/24", "::1") against an address literal host.
bool address_matches(const std::string& host, std::string pattern) {
  int bits = -1;
  if (const auto slash = pattern.find('/'); slash != std::string::npos) {
    bits = std::atoi(pattern.c_str() + slash + 1);
    pattern.resize(slash);
  }
  std::array<unsigned char, 16> a{};
  std::array<unsigned char, 16> b{};
  const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(family, host.c_str(), a.data()) != 1 || inet_pton(family, pattern.c_str(), b.data()) != 1) {
    return false;
  }
  const int width = family == AF_INET6 ? 128 : 32;
  if (bits < 0 || bits > width) bits = width;
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

// libcurl's reading of `no_proxy`: "*" alone names every host; otherwise entries split at commas and blanks, a
// name matching the host or a dot-separated tail of it (a leading dot ignored, any letter case), an address or
// address range matching an address literal host.
bool no_proxy_names(std::string_view list, std::string host) {
  if (list.empty()) return false;
  if (list == "*") return true;
  const bool literal = name_lookup::is_literal(host);
  if (!literal && !host.empty() && host.back() == '.') host.pop_back();
  std::size_t at = 0;
  while (at < list.size()) {
    const auto end = list.find_first_of(", \t", at);
    std::string_view entry = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (literal) {
      if (address_matches(host, std::string(entry))) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    const std::string_view tail = std::string_view(host).substr(host.size() - entry.size());
    const bool on_dot = entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.';
    if (on_dot && same_text_any_case(tail, entry)) return true;
  }
  return false;
}

KitError lookup_failed(const std::string& host, const std::string& reason) {
  KitError failed{KitError::Network{"name lookup of " + host + ": " + reason}};
  failed.may_have_arrived = false;  // nothing was sent
  return failed;
}

// "host:port:address,address" for a name (none for an address literal).
std::optional<std::string> line_for(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                                    const name_lookup::Interrupt* interrupt) {
  if (name_lookup::is_literal(host)) return std::nullopt;
  std::vector<name_lookup::Address> found;
  try {
    found = name_lookup::addresses(host, port, limit, interrupt);
  } catch (const name_lookup::Failure& e) {
    throw lookup_failed(host, e.what());
  }
  std::string line = host + ":" + port + ":";
  bool first = true;
  for (const auto& address : found) {
    const std::string text = name_lookup::numeric_host(address);
    if (text.empty()) continue;
    if (!first) line += ',';
    line += address.storage.ss_family == AF_INET6 ? "[" + text + "]" : text;
    first = false;
  }
  if (first) throw lookup_failed(host, "no address");
  return line;
}

void append(ResolveList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

}  // namespace

std::optional<std::string> resolve_line(std::string_view url, std::chrono::milliseconds limit,
                                        const name_lookup::Interrupt* interrupt) {
  const auto target = http_target(url);
  if (!target) return std::nullopt;
  return line_for(target->host, target->port, limit, interrupt);
}

std::string environment_proxy(std::string_view url) {
  const auto target = http_target(url);
  if (!target) return "";
  const auto no_proxy = environment("no_proxy") ? environment("no_proxy") : environment("NO_PROXY");
  if (no_proxy && no_proxy_names(*no_proxy, target->host)) return "";
  // HTTP_PROXY in upper case is never read: a CGI program's environment carries a client's "Proxy:" header there.
  auto proxy = environment(target->scheme == "https" ? "https_proxy" : "http_proxy");
  if (!proxy && target->scheme == "https") proxy = environment("HTTPS_PROXY");
  if (!proxy) proxy = environment("all_proxy");
  if (!proxy) proxy = environment("ALL_PROXY");
  return proxy.value_or("");
}

ResolveList pin_route(CURL* easy, std::string_view url, std::chrono::milliseconds limit,
                      const name_lookup::Interrupt* interrupt) {
  // The second lookup (the URL's host behind a socks proxy) has what the first left of the limit.
  const auto started = std::chrono::steady_clock::now();
  bool first_lookup = true;
  const auto left = [&] {
    return std::exchange(first_lookup, false) ? limit : std::chrono::milliseconds(remaining_ms(limit, started));
  };
  ResolveList lines;
  const std::string proxy = environment_proxy(url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the choice above is final: libcurl reads no `no_proxy` itself
  bool target_looked_up_here = true;
  if (!proxy.empty()) {
    const auto through = proxy_target(proxy);
    if (!through) return lines;  // libcurl refuses it before looking anything up
    if (!name_lookup::is_literal(through->host)) {
      if (auto line = line_for(through->host, through->port, left(), interrupt)) append(lines, *line);
    }
    target_looked_up_here = !proxy_looks_up_target(through->scheme);
  }
  if (target_looked_up_here) {
    if (auto line = resolve_line(url, left(), interrupt)) append(lines, *line);
  }
  curl_easy_setopt(easy, CURLOPT_RESOLVE, lines.get());
  return lines;
}

long remaining_ms(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point since) {
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>((limit - spent).count(), 1));
}

}  // namespace vesk::kit::http
