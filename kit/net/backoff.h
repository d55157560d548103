// Reconnect backoff: how long a live connection waits before its next attempt.
#pragma once

#include <cstdint>
#include <functional>

#include "kit/net/backoff.api.h"

namespace vesk::kit {

// Close codes of the kit's own.
inline constexpr int32_t CLOSE_FAILED = -1;
inline constexpr int32_t CLOSE_TOKEN_FAILED = -2;
// The standard web-socket close code of a service restart.
inline constexpr int32_t CLOSE_SERVICE_RESTART = 1012;

// A source of one unit value in [0, 1), asked only when the policy spreads its waits.
using UnitSource = std::function<double()>;

int64_t delay_for(const BackoffPolicy& policy, int32_t close_code, uint32_t consecutive_failures,
                  const UnitSource& random);

BackoffPolicy BackoffPolicy_exponential();
BackoffPolicy BackoffPolicy_state();

// One uniform value in [0, 1) from the operating system's random source (0 when it fails).
double random_unit();

int64_t backoff_delay_ms(const BackoffPolicy& policy, int32_t close_code, uint32_t consecutive_failures,
                         double random);
bool api_status_is_transient(const ApiStatus& status);

}  // namespace vesk::kit
