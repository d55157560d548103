/*
 * Keeps a signed-in session with the rescue relay and makes calls over it. RescueRelay::with_clock
 * ties the parts together: RelayAuth logs in and holds the session, and KestrinApi gets its token
 * from that same RelayAuth through RelayToken. A held session is used until shortly before it
 * expires, then token() logs in again with the shell's signer. After a failed login no new one is
 * tried until sign_in() is called. login_lock_ is taken before session_lock_ and is held across
 * the network exchange, while session_lock_ is held briefly around session_.
 */
#include "src/rescue/relay.h"

#include <limits>

#include "kit/ffi/wipe.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/net/http.h"
#include "kit/nostr/login.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "kit/wiped.h"
#include "src/api/instance.h"
#include "src/clock.h"
#include "src/rescue/lenient_readers.h"

namespace kestrin {
namespace {

constexpr std::int64_t kFreshMarginSecs = 60;
constexpr std::size_t kSnippetChars = 300;

// Request paths start with a slash, so a base that kept its own would give a double one.
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool fresh(const vesk::kit::SessionToken& token, std::int64_t now) {
  // expires_at - 60 below the i64 range: the token has always been stale.
  if (token.expires_at < std::numeric_limits<std::int64_t>::min() + kFreshMarginSecs) return false;
  // The margin keeps a token from expiring while a request is under way. One that expires at 1000
  // is fresh at 939 and stale at 940.
  return now < token.expires_at - kFreshMarginSecs;
}

RescueHostRow row_of(RescueHost host) {
  // These members may hold any JSON, so they are passed on as text. Missing and null both become
  // none.
  auto compact = [](const std::optional<vesk::kit::json::Value>& value) -> std::optional<std::string> {
    if (!value || value->is_null()) return std::nullopt;
    return vesk::kit::json::dump(*value);
  };
  // A host without details still gives a row, with its id and the defaults of an empty
  // RescueHostInfo.
  RescueHostInfo info = host.host.value_or(RescueHostInfo{});
  RescueHostRow row;
  row.id = std::move(host.id);
  row.eph = std::move(host.eph);
  row.fp = std::move(info.fp);
  row.hostname = std::move(info.hostname);
  row.product = std::move(info.product);
  row.macs = std::move(info.macs);
  row.ips = std::move(info.ips);
  row.boot = std::move(info.boot);
  row.stick_json = compact(info.stick);
  row.connected_at_json = compact(host.connected_at);
  row.last_seen_json = compact(host.last_seen);
  row.drill = host.drill;
  row.granted_until = host.granted_until;
  return row;
}

}  // namespace

namespace rescue {

KestrinError state(std::string text) { return KestrinError{KestrinError::Other{std::move(text)}}; }

// Posts a body with secrets and allows a long wait for the answer. A 401 is thrown, while any
// other status is returned with its body, so the caller must look at the status itself.
std::pair<std::uint16_t, vesk::kit::wiped::Text> long_post(const KestrinApi& api, std::string_view path,
                                                           const vesk::kit::json::Value& body) {
  vesk::kit::http::Pairs headers{{"content-type", "application/json"}};
  struct ZeroCopies {
    vesk::kit::http::Pairs& headers;
    std::string text;
    // Runs on every way out, exceptions included. headers is declared before copies, so the
    // reference is still valid here.
    ~ZeroCopies() {
      vesk::kit::http::zero_values(headers);
      vesk::kit::wiped::zero(text);
    }
  } copies{headers, {}};
  std::string token = api.token();
  if (!token.empty()) headers.emplace_back("x-session-token", std::move(token));
  vesk::kit::http::Limits limits;
  limits.connect_ms = 15'000;
  limits.head_ms = 75'000;
  limits.body_ms = 75'000;
  // Redirects are not followed, so the session token and the secret body go to no other address.
  limits.max_redirects = 0;
  limits.raw_body = true;
  limits.unshared_connection = true;
  // Stored in copies before the exchange, so the text is zeroed even if the exchange throws.
  copies.text = vesk::kit::json::dump_secret(body);
  vesk::kit::http::Answer answer;
  try {
    answer = vesk::kit::http::exchange("POST", api.base_url() + std::string(path), headers, copies.text, limits);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  if (!vesk::kit::utf8::is_valid(answer.body)) {
    throw KestrinError{KestrinError::Network{"the body cannot be read as text"}};
  }
  if (answer.status == 401) {
    throw KestrinError{KestrinError::Api{
        401, "POST " + std::string(path) + " → 401 " + std::string(vesk::kit::unicode::first_chars(answer.body, kSnippetChars))}};
  }
  return {answer.status, std::move(answer.body)};
}

// Recasts two known login messages for the user. "login refused (403): try later" becomes "The
// rescue relay refused the sign-in: try later". A message that has a known start but lacks the
// inner mark is returned as it came, and a blank one gets a general sentence.
std::string rescue_sign_in_problem(std::string detail) {
  static constexpr std::string_view kKey = "key ";
  static constexpr std::string_view kNotAuthorised = " is not authorised for ";
  static constexpr std::string_view kRefused = "login refused (";
  static constexpr std::string_view kReasonMark = "): ";
  const std::string_view text = detail;
  if (text.starts_with(kKey)) {
    const std::string_view rest = text.substr(kKey.size());
    if (const auto at = rest.find(kNotAuthorised); at != std::string_view::npos) {
      return "The rescue relay does not accept this key (" +
             std::string(vesk::kit::unicode::first_chars(rest.substr(0, at), 12)) + "…).";
    }
  }
  if (text.starts_with(kRefused)) {
    const std::string_view rest = text.substr(kRefused.size());
    if (const auto at = rest.find(kReasonMark); at != std::string_view::npos) {
      return "The rescue relay refused the sign-in: " + std::string(rest.substr(at + kReasonMark.size()));
    }
  }
  if (!vesk::kit::unicode::trim(text).empty()) return detail;
  return "Could not sign in to the rescue relay.";
}

}  // namespace rescue

// Returns a copy, so that the lock need not be held while the token is used. Callers wipe that
// copy.
std::optional<vesk::kit::SessionToken> RelayAuth::current() const {
  const std::int64_t now = clock_();
  std::lock_guard lock{session_lock_};
  if (session_ && fresh(*session_, now)) return session_;
  return std::nullopt;
}

std::string RelayAuth::token() {
  // One login runs at a time. Those who wait check current() again afterwards and find the session
  // the first one fetched, so they need no login of their own.
  std::unique_lock login{login_lock_, std::chrono::steady_clock::now() + kLoginWait};
  if (!login.owns_lock()) {
    // Another caller's login is still on the network, bounded only by its exchange's own time-outs.
    std::optional<vesk::kit::SessionToken> held = current();
    const vesk::kit::ffi::WipeOnReturn wipe_held(held);
    if (held) return held->token;
    throw KestrinError{KestrinError::Timeout{"a sign-in to the rescue relay is still on its way"}};
  }
  std::optional<vesk::kit::SessionToken> held = current();
  // The returned string is made before this guard's destructor wipes the copy.
  const vesk::kit::ffi::WipeOnReturn wipe_held(held);  // a copy of the relay's token
  if (held) return held->token;
  // Checked after the held session, so a session that is still fresh goes on working. The flag
  // stops each further call from asking the signer again after a failure.
  if (needs_sign_in_.load()) throw rescue::state(std::string(rescue::kNeedsSignIn));
  try {
    const std::shared_ptr<vesk::kit::NostrSigner> signer = signer_->signer();
    if (!signer) throw rescue::state("The shell gave no signer.");
    // session_lock_ is not held during the exchange, so current() can answer others meanwhile.
    vesk::kit::SessionToken token =
        vesk::kit::http::login(base_, rescue::kLoginPath, rescue::kProductWord, *signer, clock_());
    // Copied first, because token is moved into session_ below.
    std::string text = token.token;
    std::lock_guard lock{session_lock_};
    if (session_) vesk::kit::ffi::wipe(*session_);
    session_ = std::move(token);
    return text;
  } catch (const vesk::kit::KitError& e) {
    // Any failure sets the flag, a missing signer included. It stays set until sign_in().
    needs_sign_in_.store(true);
    throw KestrinError::from_kit(e);
  } catch (...) {
    needs_sign_in_.store(true);
    throw;
  }
}

void RelayAuth::forget() {
  std::lock_guard lock{session_lock_};
  // reset() frees the memory without clearing it, so the token is wiped first.
  if (session_) vesk::kit::ffi::wipe(*session_);
  session_.reset();
}

void RelayAuth::sign_in() {
  // The flag must be cleared before token() runs, or it would throw at once. The old session is
  // dropped too, so that token() does not simply return it.
  needs_sign_in_.store(false);
  forget();
  std::string signed_in = token();  // the held session is what counts; this copy of its token goes at once
  vesk::kit::wiped::zero(signed_in);
}

std::string RelayToken::token() {
  try {
    return auth_->token();
  } catch (const KestrinError& e) {
    // The token source reports failures as KitError, so the message is kept but the kind of
    // KestrinError is lost here.
    throw vesk::kit::KitError{vesk::kit::KitError::Signer{e.display()}};
  }
}

std::shared_ptr<RescueRelay> RescueRelay::create(std::shared_ptr<SignerSource> signer,
                                                 std::optional<std::string> base_url) {
  // RelayClock counts in seconds, as do the expiry times it is compared with.
  return with_clock(std::move(signer), std::move(base_url), [] { return now_ms() / 1000; });
}

std::shared_ptr<RescueRelay> RescueRelay::with_clock(std::shared_ptr<SignerSource> signer,
                                                     std::optional<std::string> base_url, RelayClock clock) {
  std::string base = without_trailing_slashes(base_url ? std::move(*base_url) : instance::current_instance_arc()->rescue_base);
  // base is copied here and moved only in the next line, so both parts use the same address.
  auto auth = std::make_shared<RelayAuth>(base, std::move(signer), std::move(clock));
  auto api = KestrinApi::create(std::move(base), std::make_shared<RelayToken>(auth));
  return std::shared_ptr<RescueRelay>(new RescueRelay(std::move(auth), std::move(api)));
}

std::vector<RescueHostRow> RescueRelay::hosts() const {
  auto answer = retried([&] { return api_->get_json<RescueHostsResponse>("GET", "/api/rescue/hosts"); });
  std::vector<RescueHostRow> rows;
  rows.reserve(answer.hosts.size());
  // Moves each host out of the answer, which is not used afterwards.
  for (auto& host : answer.hosts) rows.push_back(row_of(std::move(host)));
  return rows;
}

GrantResult RescueRelay::grant(const std::string& host_id, const std::string& signed_event_json) const {
  // A retry sends the same signed event again, so both arguments are captured by reference and
  // left intact.
  return retried([&] { return api_->rescue_grant(host_id, signed_event_json); });
}

}  // namespace kestrin
