#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /). Decoders are strict: no white
// space, no other alphabet, and non-zero trailing bits are refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::kit::base64 {

// Padded with "=" to a multiple of four characters.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view text);

// No "=" padding.
std::string encode_unpadded(std::span<const std::uint8_t> bytes);

// Requires the canonical "=" padding. None when the text does not decode.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// The same, the bytes held in a string.
std::optional<std::string> decode_to_string(std::string_view text);

// Accepts the canonical padding or none at all.
std::optional<std::vector<std::uint8_t>> decode_padding_optional(std::string_view text);

// The URL-safe alphabet ("-" for 62, "_" for 63), never padded.
std::string encode_url(std::span<const std::uint8_t> bytes);
// Strict: no "=", no character outside the URL-safe alphabet, zero unused bits.
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace vesk::kit::base64
