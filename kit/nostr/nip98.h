#pragma once
// NIP-98 HTTP auth: the unsigned kind-27235 event, the authorization header,
// the reading of a refused login, and the session token a login wins.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/kit_error.h"
#include "kit/nostr/nip98.api.h"

namespace vesk::kit::nip98 {

inline constexpr std::uint32_t kHttpAuthKind = 27235;

// Compact JSON with pubkey, created_at, kind, tags (u, method upper-cased,
// then nonce when given) and an empty content, in that order.
std::string unsigned_event(std::string_view pubkey, std::string_view url, std::string_view method,
                           std::int64_t created_at, const std::optional<std::string>& nonce);

// "Nostr " and the padded standard base64 of the text's bytes.
std::string authorization_header(std::string_view signed_event_json);

LoginRefusal login_refusal(std::uint16_t status, std::string_view body, std::string_view signer_pubkey);

// Throws KitError::Json with the reader's message.
SessionToken read_session_token(std::string_view json);
std::string write_session_token(const SessionToken& token);

// Due from seven days before expiry on.
bool needs_renewal(const SessionToken& token, std::int64_t now_secs);

}  // namespace vesk::kit::nip98
