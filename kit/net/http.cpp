/*
 * Holds the parts of an HTTP answer that need no connection: header lookup, body parsing and the
 * error text for a failed status. Lookups by name go through one case-blind comparison, and the
 * single-value lookup builds on the one returning all values.
 */
#include "kit/net/http.h"

#include <algorithm>


namespace vesk::kit::http {

bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

namespace {

bool plain_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Cuts between UTF-8 characters: each round takes one byte plus the continuation bytes (10xxxxxx)
// after it, so "aé" gives 1 byte for a count of 1 and 3 bytes for 2.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; end < text.size() && n < count; ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

void HeaderMap::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The views point into entries_: a later add may invalidate them.
std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (same_header_name(n, name)) out.push_back(v);
  }
  return out;
}

std::optional<json::Value> Answer::json() const {
  try {
    return json::parse(body);
  } catch (const KitError&) {
    return std::nullopt;
  }
}

std::optional<std::string> Answer::header(std::string_view name) const {
  auto values = headers.all(name);
  // Only the first value counts; if it is rejected, later ones are not tried.
  if (values.empty() || !plain_visible_ascii(values.front())) return std::nullopt;
  return std::string(values.front());
}

KitError api_error(std::string_view context, const Answer& answer) {
  std::string detail(context);
  detail += " \u2192 " + std::to_string(answer.status) + " " + first_scalars(answer.body, 300);
  return KitError{KitError::Api{answer.status, std::move(detail)}};
}

}  // namespace vesk::kit::http
