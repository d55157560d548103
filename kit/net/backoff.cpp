/*
 * Works out how long to wait before reconnecting. `delay_for` picks a base wait from the close
 * code first and the policy second, then `spread` varies it by the jitter. The random value comes
 * in as a function, so `backoff_delay_ms` can pass a fixed one and get a repeatable result.
 */
#include "kit/net/backoff.h"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vesk::kit {

namespace {

// base << min(n, 16) as a plain 64-bit shift, done on the unsigned value so it is never undefined.
int64_t shifted(int64_t base, uint32_t n) {
  // The cap keeps the shift below the 64-bit width however many failures there are. With base 300,
  // three failures give 2400.
  const unsigned bits = std::min<uint32_t>(n, 16);
  return static_cast<int64_t>(static_cast<uint64_t>(base) << bits);
}

// Truncates toward zero into the i64 range; NaN gives 0.
int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 itself does not fit, hence `>=` here but a strict `<` for the lower limit, which does.
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t spread(int64_t wait, double jitter, const UnitSource& random) {
  if (jitter <= 0) return wait;  // NaN goes on and yields 0
  const double u = random();
  // Jitter 0.2 on a wait of 1000 gives 800 at u = 0, and just under 1200 as u nears 1.
  double product = (1.0 + jitter * (2.0 * u - 1.0)) * static_cast<double>(wait);
  if (product < 0) product = 0;
  return saturating_i64(product);
}

}  // namespace

int64_t delay_for(const BackoffPolicy& policy, int32_t close_code, uint32_t consecutive_failures,
                  const UnitSource& random) {
  int64_t wait;
  if (close_code == CLOSE_TOKEN_FAILED) {
    wait = policy.after_token_failure_ms;
  } else if (close_code == CLOSE_SERVICE_RESTART) {
    // Returns directly, so this wait is never spread.
    return policy.after_restart_ms;
  } else if (policy.fixed_ms) {
    wait = *policy.fixed_ms;
  } else {
    wait = std::min(shifted(policy.base_ms, consecutive_failures), policy.max_ms);
  }
  return spread(wait, policy.jitter, random);
}

BackoffPolicy BackoffPolicy_exponential() { return {300, 3000, std::nullopt, 500, 8000, 0.0}; }

BackoffPolicy BackoffPolicy_state() { return {300, 3000, 2000, 500, 8000, 0.0}; }

double random_unit() {
  uint8_t bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::memset(bytes, 0, sizeof bytes);
      break;
    }
    got += static_cast<size_t>(n);
  }
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  // Keeps the top 53 bits, which a double holds exactly; the largest result is 1 - 2^-53, so 1 is
  // never reached.
  return static_cast<double>(value >> 11) * 0x1.0p-53;
}

int64_t backoff_delay_ms(const BackoffPolicy& policy, int32_t close_code, uint32_t consecutive_failures,
                         double random) {
  return delay_for(policy, close_code, consecutive_failures, [random] { return random; });
}

bool api_status_is_transient(const ApiStatus& status) {
  return status.status == 408 || status.status == 429 || (status.status >= 500 && status.status <= 599);
}

}  // namespace vesk::kit
