// Sealing of voice recordings: AES-256-GCM under a fresh key per recording.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/nostr/voice.api.h"

namespace vesk::kit::voice {

// The 12-byte nonce, the ciphertext and the 16-byte tag, with the key in standard base64. Never fails.
SealedVoice voice_seal(const std::vector<std::uint8_t>& audio);

// Throws KitError::Crypto "a voice key is 32 bytes of base64", "voice payload too short" or
// "voice payload failed authentication", the first that applies.
std::vector<std::uint8_t> voice_open(const std::vector<std::uint8_t>& payload, const std::string& key_b64);

}  // namespace vesk::kit::voice
