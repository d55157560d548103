// Differences of message stamps, which are any signed 64-bit values.
#pragma once

#include <cstdint>
#include <limits>

namespace kestrin::store {

// now − then, saturated at the ends of the signed 64-bit range.
inline int64_t elapsed(int64_t now, int64_t then) {
  int64_t d = 0;
  if (!__builtin_sub_overflow(now, then, &d)) return d;
  return now > then ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace kestrin::store
