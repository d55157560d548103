#include "src/model/instant.h"

#include "kit/text/unicode.h"

namespace kestrin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits at [from, from + count) as a number, or -1 when one is not a digit.
int64_t digits(std::string_view s, size_t from, size_t count) {
  int64_t value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (!is_digit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date; a day past the month's end
// runs on into the next month.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The zone's offset in minutes east, or none when the zone does not read.
std::optional<int64_t> zone_minutes(std::string_view zone) {
  if (zone.size() == 1 && (zone[0] == 'Z' || zone[0] == 'z')) return 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const int64_t hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
  if (hours < 0 || minutes < 0) return std::nullopt;
  const int64_t offset = hours * 60 + minutes;
  return zone[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<int64_t> parse_instant_ms(std::string_view text) {
  const std::string_view s = vesk::kit::unicode::trim(text);
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int64_t year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int64_t hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  int64_t millis = 0;
  size_t zone_start = 19;
  if (s[19] == '.') {
    size_t end = 20;
    while (end < s.size() && is_digit(s[end])) ++end;
    if (end == 20) return std::nullopt;
    for (size_t i = 20; i < 23; ++i) millis = millis * 10 + (i < end ? s[i] - '0' : 0);
    zone_start = end;
  }
  const auto offset = zone_minutes(s.substr(zone_start));
  if (!offset) return std::nullopt;
  const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - *offset * 60;
  return seconds * 1000 + millis;
}

}  // namespace kestrin
