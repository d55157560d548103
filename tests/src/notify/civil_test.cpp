// The civil date of a day number, at known days, at the ends of the 64-bit range and against Python's datetime.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "src/notify/civil.h"
#include "tests/support/child_process.h"

namespace {

using namespace kestrin::owner_screens;

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(CivilDate, KnownDays) {
  const std::pair<int64_t, CivilDate> rows[] = {
      {0, {1970, 1, 1}},       {-1, {1969, 12, 31}},   {19'000, {2022, 1, 8}},
      {-719'468, {0, 3, 1}},   {-719'469, {0, 2, 29}}, {20'513, {2026, 3, 1}},
      {-719'469 - 366, {-1, 2, 28}},
  };
  for (const auto& [days, want] : rows) EXPECT_EQ(civil(days), want) << days;
  // Day numbers at the ends of the 64-bit range have dates too, with no overflow on the way (UBSan checks).
  for (const int64_t days : {kI64Min, kI64Max, kI64Max - 719'468}) {
    const CivilDate d = civil(days);
    EXPECT_TRUE(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31) << days;
  }
  EXPECT_LT(civil(kI64Min).year, 0);
  EXPECT_GT(civil(kI64Max).year, 0);
}

// Python's datetime over a range of days, written once and compared line by line.
TEST(CivilDate, AgreesWithPythonOverARange) {
  const char* script =
      "import datetime\n"
      "base = datetime.date(1970, 1, 1)\n"
      "for d in list(range(-719162, -718000, 7)) + list(range(-40000, 120000, 13)) + list(range(2900000, 2932896, 11)):\n"
      "    x = base + datetime.timedelta(days=d)\n"
      "    print(d, x.year, x.month, x.day)\n";
  std::istringstream lines(kestrin_test::run_peer({"python3", "-c", script}, ""));
  int64_t days = 0, year = 0;
  uint32_t month = 0, day = 0;
  int checked = 0, wrong = 0;
  while (lines >> days >> year >> month >> day) {
    ++checked;
    if (!(civil(days) == CivilDate{year, month, day}) && ++wrong <= 5) ADD_FAILURE() << "day " << days;
  }
  EXPECT_GT(checked, 10'000);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
