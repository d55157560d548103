// The civil date of a day number, by 400-year eras of 146,097 days.
#include "src/notify/civil.h"

namespace kestrin::owner_screens {

CivilDate civil(int64_t days) {
  // Wide enough that days + 719,468 cannot overflow, so every signed 64-bit day number has its date.
  __extension__ using Wide = __int128;
  const Wide z = Wide{days} + 719'468;  // days since 0000-03-01
  const Wide era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<int64_t>(z - era * 146'097);                         // [0, 146096]
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;    // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                      // [0, 365], from 1 March
  const int64_t mp = (5 * doy + 2) / 153;                                           // [0, 11], from March
  const auto day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  const auto year = static_cast<int64_t>(yoe + 400 * era + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

}  // namespace kestrin::owner_screens
