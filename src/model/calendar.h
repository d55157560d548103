// The recovery area's calendar: proleptic Gregorian dates as day counts, its
// reader of ISO 8601 instants and its UTC date label. Pure, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::recover {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to the month's length
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it). Exact for
// every year of ±292 million; the month and day are taken as given.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
// The date `days` after 1970-01-01; exact for every i64 day count within ±2^60.
CivilDate civil_from_days(std::int64_t days) noexcept;

bool is_leap_year(std::int64_t year) noexcept;
unsigned days_in_month(std::int64_t year, unsigned month) noexcept;

// Milliseconds since the Unix epoch of "YYYY-MM-DDTHH:MM[:SS[.f]]" followed by "Z" or
// "±HH:MM" and nothing else; none for any other text.
std::optional<std::int64_t> parse_iso_ms(std::string_view text) noexcept;

// "{day} {MON} {year} {hh}:{mm} UTC" of an instant in milliseconds, e.g.
// "4 SEPT 2025 15:53 UTC"; defined for every i64.
std::string utc_label(std::int64_t ms);

}  // namespace kestrin::recover
