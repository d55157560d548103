#include "kit/link/link_code.h"

#include <charconv>
#include <map>
#include <optional>

#include "kit/crypto/base64.h"
#include "kit/crypto/random.h"
#include "kit/net/http.h"
#include "kit/nostr/bech32.h"
#include "kit/text/unicode.h"

namespace vesk::kit::link {
namespace {

constexpr std::string_view kPrefix = "vesk://link?";

[[noreturn]] void refuse(std::string detail) { throw KitError{KitError::InvalidInput{std::move(detail)}}; }

void append_optional(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out.append("&").append(key).append("=").append(http::percent_encode(*value));
}

// Keys verbatim, values percent-decoded; the first value of a repeated key counts.
std::map<std::string, std::string, std::less<>> query_of(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? std::string() : http::percent_decode(piece.substr(eq + 1));
    out.try_emplace(std::string(key), value);
  }
  return out;
}

std::optional<std::string> find(const std::map<std::string, std::string, std::less<>>& q, std::string_view key) {
  const auto it = q.find(key);
  return it == q.end() ? std::nullopt : std::optional(it->second);
}

// An optional sign, then one or more ASCII digits, nothing else, within the i64 range.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a "-" but no "+".
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> pubkey_hex(std::string_view text) {
  try {
    return bech32::normalise_pubkey(text);
  } catch (const KitError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string uri(const LinkQr& qr) {
  std::string out = "vesk://link";
  if (const auto* d = std::get_if<LinkQr::Device>(&qr.value)) {
    out += "?v=1&device=" + bech32::npub_of(d->device_pubkey) + "&secret=" + d->secret +
           "&exp=" + std::to_string(d->exp);
    append_optional(out, "name", d->name);
    append_optional(out, "kind", d->kind);
  } else {
    const auto& t = std::get<LinkQr::Ticket>(qr.value);
    out += "?v=1&host=" + bech32::npub_of(t.host_pubkey) + "&url=" + http::percent_encode(t.url) +
           "&secret=" + t.secret + "&exp=" + std::to_string(t.exp);
    append_optional(out, "iroh", t.iroh);
  }
  return out;
}

LinkQr parse(std::string_view raw) {
  const std::string_view text = unicode::trim(raw);
  if (!text.starts_with(kPrefix)) refuse("not a VESK link code");
  const auto q = query_of(text.substr(kPrefix.size()));

  const auto v = find(q, "v");
  if (v != "1") refuse("unsupported link version " + v.value_or("null"));
  const auto secret = find(q, "secret");
  if (!secret || !secret_is_valid(*secret)) refuse("bad secret");
  const auto exp_text = find(q, "exp");
  const auto exp = exp_text ? decimal_i64(*exp_text) : std::nullopt;
  if (!exp) refuse("bad expiry");

  if (const auto device = find(q, "device")) {
    const auto key = pubkey_hex(*device);
    if (!key) refuse("bad device key");
    return LinkQr{LinkQr::Device{*key, *secret, *exp, find(q, "name"), find(q, "kind")}};
  }
  if (const auto host = find(q, "host")) {
    auto url = find(q, "url");
    if (!url || !(url->starts_with("https://") || url->starts_with("http://"))) refuse("bad url");
    const auto key = pubkey_hex(*host);
    if (!key) refuse("bad host key");
    while (!url->empty() && url->back() == '/') url->pop_back();
    return LinkQr{LinkQr::Ticket{*key, *url, *secret, *exp, find(q, "iroh")}};
  }
  refuse("not a device or corvane code");
}

std::string secret_random() { return base64::encode_url(crypto::random_bytes(32)); }

bool secret_is_valid(std::string_view secret) {
  while (!secret.empty() && secret.back() == '=') secret.remove_suffix(1);
  const auto bytes = base64::decode_url(secret);
  return bytes && bytes->size() == 32;
}

}  // namespace vesk::kit::link
