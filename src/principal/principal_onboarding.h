// The welcome script and a principal's progress through it: pure rules over the server's records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/principal/principal_onboarding.api.h"

namespace kestrin::principal_onboarding {

// The defaults of an absent "persona" and an absent "state".
inline constexpr std::string_view personal = "personal";
inline constexpr std::string_view new_state = "new";

// Whether the welcome was never finished nor closed: state "new" or "in_progress", byte for byte.
bool pending(const Onboarding& onboarding);
// The whole text as one OnboardingScript; KestrinError::Json with the reader's message otherwise.
OnboardingScript script_parse(std::string_view json);
// The phone's own lines on a phone when the step has them (even none), else the step's lines.
std::vector<std::string> step_lines(const OnboardingStep& step, bool phone);

}  // namespace kestrin::principal_onboarding
