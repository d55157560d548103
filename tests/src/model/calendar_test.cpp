// The calendar: instants read from ISO 8601 text, day counts and the UTC label.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "src/model/calendar.h"
#include "tests/support/child_process.h"

using kestrin::recover::CivilDate;
using kestrin::recover::civil_from_days;
using kestrin::recover::days_from_civil;
using kestrin::recover::parse_iso_ms;
using kestrin::recover::utc_label;

TEST(ParseIsoMs, AcceptedForms) {
  struct Row {
    const char* text;
    std::int64_t ms;
  };
  // An offset is subtracted to reach UTC: 12:34:56+02:00 is 10:34:56Z, 7'200'000 ms less than the
  // same clock time with Z. Fraction digits past the third are cut off, not rounded, so .123456789
  // gives 123 ms. Offset fields are held to two digits but not to a clock's range, so +99:99
  // counts as 99 × 60 + 99 = 6039 minutes.
  const Row rows[] = {
      {"2026-10-15T12:34Z", 1'792'067'640'000},
      {"2026-10-15T12:34:56+02:00", 1'792'060'496'000},
      {"2026-10-15T12:34:56.5Z", 1'792'067'696'500},
      {"2026-10-15T12:34:56.123456789Z", 1'792'067'696'123},
      {"2026-10-15T12:34:56.999Z", 1'792'067'696'999},
      {"2026-10-15T12:34:56-01:30", 1'792'067'696'000 + 5'400'000},
      {"1970-01-01T00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T00:00Z", 1'709'164'800'000},
      {"2000-02-29T00:00Z", 951'782'400'000},
      {"0000-01-01T00:00Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59Z", 253'402'300'799'000},
      {"2026-10-15T12:34+99:99", 1'792'067'640'000 - (99 * 60 + 99) * 60'000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_iso_ms(row.text), std::optional<std::int64_t>(row.ms)) << row.text;
  }
}

TEST(ParseIsoMs, RefusedForms) {
  // Among the refusals are a missing zone, lower-case t and z, ten fraction digits, an offset
  // together with Z, and days the month lacks (2100 is no leap year). The last rows hold
  // Arabic-Indic digits in UTF-8, which must not pass as digits. One literal is split after \xa0
  // because a hex escape would otherwise take in the 2 and 6 that follow it.
  const char* rows[] = {
      "2026-10-15T12:34:56",           "2026-10-15 12:34:56Z",          "2026-10-15t12:34:56z",
      "2026-10-15T12:34:56.Z",         "2026-10-15T12:34:56.1234567891Z", "2026-10-15T12:34:56+0200",
      "2026-02-29T00:00Z",             "2100-02-29T00:00Z",             "2026-04-31T00:00Z",
      "2026-10-15T24:00Z",             "2026-10-15T12:34:60Z",          "2026-10-15T12:34:56+99:99Z",
      "2026-13-01T00:00Z",             "2026-00-01T00:00Z",             "2026-10-00T00:00Z",
      "2026-10-15T12:60Z",             "+026-10-15T12:34Z",             "2026-1-015T12:34Z",
      "2026-10-15T12:34z",             "2026-10-15T12:34Z ",            " 2026-10-15T12:34Z",
      "2026-10-15T12:34:5Z",           "2026-10-15T12:34+02",           "2026-10-15T12:34+02:0",
      "2026-10-15T12:34",              "",                              "2026-10-15T12:34:56.5",
      "2026-10-15T12:3\xd9\xa1Z",      ("\xd9\xa2\xd9\xa0" "26-10-15T12:34Z"), "2026-10-15T12:34+\xd9\xa1\xd9\xa1:00",
  };
  for (const char* text : rows) EXPECT_EQ(parse_iso_ms(text), std::nullopt) << text;
}

TEST(UtcLabel, Instants) {
  struct Row {
    std::int64_t ms;
    const char* label;
  };
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // Seconds are dropped by rounding down, also before 1970: -1 ms is 23:59 of the day before the
  // epoch, where division that truncates toward zero would give 00:00. Years are written without
  // padding, so year 0 is "0". The two extremes of the type must come out without overflowing on
  // the way.
  const Row rows[] = {
      {0, "1 JAN 1970 00:00 UTC"},
      {1'757'001'234'567, "4 SEPT 2025 15:53 UTC"},
      {-1, "31 DEC 1969 23:59 UTC"},
      {1'792'067'640'000, "15 OCT 2026 12:34 UTC"},
      {951'782'400'000, "29 FEB 2000 00:00 UTC"},
      {-62'167'219'200'000, "1 JAN 0 00:00 UTC"},
      {hi, "17 AUG 292278994 07:12 UTC"},
      {lo, "16 MAY -292275055 16:47 UTC"},
  };
  for (const Row& row : rows) EXPECT_EQ(utc_label(row.ms), row.label) << row.ms;
}

// Every day of years 1 to 9999 against Python's proleptic Gregorian calendar.
TEST(CivilFromDays, EveryDayAgainstPython) {
  // Python packs each date into one 32-bit number, year in the high half, then month, then day,
  // and swaps the bytes on a big-endian host, so the stream is little-endian wherever the test
  // runs.
  const std::string out = kestrin_test::run_peer(
      {"python3", "-c",
       "import array, datetime, sys\n"
       "days = map(datetime.date.fromordinal, range(1, datetime.date.max.toordinal() + 1))\n"
       "a = array.array('I', ((d.year << 16) | (d.month << 8) | d.day for d in days))\n"
       "if sys.byteorder != 'little': a.byteswap()\n"
       "sys.stdout.buffer.write(a.tobytes())\n"},
      "");
  // Python counts 0001-01-01 as day 1, while the functions under test count 1970-01-01 as day 0.
  // Record i therefore stands for day i + 1 - 719'163, and the first record is day -719'162.
  constexpr std::int64_t kOrdinalOfEpoch = 719'163;  // date(1970, 1, 1).toordinal()
  const std::size_t count = out.size() / 4;
  // The ordinal of 9999-12-31 is also the number of records, so a failed or shortened Python run
  // stops here rather than passing on fewer days.
  ASSERT_EQ(count, 3'652'059u);
  int failures = 0;
  // Ten failures end the loop; a broken conversion would otherwise report millions of days.
  for (std::size_t i = 0; i < count && failures < 10; ++i) {
    // Bytes are read as unsigned, since a signed char would turn those from 0x80 up negative and
    // spoil the year. 1970-01-01 arrives as 01 01 B2 07: day 1, month 1, year 0x07B2.
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + i * 4);
    const CivilDate expected{p[2] | (p[3] << 8), p[1], p[0]};
    const std::int64_t days = static_cast<std::int64_t>(i) + 1 - kOrdinalOfEpoch;
    const CivilDate got = civil_from_days(days);
    const std::int64_t back = days_from_civil(expected.year, expected.month, expected.day);
    if (got != expected || back != days) {
      ++failures;
      ADD_FAILURE() << "day " << days << ": " << got.year << "-" << got.month << "-" << got.day << ", back " << back;
    }
  }
}

// Python's dates begin at year 1, so year 0 is checked through the calendar's period instead: 400
// years hold 400 × 365 + 97 = 146'097 days, after which month and day repeat.
TEST(CivilFromDays, YearZeroRepeatsFourHundredYearsOn) {
  const std::int64_t start = days_from_civil(0, 1, 1);
  EXPECT_EQ(days_from_civil(400, 1, 1) - start, 146'097);
  // The bound is the first day of year 1, so the loop covers the 366 days of year 0, a leap year.
  for (std::int64_t d = start; d < days_from_civil(1, 1, 1); ++d) {
    const CivilDate zero = civil_from_days(d);
    const CivilDate later = civil_from_days(d + 146'097);
    EXPECT_EQ(later.year, zero.year + 400);
    EXPECT_EQ(later.month, zero.month);
    EXPECT_EQ(later.day, zero.day);
    EXPECT_EQ(days_from_civil(zero.year, zero.month, zero.day), d);
  }
  EXPECT_EQ(civil_from_days(days_from_civil(0, 2, 29)), (CivilDate{0, 2, 29}));
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
}
