/*
 * Writes the session list preferences as JSON in two member orders, and reads from a session name
 * the signed number that the list order sorts by.
 */
#include "src/model/session_prefs.h"

#include "kit/json/json.h"

namespace kestrin {

std::string prefs_text(const SessionPrefs& prefs) {
  vesk::kit::json::Writer w;
  json_write_table(w, prefs);
  return w.take();
}

std::string prefs_body(const SessionPrefs& prefs) {
  vesk::kit::json::Writer w;
  json_write_sorted(w, prefs);
  return w.take();
}

std::optional<int32_t> name_number(std::string_view name) {
  std::string_view rest = name.starts_with("claude") ? name.substr(6) : name;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) return std::nullopt;  // stops before any overflow
  }
  const int64_t value = negative ? -magnitude : magnitude;
  // The loop lets 2147483648 through for the sake of "-2147483648"; without the minus sign it is
  // one too large and reads as no number.
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace kestrin
