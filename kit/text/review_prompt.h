// Review-prompt pacing: pure rules over the record the shell keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/text/review_prompt.api.h"

namespace vesk::kit {

// Distinct moments, since one already on record is not added again.
inline constexpr size_t kReviewFewestMoments = 2;
// A cap for the life of the record: with 3 asks counted, the test fails whatever the time.
inline constexpr uint32_t kReviewMostAsks = 3;
// In seconds, so `now` must be too; an age of exactly this much passes.
inline constexpr int64_t kReviewLeastInstallAgeS = 1'209'600;  // 14 days
// Measured from the latest ask only.
inline constexpr int64_t kReviewLeastGapS = 7'776'000;         // 90 days

ReviewPromptState review_prompt_init(ReviewPromptState state, int64_t now);
ReviewPromptState review_prompt_record_moment(ReviewPromptState state, const std::string& moment,
                                              const std::vector<std::string>& allowed);
bool review_prompt_should_ask(const ReviewPromptState& state, const std::string& moment,
                              const std::vector<std::string>& allowed, int64_t now);
ReviewPromptState review_prompt_mark_asked(ReviewPromptState state, int64_t now);

}  // namespace vesk::kit
