/*
 * Checks the kit's conversion of clock times to epoch milliseconds.
 */
#include <gtest/gtest.h>

#include "kit/clock.h"
#include "src/clock.h"

using namespace std::chrono;

TEST(Clock, EpochMilliseconds) {
  EXPECT_EQ(vesk::kit::epoch_ms(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(1'999'999'999)))), 1999);
  // A time before the epoch gives 0, not -5000.
  EXPECT_EQ(vesk::kit::epoch_ms(system_clock::time_point(duration_cast<system_clock::duration>(seconds(-5)))), 0);
  // Read before the core's clock, so it should not be the later one.
  const int64_t kit = vesk::kit::now_ms();
  const int64_t core = kestrin::now_ms();
  EXPECT_GT(kit, 1'700'000'000'000);
  EXPECT_LE(kit, core);
}
