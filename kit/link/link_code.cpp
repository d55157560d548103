#include "kit/link/link_code.h"

#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "kit/crypto/base64.h"
#include "kit/crypto/random.h"
#include "kit/crypto/wipe.h"
#include "kit/net/http.h"
#include "kit/nostr/bech32.h"
#include "kit/text/unicode.h"

namespace vesk::kit::link {
namespace {

constexpr std::string_view kPrefix = "vesk://link?";

[[noreturn]] void refuse(std::string detail) { throw KitError{KitError::InvalidInput{std::move(detail)}}; }

// The first value of the key, still percent-encoded, read in place: the query holds the secret, and a copy of
// every value (a map, say) would leave it in blocks nobody wipes. Keys are compared verbatim.
std::optional<std::string_view> raw_value(std::string_view query, std::string_view key) {
  // For "a=1&&a=2&b", key a gives "1", since the first match wins and empty pieces are skipped.
  // Key b gives an empty value because it has no "=", and key c gives nullopt.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (piece.substr(0, eq) != key) continue;
    return eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find(std::string_view query, std::string_view key) {
  const auto raw = raw_value(query, key);
  if (!raw) return std::nullopt;
  return http::percent_decode(*raw);
}

// The pieces in one string reserved to their sum, never grown: one of them is the secret.
std::string concat(std::initializer_list<std::string_view> pieces) {
  // Summing first means that out is allocated once. Growing it would free a smaller block with
  // part of the secret still in it.
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

std::string encoded_or_empty(const std::optional<std::string>& value) {
  return value ? http::percent_encode(*value) : std::string();
}

// An optional sign, then one or more ASCII digits, nothing else, within the i64 range.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  // "+5" gives 5 and "-5" gives -5. "+-5" fails in the digit loop, because only one sign is
  // removed, and a number beyond 64 bits fails in from_chars.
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

// Turns the throwing conversion into an empty result, so that parse can refuse with its own words
// for a device or a host.
std::optional<std::string> pubkey_hex(std::string_view text) {
  try {
    return bech32::normalise_pubkey(text);
  } catch (const KitError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string uri(const LinkQr& qr) {
  if (const auto* d = std::get_if<LinkQr::Device>(&qr.value)) {
    const std::string npub = bech32::npub_of(d->device_pubkey);
    const std::string exp = std::to_string(d->exp);
    const std::string name = encoded_or_empty(d->name);
    const std::string kind = encoded_or_empty(d->kind);
    // The secret goes in without percent-encoding, so it must already be in the link alphabet. A
    // name that is present but empty still writes "&name=", while an absent one writes nothing.
    return concat({"vesk://link?v=1&device=", npub, "&secret=", d->secret, "&exp=", exp, d->name ? "&name=" : "", name,
                   d->kind ? "&kind=" : "", kind});
  }
  const auto& t = std::get<LinkQr::Ticket>(qr.value);
  const std::string npub = bech32::npub_of(t.host_pubkey);
  const std::string url = http::percent_encode(t.url);
  const std::string exp = std::to_string(t.exp);
  const std::string iroh = encoded_or_empty(t.iroh);
  return concat({"vesk://link?v=1&host=", npub, "&url=", url, "&secret=", t.secret, "&exp=", exp,
                 t.iroh ? "&iroh=" : "", iroh});
}

LinkQr parse(std::string_view raw) {
  const std::string_view text = unicode::trim(raw);
  if (!text.starts_with(kPrefix)) refuse("not a VESK link code");
  const std::string_view q = text.substr(kPrefix.size());

  const auto v = find(q, "v");
  // An absent version also differs from "1" and is reported as "null". The version is checked
  // before the secret is decoded.
  if (v != "1") refuse("unsupported link version " + v.value_or("null"));
  std::optional<std::string> secret = find(q, "secret");
  // Wiped on every way out; a code that reads whole moves it into the result, which its caller wipes.
  std::string held;
  const crypto::WipeAtExit wipe_secret(held);
  if (secret) held = std::move(*secret);
  // Moving the string out leaves the optional engaged, so testing it here still tells whether the
  // code had a secret. The value itself is now in held.
  if (!secret || !secret_is_valid(held)) refuse("bad secret");
  const auto exp_text = find(q, "exp");
  const auto exp = exp_text ? decimal_i64(*exp_text) : std::nullopt;
  if (!exp) refuse("bad expiry");

  // A code with both a device and a host is read as a device code, because this test comes first.
  if (const auto device = find(q, "device")) {
    const auto key = pubkey_hex(*device);
    if (!key) refuse("bad device key");
    // The move empties held, so the wipe at exit no longer touches the secret that the result now
    // owns.
    return LinkQr{LinkQr::Device{*key, std::move(held), *exp, find(q, "name"), find(q, "kind")}};
  }
  if (const auto host = find(q, "host")) {
    auto url = find(q, "url");
    if (!url || !(url->starts_with("https://") || url->starts_with("http://"))) refuse("bad url");
    const auto key = pubkey_hex(*host);
    if (!key) refuse("bad host key");
    while (!url->empty() && url->back() == '/') url->pop_back();
    return LinkQr{LinkQr::Ticket{*key, std::move(*url), std::move(held), *exp, find(q, "iroh")}};
  }
  refuse("not a device or corvane code");
}

std::string secret_random() {
  std::array<std::uint8_t, 32> bytes{};
  // The raw bytes are wiped on return, which leaves the encoded text as the caller's to wipe.
  const crypto::WipeAtExit wipe_bytes(bytes);
  crypto::random_fill(bytes);
  return base64::encode_url(bytes);
}

// 32 bytes take 43 base64url characters, or 44 with padding. Trailing "=" signs are dropped before
// decoding, so both forms pass.
bool secret_is_valid(std::string_view secret) {
  while (!secret.empty() && secret.back() == '=') secret.remove_suffix(1);
  auto bytes = base64::decode_url(secret);
  const bool valid = bytes && bytes->size() == 32;
  // The decoded bytes are the secret itself and were needed only for their count, so they are
  // wiped whether valid or not.
  if (bytes) crypto::wipe(*bytes);
  return valid;
}

}  // namespace vesk::kit::link
