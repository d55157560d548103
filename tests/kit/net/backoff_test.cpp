/*
 * Checks the wait after a closed connection as plain arithmetic on a policy, a close code, an
 * attempt number and a unit value. The unit value is passed in, so the expected waits are exact
 * milliseconds. A source that fails the test when asked guards the policy without jitter, and
 * extreme policies check that the results stay defined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/net/backoff.h"

using namespace vesk::kit;

namespace {
UnitSource fixed(double u) {
  return [u] { return u; };
}
UnitSource never() {
  return [] {
    ADD_FAILURE() << "the unit source was asked without spread";
    return 0.5;
  };
}
BackoffPolicy with_jitter(double jitter) {
  auto p = BackoffPolicy_exponential();
  p.jitter = jitter;
  return p;
}
}  // namespace

TEST(Backoff, ExponentialDoublesUpToTheCeiling) {
  const int64_t expected[] = {500, 1000, 2000, 4000, 8000, 8000};
  for (uint32_t n = 0; n < 6; ++n) EXPECT_EQ(delay_for(BackoffPolicy_exponential(), 1000, n, never()), expected[n]);
  EXPECT_EQ(delay_for(BackoffPolicy_exponential(), 1000, 40, never()), 8000);
  // A shift by 64 or more is undefined in C++, so an attempt number this large has to be bounded
  // before it is used.
  EXPECT_EQ(delay_for(BackoffPolicy_exponential(), -1, 0xFFFFFFFF, never()), 8000);
}

TEST(Backoff, CloseCodesAndPolicies) {
  struct Case {
    BackoffPolicy policy;
    int32_t code;
    uint32_t n;
    double u;
    int64_t wait;
  };
  // The factor is 1 + jitter * (2u - 1). With jitter 0.5 and u = 0 it is 0.5, so 3000 gives 1500;
  // with u = 0.999 it is 1.499, so 1000 gives 1499.
  const Case cases[] = {
      {with_jitter(0.5), 1012, 3, 0.0, 300},  // restart: never spread
      {BackoffPolicy_exponential(), 1012, 0, 0.0, 300},
      {with_jitter(0.5), -2, 0, 0.0, 1500},
      {with_jitter(0.5), -2, 0, 0.5, 3000},
      {BackoffPolicy_state(), -1, 0, 0.0, 2000},
      {BackoffPolicy_state(), 1000, 9, 0.0, 2000},
      {BackoffPolicy_state(), -2, 0, 0.0, 3000},
      {with_jitter(2), 1000, 0, 0.0, 0},  // factor -1: floored at 0
      {with_jitter(0.5), 1000, 1, 0.999, 1499},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delay_for(c.policy, c.code, c.n, fixed(c.u)), c.wait) << c.code << " n=" << c.n << " u=" << c.u;
  }
}

TEST(Backoff, OutOfRangeProductsAreDefined) {
  auto nan_jitter = with_jitter(std::nan(""));
  EXPECT_EQ(backoff_delay_ms(nan_jitter, 1000, 0, 0.5), 0);
  // The third field, when set, is a fixed wait used in place of the doubling. At u = 1 the factor
  // is 2, past what int64_t holds, so the result is clamped to the maximum.
  BackoffPolicy huge{0, 0, std::numeric_limits<int64_t>::max(), 0, 0, 1.0};
  EXPECT_EQ(backoff_delay_ms(huge, 1000, 0, 1.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(backoff_delay_ms(huge, 1000, 0, std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::max());
  BackoffPolicy negative{0, 0, std::nullopt, -1, 100, 0.0};
  EXPECT_EQ(backoff_delay_ms(negative, 1000, 3, 0.5), -8);  // a plain shift of a negative base
  BackoffPolicy wide{0, 0, std::nullopt, int64_t{1} << 60, std::numeric_limits<int64_t>::max(), 0.0};
  EXPECT_EQ(backoff_delay_ms(wide, 1000, 16, 0.5), 0);  // bits shifted out, as a 64-bit shift does
}

TEST(Backoff, RandomUnitStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    const double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(Backoff, ApiStatusIsTransient) {
  for (uint16_t s : {408, 429, 500, 599}) EXPECT_TRUE(api_status_is_transient({s, ""})) << s;
  for (uint16_t s : {400, 401, 404, 499, 600}) EXPECT_FALSE(api_status_is_transient({s, ""})) << s;
}
