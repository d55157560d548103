/*
 * Converts between ISO 8601 text, milliseconds since 1970 and Gregorian dates by integer
 * arithmetic alone, with no system time zone or locale. parse_iso_ms checks the fields, has
 * days_from_civil count the days and takes off the zone offset; utc_label goes the other way
 * through civil_from_days. Both day conversions count in 400-year eras that start on 1 March, and
 * floor_div keeps them right for times before 1970.
 */
#include "src/model/calendar.h"

#include <array>

namespace kestrin::recover {
namespace {

constexpr std::int64_t kDaysPerEra = 146'097;  // 400 Gregorian years
constexpr std::int64_t kEpochShift = 719'468;  // days from 0000-03-01 to 1970-01-01

// Plain division rounds towards zero, which would put the last second before 1970 on day 0: -1 /
// 86400 is 0, while this gives -1. `b` must not be 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Exactly `count` ASCII digits at `at`, as a number.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) noexcept {
  // Tested before any read, so a text that stops inside a field gives none: with 18 characters,
  // two digits at 17 would need 19.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// The zone at `at` as seconds east of UTC, or none when it is not the text's end.
std::optional<std::int64_t> zone_offset(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z') return at + 1 == text.size() ? std::optional<std::int64_t>(0) : std::nullopt;
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  // The exact length comes first and keeps text[at + 3] in bounds. "+02:00" gives 7200, "+0200" is
  // refused.
  if (text.size() != at + 6 || text[at + 3] != ':') return std::nullopt;
  auto hours = digits(text, at + 1, 2);
  auto minutes = digits(text, at + 4, 2);
  if (!hours || !minutes) return std::nullopt;
  const std::int64_t seconds = (static_cast<std::int64_t>(*hours) * 60 + *minutes) * 60;
  return text[at] == '+' ? seconds : -seconds;
}

}  // namespace

bool is_leap_year(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  static constexpr std::array<unsigned, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Also keeps the index below within the table, whose February is that of a common year.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Years counted from March, so that the leap day closes the counted year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // January and February belong to the counted year before. For 1970-01-01, y is 1969, era 4,
  // year_of_era 369, month_from_march 10 and day_of_year 306; day_of_era is then 135080, and
  // 584388 + 135080 - 719468 is 0.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;                           // 0 to 399
  const std::int64_t month_from_march = month > 2 ? month - 3 : month + 9;  // 0 to 11
  // Five months from March hold 153 days, and the rounding reproduces the uneven lengths: 0, 31,
  // 61 and 92 days come before March, April, May and June.
  const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPerEra + day_of_era - kEpochShift;
}

CivilDate civil_from_days(std::int64_t days) noexcept {
  const std::int64_t z = days + kEpochShift;
  const std::int64_t era = floor_div(z, kDaysPerEra);
  const std::int64_t day_of_era = z - era * kDaysPerEra;  // 0 to 146096
  // The leap days come off before the division by 365. Day 1460 is the 29 February that closes the
  // fourth year: 1460 / 365 would give 4, but (1460 - 1) / 365 gives 3.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverse of the month formula in days_from_civil: day 306 gives 1532 / 153 = 10, which is
  // January, day 1.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::optional<std::int64_t> parse_iso_ms(std::string_view text) noexcept {
  // The shortest form is "YYYY-MM-DDTHH:MM" and a "Z", 17 characters, so these fixed positions and
  // the one at 16 can be read.
  if (text.size() < 17 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59) return std::nullopt;

  std::size_t at = 16;
  unsigned second = 0;
  std::int64_t fraction_ms = 0;
  if (text[at] == ':') {
    const auto s = digits(text, 17, 2);
    if (!s || *s > 59) return std::nullopt;
    second = *s;
    at = 19;
    if (at < text.size() && text[at] == '.') {
      // Reading stops at ten digits, enough to tell that there are too many and too few to
      // overflow `nanos`.
      const std::size_t first = ++at;
      std::int64_t nanos = 0;
      while (at < text.size() && digit(text[at]) && at - first < 10) nanos = nanos * 10 + (text[at++] - '0');
      const std::size_t count = at - first;
      if (count < 1 || count > 9) return std::nullopt;
      // Scales to nine digits: ".5" becomes 500000000, or 500 ms. Digits past the millisecond are
      // cut, not rounded.
      for (std::size_t i = count; i < 9; ++i) nanos *= 10;
      fraction_ms = nanos / 1'000'000;
    }
  }
  // The zone is required and must close the text, so anything after it is refused here.
  const auto offset = zone_offset(text, at);
  if (!offset) return std::nullopt;
  // Local time is ahead of UTC for a positive offset, hence the minus: 1970-01-01T00:00+01:00 is
  // -3600 seconds.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 +
                               *minute * 60 + second - *offset;
  return seconds * 1'000 + fraction_ms;
}

std::string utc_label(std::int64_t ms) {
  static constexpr std::array<std::string_view, 12> months = {"JAN", "FEB", "MAR", "APR", "MAY",  "JUN",
                                                              "JUL", "AUG", "SEPT", "OCT", "NOV", "DEC"};
  // Rounding down keeps second_of_day within 0 to 86399: -1 ms is second -1, day -1, second 86399,
  // shown as "31 DEC 1969 23:59 UTC".
  const std::int64_t seconds = floor_div(ms, 1'000);
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t second_of_day = seconds - days * 86'400;
  const CivilDate date = civil_from_days(days);
  const auto two = [](std::int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return std::to_string(date.day) + " " + std::string(months[date.month - 1]) + " " + std::to_string(date.year) +
         " " + two(second_of_day / 3'600) + ":" + two(second_of_day / 60 % 60) + " UTC";
}

}  // namespace kestrin::recover
