#pragma once

#include <cstdint>

#include "kit/net/backoff.h"

namespace kestrin_test {

// The same pause before every reconnection, with no jitter, so that a test can count attempts against the clock.
inline vesk::kit::BackoffPolicy fixed_backoff(std::int64_t ms) {
  vesk::kit::BackoffPolicy policy;
  policy.fixed_ms = ms;
  policy.base_ms = ms;
  policy.max_ms = ms;
  policy.jitter = 0;
  return policy;
}

}  // namespace kestrin_test
