// The recovery area's base64 reading, shared by every signed-feed check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrin::recover {

// White space trimmed from both ends, then strict standard base64 (canonical
// "=" padding, zero trailing bits); none when the rest is not such base64.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

}  // namespace kestrin::recover
