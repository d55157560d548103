/*
 * Converts wall-clock readings to whole Unix milliseconds, clamped at zero.
 */
#include "kit/clock.h"

namespace vesk::kit {

int64_t epoch_ms(std::chrono::system_clock::time_point reading) noexcept {
  const auto since = reading.time_since_epoch();
  if (since.count() < 0) return 0;
  // The cast drops the fraction: 1999 microseconds become 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int64_t now_ms() noexcept { return epoch_ms(std::chrono::system_clock::now()); }

}  // namespace vesk::kit
