/*
 * Cuts the host out of a URL by plain text steps and tells whether a host reads as a number or an
 * IPv4 address. for_fetch builds on as_written, adding lower-casing or IDNA mapping. The last two
 * functions take a host already cut out. They differ in strictness: "0x7f.1" ends in a number but
 * is no dotted quad.
 */
#include "kit/text/url_host.h"

#include <algorithm>
#include <charconv>

#include "kit/text/unicode.h"

namespace vesk::kit::url_host {
namespace {

// Compared unsigned, since a UTF-8 byte above 0x7F could be negative as a char and would be
// stripped.
bool is_c0_or_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Only `s` is folded, so the prefix must already be lower-case.
bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

std::string_view before_any(std::string_view s, std::string_view stops) {
  return s.substr(0, std::min(s.find_first_of(stops), s.size()));
}

// The text after "http:" or "https:" and the slashes of either kind that follow.
std::optional<std::string_view> after_web_scheme(std::string_view text) {
  for (const std::string_view scheme : {"http:", "https:"}) {
    if (starts_with_ascii_ci(text, scheme)) {
      text.remove_prefix(scheme.size());
      // Any number of slashes goes, even none: "http:example.com" leaves "example.com".
      return text.substr(std::min(text.find_first_not_of("/\\"), text.size()));
    }
  }
  return std::nullopt;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view without_trailing_dot(std::string_view host) {
  // Takes off one dot at most.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

std::optional<std::string> as_written(std::string_view url) {
  std::string text;
  for (const char c : url) {
    // Done before the scheme is looked for, as a line break inside "http:" would hide it.
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view rest = text;
  while (!rest.empty() && is_c0_or_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_c0_or_blank(rest.back())) rest.remove_suffix(1);
  rest = after_web_scheme(rest).value_or(rest);

  std::string_view authority = before_any(rest, "/\\?#");
  // The authority is cut first, so an "@" in the path plays no part. The last one counts:
  // "a@b@c:80" leaves "c:80".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 address holds colons itself, so the cut at the port's colon must not reach it; the
  // brackets stay in the result.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = before_any(authority, ":");
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> for_fetch(std::string_view url) {
  const auto host = as_written(url);
  if (!host) return std::nullopt;
  std::optional<std::string> ascii = is_ascii(*host) ? ascii_lower(*host) : unicode::host_to_ascii(*host);
  if (!ascii) return std::nullopt;
  // Dropped only after mapping, which can turn an ideographic full stop into the final dot.
  return std::string(without_trailing_dot(*ascii));
}

bool ends_in_number(std::string_view host) {
  host = without_trailing_dot(host);
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  std::string_view digits = "0123456789";
  if (last.starts_with("0x") || last.starts_with("0X")) {
    last.remove_prefix(2);
    digits = "0123456789abcdefABCDEF";
  }
  // With nothing left after "0x" the search finds no stray character, so "a.0x" counts as ending
  // in a number.
  return last.find_first_not_of(digits) == std::string_view::npos;
}

std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view host) {
  std::array<std::uint8_t, 4> address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto dot = host.find('.');
    // The first three labels need a dot after them and the fourth must have none: "1.2.3" fails at
    // its third label, "1.2.3.4.5" at its fourth.
    if ((dot == std::string_view::npos) != (i == address.size() - 1)) return std::nullopt;
    const std::string_view label = host.substr(0, dot);
    // A leading zero is refused because some readers take "010" as octal 8.
    if (label.empty() || label.size() > 3 || (label.size() > 1 && label.front() == '0')) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), value);
    // from_chars stops at the first non-digit without an error, so the end check is what refuses
    // "1a".
    if (ec != std::errc() || end != label.data() + label.size() || value > 255) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(value);
    host.remove_prefix(dot == std::string_view::npos ? host.size() : dot + 1);
  }
  return address;
}

}  // namespace vesk::kit::url_host
