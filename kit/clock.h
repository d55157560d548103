// The kit's wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk::kit {

// Milliseconds since the Unix epoch of a wall-clock reading; 0 for a reading before the epoch.
int64_t epoch_ms(std::chrono::system_clock::time_point reading) noexcept;

// Milliseconds since the Unix epoch, now; 0 for a clock set before 1970.
int64_t now_ms() noexcept;

}  // namespace vesk::kit
