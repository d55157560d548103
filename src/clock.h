// The core's clock: the same reading as the kit's.
#pragma once

#include <cstdint>

#include "kit/clock.h"

namespace kestrin {

inline int64_t now_ms() noexcept { return vesk::kit::now_ms(); }

}  // namespace kestrin
