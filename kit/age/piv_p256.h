// "piv-p256" stanzas (the YubiKey plugin's format), opened with the slot key's ECDH done elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/age/stream.h"

namespace vesk::kit::age::piv_p256 {

using Compressed = std::array<std::uint8_t, 33>;
using Uncompressed = std::array<std::uint8_t, 65>;
using Tag = std::array<std::uint8_t, 4>;

// The slot key's ECDH: the uncompressed point in, the shared secret's X coordinate out (or a KitError).
using Ecdh = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> point)>;

KitError bad(std::string_view detail);

Compressed compress(std::span<const std::uint8_t> uncompressed);
Uncompressed decompress(std::span<const std::uint8_t> compressed);
Tag tag(std::span<const std::uint8_t> uncompressed);

// The first stanza meant for the recipient, in file order.
std::optional<AgeStanza> stanza_for(const std::vector<AgeStanza>& stanzas, std::span<const std::uint8_t> recipient);
bool is_for(const std::vector<AgeStanza>& stanzas, std::span<const std::uint8_t> recipient);

// Calls ecdh at most once, and only when a stanza is meant for the recipient.
std::optional<SecretBytes> unwrap(const std::vector<AgeStanza>& stanzas, std::span<const std::uint8_t> recipient,
                                  const Ecdh& ecdh);

}  // namespace vesk::kit::age::piv_p256

namespace vesk::kit::age {

// The tag of the file's first piv-p256 stanza, when it reads as 4 bytes.
std::optional<piv_p256::Tag> yubikey_tag(const std::vector<AgeStanza>& stanzas);

// The plugin's identity for a card serial, a retired slot (1-20) and a recipient tag, in upper case.
std::string yubikey_identity(std::uint32_t serial, std::uint8_t slot, std::span<const std::uint8_t> tag);

}  // namespace vesk::kit::age
