#include "src/api/upload_url.h"

#include <curl/curl.h>

#include <optional>
#include <string>

#include "kit/net/cleartext.h"
#include "src/api/instance.h"
#include "src/error.h"

namespace kestrin {
namespace {

// The host libcurl will connect to, ASCII letters lowered; none when libcurl does not read the text as a URL.
std::optional<std::string> connect_host(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out.emplace(host);
    for (char& c : *out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return out;
}

// Plain http only to a loopback host, by the kit's cleartext rule, and to the host libcurl connects to as well.
bool is_loopback_http(std::string_view url) {
  if (!vesk::kit::net::secure_http_url(url) || !url.starts_with("http://")) return false;
  const std::optional<std::string> host = instance::host_of(url);
  const std::optional<std::string> connects_to = connect_host(url);
  return host && connects_to && *host == *connects_to;
}

}  // namespace

void check_upload_url(std::string_view url) {
  if (url.starts_with("https://") || is_loopback_http(url)) return;
  throw KestrinError{KestrinError::InvalidInput{"upload URL: must be an https URL"}};
}

}  // namespace kestrin
