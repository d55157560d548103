/*
 * Each step takes the record by value and returns the changed copy, so a change counts only once
 * the caller keeps the result. The install time set first and the moments gathered later feed the
 * test for asking; marking an ask then moves the gap and the count that the next test reads.
 */
#include "kit/text/review_prompt.h"

#include <algorithm>
#include <limits>

namespace vesk::kit {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// now - since >= least, taken exactly: the difference of two i64 values may not fit in an i64.
bool at_least_apart(int64_t now, int64_t since, int64_t least) {
  int64_t difference = 0;
  // On overflow the sign alone decides: the true difference lies above every i64 or below every
  // one.
  if (__builtin_sub_overflow(now, since, &difference)) return now > since;
  return difference >= least;
}

}  // namespace

ReviewPromptState review_prompt_init(ReviewPromptState state, int64_t now) {
  // A time already set stays, so repeated calls do not restart the install age.
  if (state.installed_at <= 0) state.installed_at = now;
  return state;
}

ReviewPromptState review_prompt_record_moment(ReviewPromptState state, const std::string& moment,
                                              const std::vector<std::string>& allowed) {
  if (contains(allowed, moment) && !contains(state.moments, moment)) state.moments.push_back(moment);
  return state;
}

bool review_prompt_should_ask(const ReviewPromptState& state, const std::string& moment,
                              const std::vector<std::string>& allowed, int64_t now) {
  // The moment itself need only be allowed, not recorded. A last_asked_at of 0 means no ask yet,
  // which skips the gap.
  return contains(allowed, moment) && state.installed_at > 0 && state.moments.size() >= kReviewFewestMoments &&
         state.asks < kReviewMostAsks && at_least_apart(now, state.installed_at, kReviewLeastInstallAgeS) &&
         (state.last_asked_at == 0 || at_least_apart(now, state.last_asked_at, kReviewLeastGapS));
}

ReviewPromptState review_prompt_mark_asked(ReviewPromptState state, int64_t now) {
  state.last_asked_at = now;
  if (state.asks < std::numeric_limits<uint32_t>::max()) ++state.asks;  // never wraps back to "never asked"
  return state;
}

}  // namespace vesk::kit
