// E-mail sign-in: the client of the four /api/signin/ routes, which carry no session token (each call is one
// plain http::exchange, no guard), and the pure rules around them: sign-in links, typed codes, failure wording
// and the kept form of the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json/value.h"
#include "kit/nostr/nip98.h"
#include "src/error.h"
#include "src/principal/principal_email.api.h"

namespace kestrin {

class EmailSignInApi {
 public:
  // Every trailing "/" of the base removed, nothing else.
  explicit EmailSignInApi(std::string base_url);

  const std::string& base() const { return base_; }

  // Mails a code and a link to the trimmed address.
  void request(std::string_view email) const;
  // Signs in with a typed code; the kept address is the trimmed address in lower case.
  EmailSigned verify_code(std::string_view email, std::string_view code, const DeviceInfo& device) const;
  // Signs in with a link's token; the kept address is empty.
  EmailSigned verify_link(std::string_view token, const DeviceInfo& device) const;
  // A new session token; a refusal is KestrinError::Api with the server's status.
  vesk::kit::SessionToken refresh(const EmailSession& session) const;
  // Revokes the refresh token; every failure is dropped.
  void sign_out(const EmailSession& session) const;
  // One POST of a JSON object, no token: the answer object, KestrinError::Api {status, the server's error id or
  // "HTTP <status>"} for a refusal, KestrinError::Json "<path>: not a JSON object" for an accepted non-object.
  vesk::kit::json::Value post(std::string_view path, const vesk::kit::json::Value& body) const;

 private:
  std::string base_;
};

namespace principal_email {

// The sign-in token of "zizizirirav://signin/<token>" or "https://<host>/open/signin/<token>": 32 to 64 of
// [A-Za-z0-9_-], then at most one "/", then nothing, or "?…" or "#…".
std::optional<std::string> sign_in_link_parse(std::string_view uri);
// The first six ASCII digits of what the person typed.
std::string email_sign_in_clean_code(std::string_view raw);
// One plain sentence for a failure of the flow.
std::string email_sign_in_explain(const KestrinError& error);
// email_sign_in_explain() of KestrinError::Api {status, detail}, or of KestrinError::Network {detail} without a status.
std::string email_sign_in_explain_failure(std::optional<std::uint16_t> status, std::string_view detail);
// The kept JSON form: "email", "pubkey", "refreshToken", "refreshExpiresAt", "role", in this order.
std::string email_session_json(const EmailSession& session);
// The kept form read back (the array form too); none for any other text.
std::optional<EmailSession> email_session_parse(std::string_view json);

// Readers of one verification or refresh answer; KestrinError::Json "no <key>" for the first missing member.
vesk::kit::SessionToken session_token(const vesk::kit::json::Value& answer);
EmailSigned signed_in(std::string email, const vesk::kit::json::Value& answer);
inline constexpr std::string_view principal_role = "principal";

}  // namespace principal_email
}  // namespace kestrin
