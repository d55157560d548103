/*
 * Decides from a URL's text whether it may be previewed, and builds a card from the head of a
 * page's HTML. Parsing collects the meta tags into a map, picks each field by an ordered list of
 * keys, then cleans it of entities and extra space. An image address is made absolute and must
 * pass the same URL check as a link. Numeric hosts in that check and raw address bytes from
 * callers are judged by one set of address rules. The functions share only constant patterns and
 * tables.
 */
#include "src/model/link_preview.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "kit/text/media_host.h"
#include "kit/text/regex.h"
#include "kit/text/unicode.h"
#include "kit/text/url_host.h"

namespace kestrin::link_preview {
namespace {

using vesk::kit::regex::Fixed;
using vesk::kit::regex::Outcome;
namespace unicode = vesk::kit::unicode;
namespace url_host = vesk::kit::url_host;

constexpr const char* kContext = "link preview regex";
constexpr std::size_t kHeadLimitChars = 200'000;

const Fixed private_host_re{
    kContext,
    R"(^(localhost|.*\.local|.*\.internal|127\..*|10\..*|192\.168\..*|172\.(1[6-9]|2\d|3[01])\..*|169\.254\..*|\[.*\]|0\.0\.0\.0)$)"};
const Fixed origin_re{kContext, R"(^https?://[^/]+)"};
const Fixed meta_re{kContext, R"((?is)<meta\s+([^>]*?)/?>)"};
// Group 2 holds a double-quoted value and group 3 a single-quoted one; unquoted values do not
// match.
const Fixed attr_re{kContext, R"re(([a-zA-Z:_-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'))re"};
const Fixed title_re{kContext, R"((?is)<title[^>]*>(.*?)</title>)"};
const Fixed space_re{kContext, R"(\s+)"};
const Fixed numeric_entity_re{kContext, R"(&#(\d+);)"};

// Applied from top to bottom, each entry over the result of the one before.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kEntities{{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&#x27;", "'"},
    {"&apos;", "'"},
    {"&nbsp;", " "},
}};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool in_v4(const std::uint8_t* a, std::array<std::uint8_t, 4> net, int prefix) {
  const std::uint32_t addr = std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 |
                             std::uint32_t{a[2]} << 8 | a[3];
  const std::uint32_t base = std::uint32_t{net[0]} << 24 | std::uint32_t{net[1]} << 16 |
                             std::uint32_t{net[2]} << 8 | net[3];
  // Shifting a 32-bit value by 32 is undefined, so a zero prefix gets its mask separately.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (base & mask);
}

bool is_public_v4(const std::uint8_t* a) {
  struct Net {
    std::array<std::uint8_t, 4> base;
    int prefix;
  };
  // The /10 entry spans 100.64 to 100.127, and the last two entries together cover everything from
  // 224 up.
  static constexpr std::array<Net, 9> kNotPublic{{
      {{0, 0, 0, 0}, 8},
      {{10, 0, 0, 0}, 8},
      {{100, 64, 0, 0}, 10},
      {{127, 0, 0, 0}, 8},
      {{169, 254, 0, 0}, 16},
      {{172, 16, 0, 0}, 12},
      {{192, 168, 0, 0}, 16},
      {{224, 0, 0, 0}, 4},
      {{240, 0, 0, 0}, 4},
  }};
  for (const auto& net : kNotPublic) {
    if (in_v4(a, net.base, net.prefix)) return false;
  }
  return true;
}

// Tests the half-open range [from, to); the caller guarantees that the vector reaches `to`.
bool all_zero(const std::vector<std::uint8_t>& a, std::size_t from, std::size_t to) {
  return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t b) { return b == 0; });
}

// Where the standard forms that carry an IPv4 address keep it: IPv4-compatible
// (::/96), IPv4-mapped (::ffff:0:0/96), IPv4-translated (::ffff:0:0:0/96), the
// NAT64 well-known prefix (64:ff9b::/96) and 6to4 (2002::/16).
const std::uint8_t* embedded_v4(const std::vector<std::uint8_t>& a) {
  if (all_zero(a, 0, 12)) return &a[12];
  if (all_zero(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF) return &a[12];
  if (all_zero(a, 0, 8) && a[8] == 0xFF && a[9] == 0xFF && a[10] == 0 && a[11] == 0) return &a[12];
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B && all_zero(a, 4, 12)) return &a[12];
  // This form keeps the IPv4 address right after its two-byte prefix, in bytes 2 to 5, not in the
  // last four.
  if (a[0] == 0x20 && a[1] == 0x02) return &a[2];
  return nullptr;
}

// Expects 16 bytes. A mapped address is decided by its IPv4 part alone. For the other embedding
// forms a non-public IPv4 part refuses the address, but a public one still has to pass the IPv6
// ranges below.
bool is_public_v6(const std::vector<std::uint8_t>& a) {
  const bool mapped = all_zero(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF;
  if (mapped) return is_public_v4(&a[12]);
  if (const std::uint8_t* v4 = embedded_v4(a); v4 != nullptr && !is_public_v4(v4)) return false;
  if (all_zero(a, 0, 15) && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
  if (a[0] == 0xFF) return false;                                       // ff00::/8
  // Testing only the top bit of the second byte takes in fe80 through feff, so both link-local and
  // site-local addresses are refused.
  if (a[0] == 0xFE && (a[1] & 0x80) == 0x80) return false;              // fe80::/9
  if ((a[0] & 0xFE) == 0xFC) return false;                              // fc00::/7
  return true;
}

// `from` must not be empty, or the search would hit the same place forever. Inserted text is not
// searched again, because the result is built in a separate string.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

// None when the number overflows, exceeds the last code point or is a surrogate, since none of
// these can be written as UTF-8.
std::optional<char32_t> entity_char(std::string_view digits) {
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

// Every match of `pattern` replaced by what `with` makes of it.
template <class With>
std::string substitute(const Fixed& pattern, std::string_view text, With with) {
  // `at` marks the end of the last match; the text between matches is copied unchanged, and `with`
  // appends its replacement straight to `out`.
  std::string out;
  std::size_t at = 0;
  for (const auto& m : pattern->all(text)) {
    out.append(text.substr(at, m.start() - at));
    with(out, m);
    at = m.end();
  }
  out.append(text.substr(at));
  return out;
}

// The closing tag is matched in lower case only; without it the character limit bounds how much is
// scanned.
std::string_view head_of(std::string_view html) {
  const auto end = html.find("</head>");
  return end != std::string_view::npos ? html.substr(0, end) : unicode::first_chars(html, kHeadLimitChars);
}

// Keys are lower-cased so that lookups can use lower-case literals. A tag's "property" is
// preferred to its "name", and a tag lacking a key or "content" is skipped.
std::map<std::string, std::string> meta_values(std::string_view head) {
  std::map<std::string, std::string> values;
  for (const auto& tag : meta_re->all(head)) {
    std::map<std::string, std::string> attrs;
    for (const auto& attr : attr_re->all(tag.group(1))) {
      attrs[ascii_lower(attr.group(1))] = std::string(attr.group(attr.took_part(2) ? 2 : 3));
    }
    auto key = attrs.find("property");
    if (key == attrs.end()) key = attrs.find("name");
    const auto content = attrs.find("content");
    if (key == attrs.end() || content == attrs.end()) continue;
    // emplace leaves an existing entry alone, so the first tag with a given key wins.
    values.emplace(unicode::to_lower(key->second), content->second);
  }
  return values;
}

// The order of `keys` is the order of preference. A key that is present with an empty value still
// ends the search.
std::optional<std::string> first_present(const std::map<std::string, std::string>& values,
                                         std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const auto it = values.find(std::string(key));
    if (it != values.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> host_raw(std::string_view url) { return url_host::as_written(url); }

std::string host_of(std::string_view url) {
  const auto raw = host_raw(url);
  if (!raw) return std::string(url);
  return raw->starts_with("www.") ? raw->substr(4) : *raw;
}

std::string fetch_host(std::string_view url) { return url_host::for_fetch(url).value_or(""); }

// No name is resolved here: a host name is judged by its spelling, and only a numeric host by its
// address.
bool previewable(std::string_view url) {
  const std::string host = fetch_host(url);
  // A bracketed IPv6 literal is refused whatever its address.
  if (host.empty() || host.front() == '[') return false;
  // Percent escapes and control characters are decoded or refused by fetchers,
  // so the text would not be the host reached.
  for (const char c : host) {
    if (c == '%' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  if (host == vesk::kit::media_host) return false;
  // Refuses on every outcome but a definite NoMatch, so a result that is not a plain answer does
  // not let the host through.
  if (private_host_re->test(host) != Outcome::NoMatch) return false;
  // Names under "localhost" stay on the device; a name still ending in a dot
  // is read by resolvers in ways that differ.
  if (host.ends_with(".localhost") || host.ends_with('.')) return false;
  if (url_host::ends_in_number(host)) {
    const auto address = url_host::dotted_quad(host);
    return address && is_public({address->begin(), address->end()});
  }
  return true;
}

// The length picks the family, 4 bytes or 16; any other length counts as not public.
bool is_public(const std::vector<std::uint8_t>& address) {
  if (address.size() == 4) return is_public_v4(address.data());
  if (address.size() == 16) return is_public_v6(address);
  return false;
}

// White space is collapsed before entities are decoded, and the final trim removes spaces that
// decoding leaves at the ends. Named entities go before numeric ones, so "&amp;#65;" becomes
// "&#65;" and then "A".
std::string clean(std::string_view text) {
  std::string out = substitute(space_re, unicode::trim(text),
                               [](std::string& to, const auto&) { to += ' '; });
  for (const auto& [entity, replacement] : kEntities) out = replace_all(std::move(out), entity, replacement);
  out = substitute(numeric_entity_re, out, [](std::string& to, const auto& m) {
    if (const auto c = entity_char(m.group(1))) {
      unicode::append_utf8(to, *c);
    } else {
      // A number that is no character, such as "&#55296;" (0xD800), stays as written.
      to += m.group(0);
    }
  });
  return std::string(unicode::trim(out));
}

// A reference with a leading slash replaces the whole path of the base; any other relative one
// replaces what follows the last slash, so "i.png" against a path "/x/y" gives "/x/i.png". Dot
// segments are not resolved.
std::string absolute(std::string_view base, std::string_view reference) {
  if (reference.starts_with("http://") || reference.starts_with("https://")) {
    return std::string(reference);
  }
  if (reference.starts_with("//")) return "https:" + std::string(reference);
  if (reference.starts_with("/")) {
    const auto origin = origin_re->caps(base);
    if (!origin) return std::string(reference);
    return std::string(origin->group(0)) + std::string(reference);
  }
  const auto slash = base.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? base : base.substr(0, slash);
  return std::string(dir) + "/" + std::string(reference);
}

// Only the title is required: with none, or one that cleans to nothing, there is no card. A
// missing description or image just leaves its field empty.
std::optional<LinkMeta> parse(std::string_view url, std::string_view html) {
  const std::string_view head = head_of(html);
  const auto values = meta_values(head);
  auto title = first_present(values, {"og:title", "twitter:title"});
  if (!title) {
    if (const auto m = title_re->caps(head)) title = std::string(m->group(1));
  }
  if (!title) return std::nullopt;
  std::string cleaned_title = clean(*title);
  if (cleaned_title.empty()) return std::nullopt;

  std::optional<std::string> description;
  if (const auto d = first_present(values, {"og:description", "twitter:description", "description"})) {
    if (auto cleaned = clean(*d); !cleaned.empty()) description = std::move(cleaned);
  }
  std::optional<std::string> image;
  if (const auto i = first_present(values, {"og:image", "og:image:url", "twitter:image"})) {
    // Cleaning comes first because "&amp;" in the attribute stands for "&" in the address. An
    // image that is refused is dropped without losing the card.
    if (auto made = absolute(url, clean(*i)); previewable(made)) image = std::move(made);
  }
  return LinkMeta{std::string(url), host_of(url), std::move(cleaned_title), std::move(description),
                  std::move(image)};
}

}  // namespace kestrin::link_preview

namespace kestrin {

bool link_previewable(const std::string& url) { return link_preview::previewable(url); }
bool address_is_public(const std::vector<std::uint8_t>& address) {
  return link_preview::is_public(address);
}
std::optional<LinkMeta> link_preview_parse(const std::string& url, const std::string& html) {
  return link_preview::parse(url, html);
}
std::string link_host_of(const std::string& url) { return link_preview::host_of(url); }

}  // namespace kestrin
