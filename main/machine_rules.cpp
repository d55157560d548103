/*
 * Parses option text strictly and clamps the result to what the machine can have. A number must
 * fill its whole text; otherwise the option takes a fixed value and no error is reported. The
 * lower limit is applied last, so it wins where the limits conflict.
 */
#include "main/machine_rules.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace vesk::rozidar_vm {
namespace {

constexpr std::int64_t default_cpus = 4;
constexpr std::uint64_t mebibyte = 1'048'576;
constexpr std::uint64_t default_mib = 4096;
constexpr std::uint64_t unreadable_bytes = 4'294'967'296;
constexpr double default_silence_limit = 1800;

// The integer of the whole text, an optional "+" first (a "-" too for signed types); none beyond the type.
template <typename Integer>
std::optional<Integer> read_integer(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // from_chars accepts a "-" itself, so without this check "+-5" would be read as -5 once the plus
  // is gone.
  if (text.empty() || ((plus || std::is_unsigned_v<Integer>) && (text.front() < '0' || text.front() > '9'))) {
    return std::nullopt;
  }
  Integer value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Created once and kept, so a process locale with a decimal comma cannot make "2.9" unreadable.
locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

}  // namespace

std::string kernel_command_line(std::string_view mode, std::int64_t unix_seconds) {
  return "console=hvc0 quiet loglevel=3 panic=-1 rdinit=/init vesk.mode=" + std::string(mode) +
         " vesk.time=" + std::to_string(unix_seconds);
}

std::int64_t processor_count(std::optional<std::string_view> cpus, const MachineLimits& limits, std::int64_t host) {
  std::int64_t requested = default_cpus;
  if (cpus) requested = read_integer<std::int64_t>(*cpus).value_or(default_cpus);
  // With limits 1 to 64 and a host of 8, "16" gives 8 and "-3" gives 1.
  return std::max(limits.min_cpus, std::min({limits.max_cpus, host, requested}));
}

std::uint64_t memory_size(std::optional<std::string_view> mem_mib, const MachineLimits& limits) {
  std::uint64_t bytes = default_mib * mebibyte;
  if (mem_mib) {
    auto mib = read_integer<std::uint64_t>(*mem_mib);
    if (!mib) {
      bytes = unreadable_bytes;
    } else {
      // The largest count that fits is 17592186044415 MiB; one more would wrap to 0 bytes and end
      // at the minimum instead of the maximum.
      bytes = *mib > std::numeric_limits<std::uint64_t>::max() / mebibyte ? std::numeric_limits<std::uint64_t>::max()
                                                                          : *mib * mebibyte;
    }
  }
  return std::max(limits.min_memory, std::min(limits.max_memory, bytes));
}

std::optional<double> read_seconds(std::string_view text) {
  const std::string owned(text);
  // strtod needs the terminator that a string_view does not promise, hence the copy. A null
  // character inside the text makes the two lengths differ.
  if (owned.empty() || owned.size() != std::string::traits_type::length(owned.c_str())) return std::nullopt;
  char* end = nullptr;
  const double value = strtod_l(owned.c_str(), &end, c_locale());
  if (end != owned.c_str() + owned.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

double silence_limit(std::optional<std::string_view> text) {
  if (!text) return default_silence_limit;
  return read_seconds(*text).value_or(default_silence_limit);
}

std::int64_t whole_seconds(double seconds) {
  // 9e18 lies just below the 64-bit limit, beyond which the cast would be undefined. Truncation is
  // toward zero, so -2.9 gives -2.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9e18) return 0;
  return static_cast<std::int64_t>(std::trunc(seconds));
}

}  // namespace vesk::rozidar_vm
