/*
 * Sends HTTP requests to one base URL with the session token attached, and throws on refusals.
 * `request` and `upload` follow the same path: check the path, build a new header list around the
 * current token, register it for zeroing, exchange, then look at the status. The exported map
 * forms only flatten their maps into pairs and call these two. All members are const, so calls
 * share nothing but the token source, which is asked anew for each request.
 */
#include "kit/net/authed_http.h"

#include "kit/kit_error.h"
#include "kit/net/net.h"
#include "kit/text/unicode.h"

namespace vesk::kit {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Both senders call this first, so a bad path fails before the token is even asked for.
void require_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw KitError{KitError::InvalidInput{"path must begin with \"/\": \"" + std::string(path) + "\""}};
  }
}

http::Pairs sorted_pairs(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return {};
  return http::Pairs(map->begin(), map->end());  // std::map iterates in byte order of its keys
}

// A view, not a copy: the bytes must stay alive until the exchange returns.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ffi::Ref<AuthedHttp> AuthedHttp::create(std::string base_url, std::shared_ptr<TokenSource> token,
                                        std::optional<std::string> token_header,
                                        std::optional<std::string> auth_invalid_header) {
  // A missing token header name falls back to the default, while a missing `auth_invalid_header`
  // stays missing and switches off that check in `request`.
  return ffi::make_ref<AuthedHttp>(std::move(base_url), std::move(token),
                                   token_header.value_or(std::string(kDefaultTokenHeader)),
                                   std::move(auth_invalid_header));
}

ffi::Ref<AuthedHttp> AuthedHttp::with_token(std::string base_url, std::shared_ptr<TokenSource> token) {
  return create(std::move(base_url), std::move(token), std::nullopt, std::nullopt);
}

AuthedHttp::AuthedHttp(std::string base_url, std::shared_ptr<TokenSource> token, std::string token_header,
                       std::optional<std::string> auth_invalid_header)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      token_header_(std::move(token_header)),
      auth_invalid_header_(std::move(auth_invalid_header)) {}

http::Pairs AuthedHttp::token_headers() const {
  std::string token = token_->token();
  http::Pairs headers;
  // With an empty token the header is left out altogether, not sent with an empty value.
  if (!token.empty()) headers.emplace_back(token_header_, std::move(token));
  return headers;
}

wiped::Text AuthedHttp::request(std::string_view method, std::string_view path,
                                const std::optional<std::string>& body_json, const http::Pairs& query,
                                const http::Pairs& headers, http::Reuse reuse) const {
  require_absolute_path(path);
  // The comparisons below are case-sensitive; without this, "get" would be given an empty body.
  std::string upper = unicode::to_upper(method);
  http::Pairs all = token_headers();
  // Declared after the list, so it is destroyed before it, also when the exchange throws.
  const http::ZeroValuesAtExit zero_headers{all};
  // The extra slot is for the content type: one token header and two of the caller's reserve four.
  all.reserve(all.size() + headers.size() + 1);
  all.insert(all.end(), headers.begin(), headers.end());
  std::optional<std::string_view> body;
  // A given body is sent with whatever method; without one, POST or PUT gets an empty body, and
  // GET, HEAD or DELETE none and no content type.
  if (body_json) {
    body = *body_json;
  } else if (upper != "GET" && upper != "HEAD" && upper != "DELETE") {
    body = std::string_view();
  }
  if (body) all.emplace_back("content-type", kJsonContentType);
  http::Limits limits;
  limits.reuse = reuse;
  http::Answer answer = http::exchange(upper, http::build_url(base_url_, path, query), all, body, limits);
  std::string context = upper + " " + std::string(path);
  if (!answer.ok()) throw http::api_error(context, answer);
  if (auth_invalid_header_) {
    // A 2xx answer can still refuse the credential: status 200 with a value such as
    // "invalid-session" is thrown as a 401.
    auto value = answer.header(*auth_invalid_header_);
    if (value && value->starts_with("invalid")) {
      throw KitError{KitError::Api{401, context + ": credential not accepted (" + *value + ")"}};
    }
  }
  // A member of a local is not moved implicitly; without `std::move` the body would be copied.
  return std::move(answer.body);
}

std::string AuthedHttp::upload(std::string_view path, std::span<const std::uint8_t> bytes, std::string_view mime,
                               const http::Pairs& query) const {
  require_absolute_path(path);
  http::Pairs headers = token_headers();
  const http::ZeroValuesAtExit zero_headers{headers};
  headers.emplace_back("content-type", std::string(mime));
  http::Answer answer = http::exchange("POST", http::build_url(base_url_, path, query), headers, as_text(bytes));
  if (!answer.ok()) throw http::api_error("POST " + std::string(path), answer);
  return std::string(answer.body);
}

std::string AuthedHttp::ws_url(std::string_view path) const { return net::ws_url(base_url_, path); }

std::string AuthedHttp::request_with_maps(std::string method, std::string path, std::optional<std::string> body_json,
                                          std::optional<std::map<std::string, std::string>> query,
                                          std::optional<std::map<std::string, std::string>> headers) const {
  return std::string(request(method, path, body_json, sorted_pairs(query), sorted_pairs(headers)));
}

std::string AuthedHttp::upload_with_map(std::string path, std::vector<std::uint8_t> bytes, std::string mime,
                                        std::optional<std::map<std::string, std::string>> query) const {
  return upload(path, bytes, mime, sorted_pairs(query));
}

}  // namespace vesk::kit
