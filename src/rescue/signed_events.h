// The signed-event checks that the rescue family and hardware-key signing share.
#pragma once

#include <cstdint>

#include "kit/json/value.h"

namespace kestrin::rescue {

// Whether `event` carries a valid NIP-01 id and signature for `kind`. False when "pubkey" or "content" is missing
// or not a string, "tags" is missing, or "created_at" is missing or no signed 64-bit integer; a missing or
// non-string "id" or "sig" counts as empty. The event's own "kind" is never read.
bool verifies_as(const vesk::kit::json::Value& event, std::uint32_t kind);

}  // namespace kestrin::rescue
