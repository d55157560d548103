// The header grammar of age v1 files: version line, stanzas, MAC footer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/age/age.api.h"

namespace vesk::kit::age {

struct Header {
  std::vector<AgeStanza> stanzas;
  std::string mac_text;            // after "---", whitespace trimmed, not yet decoded
  std::size_t mac_end = 0;         // just past the footer's three dashes
  std::size_t payload_start = 0;   // just past the footer's newline
};

Header header(std::span<const std::uint8_t> file);

// The stanzas alone; the MAC is not checked, since no key is known.
std::vector<AgeStanza> stanzas(std::span<const std::uint8_t> file);

// Base64 as the age formats read it: standard alphabet, "=" padding optional, non-zero trailing bits refused.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace vesk::kit::age
