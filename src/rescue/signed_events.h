// The signed-event checks that the rescue family and hardware-key signing share: the printable-text rule for tag
// values, the tags builder, the id and signature check, the signer's-answer check and the 32-byte key reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json/value.h"

namespace kestrin::rescue {

// Not empty, and every character in U+0020 to U+007E except '"' and '\'.
bool printable(std::string_view text);

// [[name, value], ...] in the order given.
vesk::kit::json::Value tag_array(const std::vector<std::pair<std::string, std::string>>& tags);

// Whether `event` carries a valid NIP-01 id and signature for `kind`. False when "pubkey" or "content" is missing
// or not a string, "tags" is missing, or "created_at" is missing or no signed 64-bit integer; a missing or
// non-string "id" or "sig" counts as empty. The event's own "kind" is never read.
bool verifies_as(const vesk::kit::json::Value& event, std::uint32_t kind);

// The signer's answer, checked against the unsigned event it was given: pubkey, created_at, kind, tags and
// content unchanged (compared in that order), then the id and signature for `kind`. Fails with
// KestrinError::Other in the caller's words (`what`, then `after`), or KestrinError::Json when `unsigned_json`
// is not JSON.
vesk::kit::json::Value check_signed_event(std::string_view signed_json, std::string_view unsigned_json,
                                          std::uint32_t kind, std::string_view what, std::string_view after);

// `bytes` as a 32-byte key (a view, no copy); KestrinError::InvalidInput "{what} must be 32 bytes" otherwise.
std::span<const std::uint8_t, 32> key32(std::span<const std::uint8_t> bytes, std::string_view what);

// The exported form of `printable`.
bool rescue_printable(std::string s);

}  // namespace kestrin::rescue
