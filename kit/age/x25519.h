// X25519 identities ("AGE-SECRET-KEY-1...") and their stanzas.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/age/primitives.h"
#include "kit/age/stream.h"

namespace vesk::kit::age {

// The 32-byte secret scalar of an identity line, in any letter case, whitespace around allowed.
SecretBytes parse_identity(std::string_view identity);

std::optional<SecretBytes> unwrap_x25519(const std::vector<AgeStanza>& stanzas, std::string_view identity);

std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> file, std::string_view identity);
// Opens the file in its own buffer.
std::vector<std::uint8_t> decrypt(std::vector<std::uint8_t>&& file, std::string_view identity);

// The first identity line in typed or pasted text, upper-cased and not yet checked.
std::optional<std::string> find_identity(std::string_view text);

}  // namespace vesk::kit::age
