/*
 * Turns one member of a relay answer into an optional i64, bool or string, so that callers choose
 * their own fallback instead of handling errors. Each reader takes the pointer that a member
 * lookup gives, treats null as none, and then tries the accepted JSON types in turn. Integers sent
 * as text go through decimal_i64, which reads the whole text or nothing.
 */
#include "src/rescue/lenient_readers.h"

#include <limits>

#include "kit/json/json.h"

namespace kestrin::box_recovery {
namespace {

// An optional sign and one or more ASCII digits, within i64; accumulated negatively so that the minimum fits.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;  // minus the magnitude read so far
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so value never leaves the i64 range. With kMin =
    // -9223372036854775808 and value at -922337203685477580, the digit 8 passes and lands exactly
    // on kMin, while 9 gives a bound of -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The magnitude of kMin has no positive i64, so negating it would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace

std::optional<std::int64_t> json_i64(const vesk::kit::json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_integer()) return value->as_i64();
  if (const std::string* text = value->if_string()) return decimal_i64(*text);
  return std::nullopt;
}

std::optional<bool> json_bool(const vesk::kit::json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const bool* b = value->if_bool()) return *b;
  if (const std::string* text = value->if_string()) {
    if (*text == "true") return true;
    if (*text == "false") return false;
  }
  return std::nullopt;
}

std::optional<std::string> json_text(const vesk::kit::json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->if_string()) return *text;
  if (const bool* b = value->if_bool()) return std::string(*b ? "true" : "false");
  if (value->is_number()) return vesk::kit::json::dump(*value);
  return std::nullopt;
}

}  // namespace kestrin::box_recovery
