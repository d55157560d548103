#pragma once
// Bech32 texts (the BIP-173 checksum, not bech32m) and the npub form of public keys.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::kit::bech32 {

struct Decoded {
  std::string hrp;  // lower case
  std::vector<std::uint8_t> data;
};

// Accepts any letter case and any length. Throws KitError::InvalidInput
// "bad bech32 separator", "bad bech32 char", "bad bech32 checksum" or
// "bad bech32 padding".
Decoded decode(std::string_view text);

// Writes the hrp unchanged and the data part in lower case.
std::string encode(std::string_view hrp, std::span<const std::uint8_t> data);

// An npub or 64 hex digits (any case, white space around) to 64 lower-case
// hex digits. Throws the errors of decode, or "not an npub".
std::string normalise_pubkey(std::string_view text);

// The npub of an npub or hex key, in lower case.
std::string npub_of(std::string_view text);

}  // namespace vesk::kit::bech32
