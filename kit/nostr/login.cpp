/*
 * Trades a signed event for a session token: the signer gives its public key and signs an event
 * for the URL, which travels in a POST header, and the answer's status decides between reading a
 * token and throwing a typed refusal. auth_login fills in the defaults and the clock for the same
 * path.
 */
#include "kit/nostr/login.h"

#include "kit/clock.h"
#include "kit/net/http.h"
#include "kit/kit_error.h"

namespace vesk::kit {

namespace http {

SessionToken login(std::string_view base_url, std::string_view path, std::string_view product, NostrSigner& signer,
                   std::int64_t created_at) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // One string is both signed and requested, so the two cannot differ; base "host/" with path
  // "/api" gives "host/api".
  std::string url = std::string(base_url) + std::string(path);
  std::string pubkey = signer.pubkey();
  std::string signed_event = signer.sign_event(nip98::unsigned_event(pubkey, url, "POST", created_at, std::nullopt));
  Pairs headers = {{"authorization", nip98::authorization_header(signed_event)},
                   {"content-type", "application/json"}};
  Answer answer = exchange("POST", url, headers, std::string_view());
  if (answer.ok()) return nip98::read_session_token(answer.body);
  LoginRefusal refusal = nip98::login_refusal(answer.status, answer.body, pubkey);
  if (auto* u = std::get_if<LoginRefusal::UnauthorisedPubkey>(&refusal.value)) {
    throw KitError{KitError::UnauthorisedPubkey{u->pubkey, std::string(product)}};
  }
  auto& rejected = std::get<LoginRefusal::Rejected>(refusal.value);
  throw KitError{KitError::LoginRejected{rejected.reason, answer.status}};
}

}  // namespace http

SessionToken auth_login(std::string base_url, std::shared_ptr<NostrSigner> signer, std::optional<std::string> path,
                        std::optional<std::string> product) {
  // Milliseconds become whole seconds, rounded down: 1999 gives 1.
  return http::login(base_url, path.value_or("/api/auth/session"), product.value_or("VESK"), *signer,
                     now_ms() / 1000);
}

}  // namespace vesk::kit
