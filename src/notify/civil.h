// The civil date of a day number, for the notes screen's day headings.
#pragma once

#include <cstdint>

namespace kestrin::owner_screens {

struct CivilDate {
  int64_t year;  // astronomical: year 0 is the year before year 1
  uint32_t month;
  uint32_t day;
  bool operator==(const CivilDate&) const = default;
};
// The proleptic Gregorian date of a day number (days since 1970-01-01, earlier days negative); exact for every
// signed 64-bit day number.
CivilDate civil(int64_t days);

}  // namespace kestrin::owner_screens
