/*
 * Sets the model's time before the action's rule runs, then recomputes visibility once the rule
 * has finished.
 */
#include "src/store/reduce.h"

#include "src/store/rules.h"

namespace kestrin::store {

Effects reduce(Model& model, Stamped message) noexcept {
  Effects effects;
  Reduction r{model, effects};
  model.now_ms = message.now_ms;
  std::visit([&](auto& action) { step(r, action); }, message.action.value);
  recompute_visible(model);
  return effects;
}

}  // namespace kestrin::store
