// The owner's grant read as a ceiling: the grant event (kind 30078, purpose
// "vesk-grant") lets one person's sessions ask this device, for a time and
// for some families of functions. Every consent given under it stays inside it.
#pragma once

#include <string>
#include <string_view>

#include "kit/device-caps/ceiling.api.h"
#include "kit/device-caps/device_caps.h"

namespace vesk::kit::device_caps {

struct GrantCeiling {
  std::string grant_id;
  Ceiling ceiling;
};

namespace ceiling {

// Reads a verified grant event signed by `owner_hex` for `person_hex` at `now`.
// Every refusal has the code "no_ceiling".
Result<GrantCeiling> from_grant(const VerifiedEvent& event, std::string_view owner_hex, std::string_view person_hex,
                                std::int64_t now);

}  // namespace ceiling

}  // namespace vesk::kit::device_caps
