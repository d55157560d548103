// Rescue grants: the pairing code, the unsigned kind-27302 event and the check of the signer's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"

namespace kestrin::rescue {

inline constexpr std::int64_t kGrantTtlSecs = 3600;
inline constexpr std::uint32_t kGrantKind = 27302;

// The six digits of SHA-256(eph)'s first four bytes (big-endian) modulo 1 000 000, zero-padded.
std::string pairing_code(std::string_view eph_hex);
// [purpose, eph, code, host, e2e, expiration] as a tags array.
vesk::kit::json::Value grant_tags(std::string_view eph, std::string_view code, std::string_view host,
                                  std::string_view e2e, std::int64_t expires_at);
// The compact unsigned grant event; eph, code, host and e2e must be printable.
std::string unsigned_grant(std::string_view pubkey, std::string_view eph, std::string_view code, std::string_view host,
                           std::string_view e2e, std::int64_t created_at, std::int64_t expires_at);

// The exported functions.
std::int64_t rescue_grant_ttl_secs();
std::vector<std::uint8_t> rescue_new_secret();
std::string rescue_public_hex(std::vector<std::uint8_t> secret);
std::string rescue_pairing_code(std::string eph_hex);
std::string rescue_unsigned_grant(std::string pubkey, std::string eph_hex, std::string code, std::string fp,
                                  std::string e2e_hex, std::int64_t created_at, std::int64_t expires_at);
std::string rescue_check_signed_grant(std::string signed_json, std::string unsigned_json);

}  // namespace kestrin::rescue
