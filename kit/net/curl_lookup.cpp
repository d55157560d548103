#include "kit/net/curl_lookup.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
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

std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  const std::unique_ptr<char, UrlPartFree> owned(text);
  return std::string(text);
}

bool is_http_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::optional<std::string> resolve_line(std::string_view url, std::chrono::milliseconds limit,
                                        const name_lookup::Interrupt* interrupt) {
  const std::unique_ptr<CURLU, ParsedUrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
  const auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
  const auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !is_http_scheme(*scheme) || !host || host->empty() || !port) return std::nullopt;
  if (host->front() == '[' || name_lookup::is_literal(*host)) return std::nullopt;

  // Nothing was sent when the name could not be looked up.
  const auto lookup_failed = [&](const std::string& reason) {
    KitError failed{KitError::Network{"name lookup of " + *host + ": " + reason}};
    failed.may_have_arrived = false;
    return failed;
  };
  std::vector<name_lookup::Address> found;
  try {
    found = name_lookup::addresses(*host, *port, limit, interrupt);
  } catch (const name_lookup::Failure& e) {
    throw lookup_failed(e.what());
  }
  std::string line = *host + ":" + *port + ":";
  bool first = true;
  for (const auto& address : found) {
    const std::string text = name_lookup::numeric_host(address);
    if (text.empty()) continue;
    if (!first) line += ',';
    line += address.storage.ss_family == AF_INET6 ? "[" + text + "]" : text;
    first = false;
  }
  if (first) throw lookup_failed("no address");
  return line;
}

long remaining_ms(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point since) {
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>((limit - spent).count(), 1));
}

}  // namespace vesk::kit::http
