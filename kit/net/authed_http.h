#pragma once
// Authenticated requests: the session token from a TokenSource in a header on
// every call, and every answer outside 200-299 turned into KitError::Api.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/net/authed_http.api.h"
#include "kit/ffi/object.h"
#include "kit/net/http.h"

namespace vesk::kit {

class AuthedHttp : public ffi::Object {
 public:
  static constexpr std::string_view kDefaultTokenHeader = "x-session-token";

  static ffi::Ref<AuthedHttp> create(std::string base_url, std::shared_ptr<TokenSource> token,
                                     std::optional<std::string> token_header,
                                     std::optional<std::string> auth_invalid_header);
  static ffi::Ref<AuthedHttp> with_token(std::string base_url, std::shared_ptr<TokenSource> token);

  AuthedHttp(std::string base_url, std::shared_ptr<TokenSource> token, std::string token_header,
             std::optional<std::string> auth_invalid_header);

  const std::string& base_url() const { return base_url_; }

  // `path` must begin with "/" (KitError::InvalidInput otherwise), so that the
  // token only ever goes to this base's host. Headers and query go in list order.
  // The token's copies are zeroed as the call ends; the answer body zeroes itself.
  // `reuse` says which connections the request may go on (http::Reuse).
  wiped::Text request(std::string_view method, std::string_view path, const std::optional<std::string>& body_json,
                      const http::Pairs& query, const http::Pairs& headers,
                      http::Reuse reuse = http::Reuse::by_method) const;
  std::string upload(std::string_view path, std::span<const std::uint8_t> bytes, std::string_view mime,
                     const http::Pairs& query) const;
  std::string ws_url(std::string_view path) const;

  // The exported forms: each map is sent sorted by key.
  std::string request_with_maps(std::string method, std::string path, std::optional<std::string> body_json,
                                std::optional<std::map<std::string, std::string>> query,
                                std::optional<std::map<std::string, std::string>> headers) const;
  std::string upload_with_map(std::string path, std::vector<std::uint8_t> bytes, std::string mime,
                              std::optional<std::map<std::string, std::string>> query) const;

 private:
  // The token header (when the token is not empty), first in a new list.
  http::Pairs token_headers() const;

  const std::string base_url_;
  const std::shared_ptr<TokenSource> token_;
  const std::string token_header_;
  const std::optional<std::string> auth_invalid_header_;
};

}  // namespace vesk::kit
