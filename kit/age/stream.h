// The header MAC and the STREAM-encrypted payload of age v1 files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kit/age/header.h"
#include "kit/age/secret.h"

namespace vesk::kit::age {

// Given the stanzas, yields the file key, nothing when no stanza opens, or throws a KitError.
using Unwrapper = std::function<std::optional<SecretBytes>(const std::vector<AgeStanza>&)>;

// Checks the header MAC under the file key, then decrypts the payload.
std::vector<std::uint8_t> open(std::span<const std::uint8_t> file, const Header& header,
                               std::span<const std::uint8_t> file_key);

// Opens the file in its own buffer: the plaintext comes back in the same allocation.
std::vector<std::uint8_t> open(std::vector<std::uint8_t>&& file, const Header& header,
                               std::span<const std::uint8_t> file_key);

std::vector<std::uint8_t> decrypt_with(std::span<const std::uint8_t> file, const Unwrapper& unwrap);
std::vector<std::uint8_t> decrypt_with(std::vector<std::uint8_t>&& file, const Unwrapper& unwrap);

// The unwrapper's key: "wrong key for this file" when there is none, "bad file key" when it is not 16 bytes.
SecretBytes unwrapped_key(const Header& header, const Unwrapper& unwrap);

}  // namespace vesk::kit::age
