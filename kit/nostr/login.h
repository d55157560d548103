#pragma once
// The NIP-98 login: a signed kind-27235 event for the exact URL and POST,
// sent in the authorization header, answered with a SessionToken or a refusal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/nostr/nip98.h"
#include "kit/nostr/signer.h"

namespace vesk::kit {

namespace http {

// Throws the signer's KitError unchanged (nothing is then sent), the errors
// of http::exchange, KitError::UnauthorisedPubkey {pubkey, product},
// KitError::LoginRejected {reason, status}, or KitError::Json for a 2xx body
// that is not a session token.
SessionToken login(std::string_view base_url, std::string_view path, std::string_view product, NostrSigner& signer,
                   std::int64_t created_at);

}  // namespace http

// http::login at the current time, path "/api/auth/session" and product
// "VESK" unless given.
SessionToken auth_login(std::string base_url, std::shared_ptr<NostrSigner> signer, std::optional<std::string> path,
                        std::optional<std::string> product);

}  // namespace vesk::kit
