/*
 * Checks the rules for when a review may be asked for: an install stamp, enough distinct moments,
 * a cap on asks and two waiting times. The functions take a state and hand back the changed one,
 * so the tests thread it from call to call. The time is an argument too, which lets each threshold
 * be tested to the second.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kit/text/review_prompt.h"

using namespace vesk::kit;

namespace {
const std::vector<std::string> kAllowed = {"Sent", "Approved", "Joined"};
constexpr int64_t kT0 = 1'700'000'000;

// Meets every condition but age: two distinct allowed moments and no ask so far. Tests spoil one
// field at a time, so a refusal has a single cause.
ReviewPromptState ready() { return {kT0, {"Sent", "Approved"}, 0, 0}; }
}  // namespace

TEST(ReviewPrompt, InitStampsOnce) {
  auto s = review_prompt_init({}, kT0);
  EXPECT_EQ(s.installed_at, kT0);
  EXPECT_EQ(review_prompt_init(s, kT0 + 99).installed_at, kT0);
  // A stamp below 1 counts as none, so -5 is replaced just as 0 is.
  EXPECT_EQ(review_prompt_init({-5, {}, 0, 0}, kT0).installed_at, kT0);
}

TEST(ReviewPrompt, RecordMomentKeepsDistinctAllowedIds) {
  ReviewPromptState s{};
  s = review_prompt_record_moment(s, "Sent", kAllowed);
  s = review_prompt_record_moment(s, "Sent", kAllowed);
  // Ids are compared with their case, so "sent" is not in the allowed list and is dropped.
  s = review_prompt_record_moment(s, "sent", kAllowed);
  s = review_prompt_record_moment(s, "Other", kAllowed);
  EXPECT_EQ(s.moments, std::vector<std::string>{"Sent"});
}

TEST(ReviewPrompt, ShouldAskThresholds) {
  struct Case {
    const char* what;
    ReviewPromptState state;
    std::string moment;
    int64_t now;
    bool ask;
  };
  auto one_moment = ready();
  one_moment.moments.pop_back();
  auto unstamped = ready();
  unstamped.installed_at = 0;
  auto three_asks = ready();
  three_asks.asks = 3;
  // 14 days are 14 * 86'400 = 1'209'600 seconds, and the last of them must be complete. Rows at
  // kT0 + 2'000'000 are about 23 days old, so age cannot be what refuses them. In the last row,
  // now minus the stamp does not fit in 64 bits; a wrapped difference would be a large positive
  // age and would ask.
  const Case cases[] = {
      {"one day short of 14", ready(), "Joined", kT0 + 1'209'599, false},
      {"14 days", ready(), "Joined", kT0 + 1'209'600, true},
      {"one moment", one_moment, "Sent", kT0 + 2'000'000, false},
      {"never stamped", unstamped, "Sent", kT0 + 2'000'000, false},
      {"three asks", three_asks, "Sent", std::numeric_limits<int64_t>::max(), false},
      {"moment outside allowed", ready(), "Other", kT0 + 2'000'000, false},
      {"clock before install", ready(), "Sent", kT0 - 1, false},
      {"difference beyond i64", ready(), "Sent", std::numeric_limits<int64_t>::min(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(review_prompt_should_ask(c.state, c.moment, kAllowed, c.now), c.ask) << c.what;

  // Here 0 minus the stamp is exactly the largest int64_t, so the subtraction fits and the missing
  // stamp alone refuses.
  ReviewPromptState far_past{std::numeric_limits<int64_t>::min() + 1, {"Sent", "Approved"}, 0, 0};
  EXPECT_TRUE(review_prompt_should_ask({1, {"Sent", "Approved"}, 0, 0}, "Sent", kAllowed,
                                       std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(review_prompt_should_ask(far_past, "Sent", kAllowed, 0));  // not stamped: below 1
}

TEST(ReviewPrompt, NinetyDaysBetweenRequests) {
  const int64_t t = kT0 + 2'000'000;
  auto asked = review_prompt_mark_asked(ready(), t);
  EXPECT_EQ(asked.asks, 1u);
  EXPECT_EQ(asked.last_asked_at, t);
  // 90 days are 90 * 86'400 = 7'776'000 seconds, counted from the last ask; the boundary itself is
  // allowed.
  EXPECT_FALSE(review_prompt_should_ask(asked, "Sent", kAllowed, t + 7'775'999));
  EXPECT_TRUE(review_prompt_should_ask(asked, "Sent", kAllowed, t + 7'776'000));
}

TEST(ReviewPrompt, MarkAskedSaturates) {
  // The fourth field is the number of asks. Wrapping to 0 would lift the cap of three.
  ReviewPromptState s{kT0, {}, 0, std::numeric_limits<uint32_t>::max()};
  EXPECT_EQ(review_prompt_mark_asked(s, kT0).asks, std::numeric_limits<uint32_t>::max());
}
