#pragma once
// The Nostr event operations the shells call.
#include <cstdint>
#include <string>

namespace vesk::kit::nostr {

// tags_json is read as one JSON value of any shape (KitError::Json when it is
// not JSON), then the secret is read as hex and the event signed.
std::string sign_event(const std::string& secret_hex, std::int64_t created_at, std::uint32_t kind, std::string tags_json,
                       std::string content);
// False for text that is not JSON or an event that does not verify.
bool verify_event(std::string event_json);
std::string public_key_hex(const std::string& secret_hex);
std::string random_secret_hex();

}  // namespace vesk::kit::nostr
