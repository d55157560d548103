/*
 * Builds effect lists by appending, so start-up yields LoadPrefs first and the delayed StuckCheck
 * second.
 */
#include "src/store/effect.h"

namespace kestrin::store {

void later(Effects& effects, int64_t after_ms, Action action) {
  effects.push_back(Effect::Later{std::move(action), after_ms});
}

Effects start_effects() {
  Effects effects{Effect::LoadPrefs{}};
  later(effects, 12'000, Action::StuckCheck{});
  return effects;
}

}  // namespace kestrin::store
