/*
 * Builds the two texts by which an HTTP request proves a Nostr key, and reads what the login
 * brings back. The text of unsigned_event has to be signed before authorization_header encodes it.
 * A refusal goes through login_refusal, which copes with a body of any shape, while a session
 * token is read, written and checked for its age. No state is shared, and the time is always an
 * argument.
 */
#include "kit/nostr/nip98.h"

#include <limits>

#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/text/unicode.h"

namespace vesk::kit::nip98 {
namespace {

constexpr std::int64_t kRenewalWindowSecs = 7 * 24 * 60 * 60;

void write_tag(json::Writer& w, std::string_view name, std::string_view value) {
  w.begin_array();
  w.string(name);
  w.string(value);
  w.end_array();
}

// The JSON object of a body, when it is one.
std::optional<json::Value> body_object(std::string_view body) {
  // A body that is not JSON, such as a proxy's HTML page, counts as having no members, so the
  // refusal falls back on the status.
  try {
    json::Value v = json::parse(body);
    if (v.is_object()) return v;
  } catch (const KitError&) {
  }
  return std::nullopt;
}

// The pointer reaches into `object` and is valid only as long as that lives; a missing member and
// one that is not a string both give null.
const std::string* string_member(const std::optional<json::Value>& object, std::string_view name) {
  if (!object) return nullptr;
  const json::Value* v = object->find(name);
  return v ? v->if_string() : nullptr;
}

}  // namespace

std::string unsigned_event(std::string_view pubkey, std::string_view url, std::string_view method,
                           std::int64_t created_at, const std::optional<std::string>& nonce) {
  json::Writer w;
  w.begin_object();
  w.key("pubkey");
  w.string(pubkey);
  w.key("created_at");
  w.i64(created_at);
  w.key("kind");
  w.u64(kHttpAuthKind);
  w.key("tags");
  w.begin_array();
  write_tag(w, "u", url);
  write_tag(w, "method", unicode::to_upper(method));
  if (nonce) write_tag(w, "nonce", *nonce);
  w.end_array();
  w.key("content");
  w.string("");
  w.end_object();
  return w.take();
}

std::string authorization_header(std::string_view signed_event_json) {
  return "Nostr " + base64::encode(signed_event_json);
}

LoginRefusal login_refusal(std::uint16_t status, std::string_view body, std::string_view signer_pubkey) {
  auto object = body_object(body);
  const std::string* error = string_member(object, "error");
  // The body's own error wins; status 502 with an HTML body gives "http_502".
  std::string reason = error ? *error : "http_" + std::to_string(status);
  if (reason == "unauthorized_pubkey" || reason == "unauthorised_pubkey") {
    const std::string* pubkey = string_member(object, "pubkey");
    return LoginRefusal{LoginRefusal::UnauthorisedPubkey{pubkey ? *pubkey : std::string(signer_pubkey)}};
  }
  return LoginRefusal{LoginRefusal::Rejected{std::move(reason), status}};
}

SessionToken read_session_token(std::string_view json) { return json::from_text<SessionToken>(json); }

std::string write_session_token(const SessionToken& token) { return json::to_text(token); }

bool needs_renewal(const SessionToken& token, std::int64_t now_secs) {
  // expires_at - window would fall below the i64 range: every time is past it.
  if (token.expires_at < std::numeric_limits<std::int64_t>::min() + kRenewalWindowSecs) return true;
  // With expires_at 1000000 the window of 604800 seconds makes renewal due from 395200 on, that
  // second included.
  return now_secs >= token.expires_at - kRenewalWindowSecs;
}

}  // namespace vesk::kit::nip98
