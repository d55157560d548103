/*
 * Turns an address, a typed code, a link's token or a refresh token into one POST each, and reads
 * the answer into session values. The client's methods build a JSON body and hand it to post(),
 * which turns a refusal, or an accepted answer that is no object, into a KestrinError. The readers
 * below then pick the members out by key and throw at the first one that is absent or of the wrong
 * type. The client keeps no state but its base address, so the caller holds the session and passes
 * it in again to refresh or sign out.
 */
#include "src/principal/principal_email.h"

#include <variant>

#include "kit/ffi/wipe.h"
#include "kit/json/json.h"
#include "kit/net/http.h"
#include "kit/process/thread_end.h"
#include "kit/text/unicode.h"

namespace kestrin {

namespace json = vesk::kit::json;
namespace unicode = vesk::kit::unicode;

namespace {

constexpr std::string_view kAppLink = "zizizirirav://signin/";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kWebPath = "/open/signin/";

json::Value with_device(json::Value body, const DeviceInfo& device) {
  body.set("device_id", device.id);
  body.set("device_name", device.name);
  body.set("platform", device.platform);
  return body;
}

// Keeps ASCII digits only and drops everything between them: "12 34-567" with a limit of 6 gives
// "123456". A limit of npos never stops the loop early.
std::string digits_of(std::string_view text, std::size_t limit) {
  std::string digits;
  for (char c : text) {
    if (digits.size() == limit) break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

KestrinError no_member(std::string_view key) { return KestrinError{KestrinError::Json{"no " + std::string(key)}}; }

std::string str_of(const json::Value& answer, std::string_view key) {
  const json::Value* member = answer.find(key);
  const std::string* text = member == nullptr ? nullptr : member->if_string();
  if (text == nullptr) throw no_member(key);
  return *text;
}

// An absent member, one that is not an integer and one without an int64 value all end in the same
// "no <key>" error.
std::int64_t long_of(const json::Value& answer, std::string_view key) {
  const json::Value* member = answer.find(key);
  const auto number = member == nullptr || !member->is_integer() ? std::nullopt : member->as_i64();
  if (!number) throw no_member(key);
  return *number;
}

}  // namespace

// The paths passed to post() begin with "/", so a base that kept its own would give a double
// slash.
EmailSignInApi::EmailSignInApi(std::string base_url) : base_(std::move(base_url)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

json::Value EmailSignInApi::post(std::string_view path, const json::Value& body) const {
  vesk::kit::http::Answer answer;
  std::string text = json::dump_secret(body);  // a code, a link's token or a refresh token
  try {
    answer = vesk::kit::http::exchange("POST", base_ + std::string(path), {{"content-type", "application/json"}}, text);
  } catch (const vesk::kit::KitError& e) {
    // The throw below skips the wipe after the try block, so the body's text is cleared here too.
    vesk::kit::wiped::zero(text);
    throw KestrinError::from_kit(e);
  }
  vesk::kit::wiped::zero(text);
  // Parsed before the status is looked at, because a refusal may carry its error id in the body as
  // well.
  const std::optional<json::Value> value = answer.json();
  if (answer.ok()) {
    if (!value || !value->is_object()) {
      throw KestrinError{KestrinError::Json{std::string(path) + ": not a JSON object"}};
    }
    return *value;
  }
  const json::Value* error = value ? value->find("error") : nullptr;
  const std::string* id = error == nullptr ? nullptr : error->if_string();
  // A blank id counts as none, so the error then reads, for example, "HTTP 502".
  if (id != nullptr && !unicode::trim(*id).empty()) throw KestrinError{KestrinError::Api{answer.status, *id}};
  throw KestrinError{KestrinError::Api{answer.status, "HTTP " + std::to_string(answer.status)}};
}

void EmailSignInApi::request(std::string_view email) const {
  json::Value body = json::Value::object();
  body.set("email", unicode::trim(email));
  // The answer's content is dropped, but it must still be a JSON object or post() throws.
  post("/api/signin/email/request", body);
}

EmailSigned EmailSignInApi::verify_code(std::string_view email, std::string_view code, const DeviceInfo& device) const {
  const std::string_view address = unicode::trim(email);
  json::Value body = json::Value::object();
  body.set("email", address);
  // The code goes out with all its digits: "1234567" is sent as seven, where
  // email_sign_in_clean_code would cut it to "123456".
  body.set("code", digits_of(code, std::string::npos));
  const json::Value answer = post("/api/signin/email/verify", with_device(std::move(body), device));
  // Only the kept address is lowered; the server was sent the case the person typed.
  return principal_email::signed_in(unicode::to_lower(address), answer);
}

EmailSigned EmailSignInApi::verify_link(std::string_view token, const DeviceInfo& device) const {
  json::Value body = json::Value::object();
  body.set("token", token);
  const json::Value answer = post("/api/signin/email/verify", with_device(std::move(body), device));
  return principal_email::signed_in("", answer);
}

vesk::kit::SessionToken EmailSignInApi::refresh(const EmailSession& session) const {
  json::Value body = json::Value::object();
  body.set("refresh_token", session.refresh_token);
  // Only the session token is read from the answer; the caller's session keeps its refresh token
  // and expiry.
  return principal_email::session_token(post("/api/signin/refresh", body));
}

void EmailSignInApi::sign_out(const EmailSession& session) const {
  try {
    json::Value body = json::Value::object();
    body.set("refresh_token", session.refresh_token);
    post("/api/signin/signout", body);
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation unwinds as this exception, and the runtime aborts the process if a
    // handler swallows it, so it must pass before the catch-all.
    throw;
  } catch (...) {
    // Signing out locally never waits on the server.
  }
}

namespace principal_email {

vesk::kit::SessionToken session_token(const json::Value& answer) {
  vesk::kit::SessionToken token;
  try {
    token.token = str_of(answer, "token");
    token.pubkey = str_of(answer, "pubkey");
    token.issued_at = long_of(answer, "issued_at");
    token.expires_at = long_of(answer, "expires_at");
  } catch (...) {
    vesk::kit::wiped::zero(token.token);  // read before a member beside it failed
    throw;
  }
  return token;
}

EmailSigned signed_in(std::string email, const json::Value& answer) {
  EmailSession session;
  session.email = std::move(email);
  try {
    session.pubkey = str_of(answer, "pubkey");
    session.refresh_token = str_of(answer, "refresh_token");
    session.refresh_expires_at = long_of(answer, "refresh_expires_at");
  } catch (...) {
    vesk::kit::wiped::zero(session.refresh_token);  // read before a member beside it failed
    throw;
  }
  const json::Value* role = answer.find("role");
  const std::string* word = role == nullptr ? nullptr : role->if_string();
  // Only the exact word "owner" gives that role; a missing, non-string or unknown role becomes the
  // principal role.
  session.role = word != nullptr && *word == "owner" ? "owner" : std::string(principal_role);
  // The try block above has ended, so this guard covers session_token() throwing on a bad member.
  // It is declared after the session and so runs before the session is destroyed.
  const vesk::kit::ffi::WipeOnReturn wipe_refresh(session.refresh_token);  // moved out on success
  vesk::kit::SessionToken token = session_token(answer);
  return EmailSigned{std::move(session), std::move(token)};
}

std::optional<std::string> sign_in_link_parse(std::string_view uri) {
  const std::string_view text = unicode::trim(uri);
  std::string_view candidate;
  if (text.starts_with(kAppLink)) {
    candidate = text.substr(kAppLink.size());
  } else if (text.starts_with(kHttps)) {
    const std::string_view rest = text.substr(kHttps.size());
    const auto slash = rest.find('/');
    // A link with no path, or with an empty host, is refused.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const std::string_view path = rest.substr(slash);
    if (!path.starts_with(kWebPath)) return std::nullopt;
    candidate = path.substr(kWebPath.size());
  } else {
    return std::nullopt;
  }
  std::size_t length = 0;
  while (length < candidate.size() && token_char(candidate[length])) ++length;
  // The whole run of token characters is measured, so 65 of them are refused rather than cut to
  // 64.
  if (length < 32 || length > 64) return std::nullopt;
  std::string_view after = candidate.substr(length);
  // Only one slash is forgiven: after the token, "/?a=1" passes, while "//" and "/x" leave a
  // character that is refused below.
  if (after.starts_with('/')) after.remove_prefix(1);
  if (!after.empty() && after.front() != '?' && after.front() != '#') return std::nullopt;
  return std::string(candidate.substr(0, length));
}

std::string email_sign_in_clean_code(std::string_view raw) { return digits_of(raw, 6); }

// Only Api errors reach the table and the transient wording; others show their own display text,
// or the last sentence when that is empty.
std::string email_sign_in_explain(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  const std::string_view id = api == nullptr ? std::string_view{} : std::string_view(api->detail);
  static constexpr std::pair<std::string_view, std::string_view> kIds[] = {
      {"too_many_requests", "Too many emails in a short time. Wait a few minutes, then ask again."},
      {"too_many_codes", "Too many wrong codes. Use the link in the email, or ask for a new one in 15 minutes."},
      {"invalid_code", "That code didn't work. Check the newest email: codes work once and last 15 minutes."},
      {"link_expired_or_used", "That link has been used or has expired. Ask for a new email below."},
      {"principal_revoked", "Your access has been withdrawn."},
      {"email", "That doesn't look like an email address."},
  };
  if (api != nullptr) {
    for (const auto& [prefix, sentence] : kIds) {
      // Ids match by prefix, so one with a suffix still finds its sentence. The table comes before
      // the transient check, so a known id keeps its own wording whatever the status.
      if (id.starts_with(prefix)) return std::string(sentence);
    }
    if (error.is_transient()) return "Can't reach VESK right now. Try again in a moment.";
  }
  std::string shown = error.display();
  if (!shown.empty()) return shown;
  return "Sign-in failed.";
}

std::string email_sign_in_explain_failure(std::optional<std::uint16_t> status, std::string_view detail) {
  if (status) return email_sign_in_explain(KestrinError{KestrinError::Api{*status, std::string(detail)}});
  return email_sign_in_explain(KestrinError{KestrinError::Network{std::string(detail)}});
}

std::string email_session_json(const EmailSession& session) {
  try {
    return json::to_secret_text(session);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // An empty string tells the caller that the session could not be written as JSON.
    return {};
  }
}

std::optional<EmailSession> email_session_parse(std::string_view text) {
  try {
    return json::from_text<EmailSession>(text);
  } catch (const vesk::kit::KitError&) {
    // Only the kit's own errors mean "no session"; any other exception reaches the caller.
    return std::nullopt;
  }
}

}  // namespace principal_email
}  // namespace kestrin
