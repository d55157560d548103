// Passphrase-locked files: the lone scrypt stanza.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/age/stream.h"

namespace vesk::kit::age {

// The largest accepted work factor is 2^22.
constexpr unsigned kMaxScryptLog2 = 22;

std::optional<SecretBytes> unwrap_scrypt(const std::vector<AgeStanza>& stanzas, std::string_view passphrase);

std::vector<std::uint8_t> decrypt_passphrase(std::span<const std::uint8_t> file, std::string_view passphrase);
// Opens the file in its own buffer.
std::vector<std::uint8_t> decrypt_passphrase(std::vector<std::uint8_t>&& file, std::string_view passphrase);

}  // namespace vesk::kit::age
