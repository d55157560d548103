// A principal's Nostr secret key in every shape he may bring it: nsec, 64 hex digits, BIP-39 recovery words, and
// standard or compact SeedQR; recovery phrases checked, made and turned into the NIP-06 key (BIP-39 seed,
// BIP-32 path m/44'/1237'/0'/0/0). Pure apart from the random source of new_phrase; no state but the word list.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"
#include "src/principal/principal_key.api.h"

namespace kestrin::principal_key {

using Secret = std::array<std::uint8_t, 32>;
using Hmac512 = std::array<std::uint8_t, 64>;

// The BIP-39 English list, 2048 words in byte order; a wrong count is a fault at first use.
const std::vector<std::string>& words();

ParsedKey parse(std::string_view input);
// The 32-byte NIP-06 key of a phrase, no passphrase.
Secret nip06(const std::vector<std::string>& phrase);
// Refuses any count but 12, 15, 18, 21 or 24 words, a word not in the list, or a failing checksum.
void check_phrase(const std::vector<std::string>& phrase);
// Twelve words from 16 bytes of the system's random source; a failing source is a fault ("random source: …").
std::vector<std::string> new_phrase();

// 1 <= k < n, else KestrinError::InvalidInput "That key is out of range.".
void check_secret(std::span<const std::uint8_t> key);
// The BIP-39 words of 16, 20, 24, 28 or 32 bytes of entropy.
std::vector<std::string> entropy_to_words(std::span<const std::uint8_t> entropy);
// A phrase's bits packed most significant first: at most 24 words of 11 bits, entropy then checksum. Fixed in size
// so that no growth leaves a copy of the entropy behind; wiped when it goes.
struct PhraseBits {
  std::array<std::uint8_t, 33> bytes{};
  std::size_t count = 0;
  PhraseBits() = default;
  PhraseBits(const PhraseBits&) = delete;
  PhraseBits& operator=(const PhraseBits&) = delete;
  ~PhraseBits();
  bool at(std::size_t i) const { return ((bytes[i / 8] >> (7 - i % 8)) & 1) != 0; }
};
// Appends the top `count` bits of `byte`, most significant first.
void bits_of(PhraseBits& bits, std::uint8_t byte, int count);
Hmac512 hmac512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
KestrinError invalid(std::string sentence);

// The BIP-39 seed of a phrase's text under a passphrase (PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" +
// passphrase).
std::array<std::uint8_t, 64> seed(std::string_view phrase_text, std::string_view passphrase);
// The BIP-32 private key at `path` (an index of 2^31 and above is hardened) below the master key of `seed`.
Secret derive(std::span<const std::uint8_t> seed, std::span<const std::uint32_t> path);

inline constexpr std::uint32_t kHardened = 0x8000'0000u;

}  // namespace kestrin::principal_key
