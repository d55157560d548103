// The session store's reducer: a pure function of the model and one stamped message.
#pragma once

#include "src/store/effect.h"
#include "src/store/model.h"

namespace kestrin::store {

// Applies the message to the model and returns the effects its rules push, in
// order. Reads the time only from the stamp; never throws.
Effects reduce(Model& model, Stamped message) noexcept;

}  // namespace kestrin::store
