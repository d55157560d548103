#pragma once
// Hex text of byte strings: written in lower case, read in either case.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::kit::crypto {

// Two lower-case digits per byte, most significant first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Reads pairs of hex digits from the start. Throws KitError::InvalidInput
// "odd hex length" or "bad hex".
std::vector<std::uint8_t> from_hex(std::string_view text);

}  // namespace vesk::kit::crypto
