// The device agent's signed events: every event it makes is signed with the device key from a compact unsigned
// event, and every event it takes as a grant or returns from its signer is verified first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/device-caps/consent.h"
#include "kit/device-caps/device_caps.h"
#include "kit/kit_error.h"
#include "kit/nostr/signer.h"

namespace vesk::kit::device_agent {

// The signed event's JSON text of {"content":"","created_at","kind","pubkey","tags"}; throws the key's KitError.
std::string sign_with(const DeviceKey& key, std::uint32_t kind, const device_caps::Tags& tags,
                      std::int64_t created_at);
// The event a text holds when its id and signature verify, its tags are strings and its kind at most 65535.
std::optional<device_caps::VerifiedEvent> verified(std::string_view text);
// A signer's failure as the engine reads it: "signer" and the error's display text.
device_caps::Refusal refusal(const KitError& error);
// The base without trailing "/", ws(s) turned back into http(s), then the path.
std::string https_of(std::string_view base, std::string_view path);

}  // namespace vesk::kit::device_agent
