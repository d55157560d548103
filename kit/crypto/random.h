#pragma once
// Bytes from the operating system's random source. A source that cannot
// deliver is a fault ("system randomness"), never a degraded fallback.
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::kit::crypto {

void random_fill(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace vesk::kit::crypto
