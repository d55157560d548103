/*
 * Supplies the strict text checks, decimal parsers and event tag lookups that the device function
 * code shares. Letter case and digits are handled as plain ASCII bytes, so the locale plays no
 * part. Malformed or out-of-range numbers and absent tags come back as an empty result, not as an
 * exception or a clamped value.
 */
#include "kit/device-caps/device_caps.h"

#include <limits>

#include "kit/crypto/hex.h"

namespace vesk::kit::device_caps {

namespace {

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The digits of an unsigned magnitude; none when empty, not all digits or above u64.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` never wraps. At n = 1844674407370955161 a last digit 5
    // gives exactly the u64 maximum and passes, while 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!is_id_byte(c)) return false;
  return true;
}

std::string hex(std::span<const std::uint8_t> bytes) { return crypto::to_hex(bytes); }

const std::vector<std::string>* VerifiedEvent::tag(std::string_view name) const {
  // A tag with a name but no value is passed over, which is why tag1 may read index 1 unchecked.
  // The pointer returned leads into `tags` and lasts only while they stay unchanged.
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == name) return &t;
  return nullptr;
}

std::optional<std::string> VerifiedEvent::tag1(std::string_view name) const {
  if (const auto* t = tag(name)) return (*t)[1];
  return std::nullopt;
}

std::vector<std::string> VerifiedEvent::tag_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == name) out.push_back(t[1]);
  return out;
}

bool is_key_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Drops one "+" at most: "+", "++5" and "-5" all yield none in parse_digits.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > max + 1) return std::nullopt;
  // The magnitude 9223372036854775808 fits int64 only as a negative, so the minimum is returned
  // directly; casting it first and then negating would overflow.
  if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace vesk::kit::device_caps
