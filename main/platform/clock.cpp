/*
 * Scales the steady clock by the settings' factor and divides waits by it.
 */
#include "main/platform/clock.h"

#include <algorithm>
#include <chrono>

#include "main/platform/settings.h"

namespace vesk::rozidar_vm::platform {

std::int64_t now_ms() {
  auto real = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::int64_t>(std::chrono::duration<double, std::milli>(real).count() * settings::clock_factor());
}

int real_wait_ms(std::int64_t program_ms) {
  if (program_ms <= 0) return 0;
  // At factor 10, 5000 ms last 500; 3 ms would last 0.3 and are raised to 1. The upper bound fits
  // an int.
  double real = static_cast<double>(program_ms) / settings::clock_factor();
  return static_cast<int>(std::clamp(real, 1.0, 1e9));
}

}  // namespace vesk::rozidar_vm::platform
