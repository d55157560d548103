/*
 * Connects the shell's calls to the typed C++ interfaces: client methods go to the PrincipalApi
 * they hold, the KestrinApi wrappers to that class's own methods, and the free functions to the
 * login, key, onboarding and e-mail rules. JSON values leave through the one text() function; the
 * agreement draft and the broker and proposal answers are text already and skip it. The functions
 * catch no exception, so a failure below reaches the caller unchanged. The decisions taken here
 * are the broker and proposal requests and the choice of a sentence for a failed login.
 */
#include "src/principal/principals_ffi.h"

#include "kit/json/json.h"
#include "kit/net/http.h"
#include "kit/text/unicode.h"
#include "src/api/path_segment.h"
#include "src/principal/principal_onboarding.h"

namespace kestrin {

namespace json = vesk::kit::json;
using principals_ffi::text;

// ---- PrincipalClient

vesk::kit::ffi::Ref<PrincipalClient> PrincipalClient::create(std::string base_url,
                                                             std::shared_ptr<vesk::kit::TokenSource> token) {
  // No pacing is passed, so dictate() on a client made here runs on Pacing::real(). Any other
  // pacing needs a PrincipalApi built by the caller and handed to PrincipalClient's public
  // constructor.
  return vesk::kit::ffi::make_ref<PrincipalClient>(PrincipalApi(std::move(base_url), std::move(token)));
}

// Unqualified text() is principals_ffi::text, through the using-declaration above. A member of
// that name in PrincipalClient, or in KestrinApi for its wrappers below, would be found first and
// hide it.
std::string PrincipalClient::me() const { return text(api_.me()); }
std::string PrincipalClient::view() const { return text(api_.view()); }
std::string PrincipalClient::account_state() const { return text(api_.account_state()); }
std::string PrincipalClient::ai_consent() const { return text(api_.ai_consent()); }
void PrincipalClient::set_ai_consent(bool consent) const { api_.set_ai_consent(consent); }
std::string PrincipalClient::delete_account() const { return text(api_.delete_account()); }
std::string PrincipalClient::agreement() const { return text(api_.agreement()); }
std::string PrincipalClient::agreement_copy() const { return text(api_.agreement_copy()); }
std::string PrincipalClient::agreement_draft(const std::string& typed_name, bool consent) const {
  // Already JSON text, so it must not go through text(): as a JSON string value {"a":1} would come
  // out quoted and escaped, "{\"a\":1}", and no longer be the event to sign.
  return api_.agreement_draft(typed_name, consent);
}
std::string PrincipalClient::agreement_sign(const std::string& signed_event) const {
  return text(api_.agreement_sign(signed_event));
}
std::string PrincipalClient::agreement_sign_managed(const std::string& typed_name, bool consent) const {
  return text(api_.agreement_sign_managed(typed_name, consent));
}
std::string PrincipalClient::devices() const { return text(api_.devices()); }
void PrincipalClient::remove_device(const std::string& id) const { api_.remove_device(id); }
std::string PrincipalClient::support_views() const { return text(api_.support_views()); }
std::string PrincipalClient::reset_environment() const { return text(api_.reset_environment()); }
Onboarding PrincipalClient::onboarding() const { return api_.onboarding(); }
void PrincipalClient::onboarding_progress(const std::string& state, std::int32_t step) const {
  api_.onboarding_progress(state, step);
}
void PrincipalClient::ask_for(const std::string& request, const std::string& source) const {
  api_.ask_for(request, source);
}
void PrincipalClient::client_report(const vesk::kit::ClientReport& report) const { api_.client_report(report); }

// ---- EmailSignIn

vesk::kit::ffi::Ref<EmailSignIn> EmailSignIn::create(std::string base_url) {
  return vesk::kit::ffi::make_ref<EmailSignIn>(std::move(base_url));
}

// ---- the registry's exported wrappers (KestrinApi)

std::string KestrinApi::principals_text() const { return text(principals()); }
std::string KestrinApi::view_as_start_text(const std::string& npub) const { return text(view_as_start(npub)); }
std::string KestrinApi::view_as_act_text(const std::string& view_id, const std::string& reason) const {
  return text(view_as_act(view_id, reason));
}
std::string KestrinApi::view_as_end_text(const std::string& view_id) const { return text(view_as_end(view_id)); }
std::string KestrinApi::principal_envs_text() const { return text(principal_envs()); }
std::string KestrinApi::principal_env_create_text(const std::string& npub) const {
  return text(principal_env_create(npub));
}
// Reset, resume and suspend share one lifecycle method and differ only in the action, passed with
// its leading slash. Destroy has a method of its own because it also carries the everything flag.
std::string KestrinApi::principal_env_reset_text(const std::string& env_id) const {
  return text(principal_env_lifecycle(env_id, "/reset"));
}
std::string KestrinApi::principal_env_resume_text(const std::string& env_id) const {
  return text(principal_env_lifecycle(env_id, "/resume"));
}
std::string KestrinApi::principal_env_suspend_text(const std::string& env_id) const {
  return text(principal_env_lifecycle(env_id, "/suspend"));
}
std::string KestrinApi::principal_env_destroy_text(const std::string& env_id, bool everything) const {
  return text(principal_env_destroy(env_id, everything));
}
std::string KestrinApi::principals_submit_text(const std::string& signed_event) const {
  return text(principals_submit(signed_event));
}
// Each flag has three states, unset, false and true, and all three reach principals_display.
// Collapsing them to a plain bool here would make "not given" look like "set to false".
std::string KestrinApi::principals_display_text(const std::string& npub, std::optional<bool> hidden,
                                                std::optional<bool> demo) const {
  return text(principals_display(npub, hidden, demo));
}
std::string KestrinApi::principals_owner_delete_text() const { return text(principals_owner_delete()); }

std::string KestrinApi::principals_broker() const {
  // nullopt means no request body. The answer is returned without a parse or dump here, so the key
  // sorting of text() does not apply to it.
  return std::string(request_with("GET", "/api/principals/broker", std::nullopt, {}, {}));
}

std::string KestrinApi::principals_broker_dismiss(const std::string& request_id) const {
  // The path is built before the request, so a refused id ends the call with nothing sent. The id
  // "r1" gives /api/principals/broker/requests/r1/dismiss.
  const std::string path =
      "/api/principals/broker/requests/" + principals::path_segment("request_id", request_id) + "/dismiss";
  // The body is an empty JSON object, which is not the same as the nullopt of the GET calls.
  return std::string(request_with("POST", path, json::Value::object(), {}, {}));
}

std::string KestrinApi::principals_proposals() const {
  // The filter is part of the fixed path, so callers get what the server lists as pending and
  // cannot ask for another status here.
  return std::string(request_with("GET", "/api/principals/proposals?status=pending", std::nullopt, {}, {}));
}

std::string KestrinApi::principals_proposal_resolve(const std::string& proposal_id, const std::string& status) const {
  const std::string path =
      "/api/principals/proposals/" + principals::path_segment("proposal_id", proposal_id) + "/resolve";
  // The status goes into the JSON body as given, with no check against a list of values, while the
  // id goes into the path and therefore needs path_segment.
  return std::string(request_with("POST", path, principals::body_of({{"status", status}}), {}, {}));
}

namespace principals_ffi {
namespace {

constexpr std::string_view kRefused = "login refused (";

// Matches whole, case-sensitive reason codes. The views point at string literals, so they stay
// valid after the return; nullopt lets the caller fall back to its general wording.
std::optional<std::string_view> known_reason(std::string_view reason) {
  if (reason == "not_a_principal") {
    return "This key has no access here yet. Send Orik your public key below so he can add it.";
  }
  if (reason == "owner_key_use_auth_session") return "This is the owner's key: use the normal sign-in above.";
  return std::nullopt;
}

}  // namespace

std::string text(const json::Value& value) { return json::dump(value); }

std::string percent_encode(std::string_view text) { return vesk::kit::http::percent_encode(text); }

vesk::kit::SessionToken principal_login(const std::string& base_url, std::shared_ptr<vesk::kit::NostrSigner> signer,
                                        const std::string& product) {
  return PrincipalApi::login(base_url, *signer, product);
}

// Tries the most specific wording first: a known reason inside the detail, then status 403, then
// the detail itself, then a fixed sentence. An absent status never equals 403.
std::string principal_sign_in_problem(std::optional<std::uint16_t> status, const std::string& detail) {
  namespace unicode = vesk::kit::unicode;
  if (std::string_view(detail).starts_with(kRefused)) {
    const std::string_view rest = std::string_view(detail).substr(kRefused.size());
    // The reason is what follows the first "): ", three characters long. For "login refused (403):
    // not_a_principal" rest is "403): not_a_principal", at is 3, and the reason starts at 6. With
    // no such mark, or an unknown reason, the checks below decide.
    if (const auto at = rest.find("): "); at != std::string_view::npos) {
      if (const auto sentence = known_reason(unicode::trim(rest.substr(at + 3)))) return std::string(*sentence);
    }
  }
  // Must stay after the reason check: a 403 with not_a_principal would otherwise be told that
  // access was withdrawn, not that it was never given.
  if (status == 403) return "Your access has been withdrawn.";
  // Trimming serves only the test for blank text; a detail with content is returned with its own
  // spacing.
  if (!unicode::trim(detail).empty()) return detail;
  return "Sign-in failed.";
}

ParsedKey principal_key_parse(const std::string& input) { return principal_key::parse(input); }

std::vector<std::uint8_t> principal_key_nip06(const std::vector<std::string>& phrase) {
  // NIP-06 derivation is deterministic, so the same words give the same key bytes. They are copied
  // into a vector, the type this exported function returns.
  const auto secret = principal_key::nip06(phrase);
  return {secret.begin(), secret.end()};
}

void principal_key_check_phrase(const std::vector<std::string>& phrase) { principal_key::check_phrase(phrase); }

std::vector<std::string> principal_key_new_phrase() { return principal_key::new_phrase(); }

bool onboarding_pending(const Onboarding& onboarding) { return principal_onboarding::pending(onboarding); }

OnboardingScript onboarding_script_parse(const std::string& json) { return principal_onboarding::script_parse(json); }

std::vector<std::string> onboarding_step_lines(const OnboardingStep& step, bool phone) {
  return principal_onboarding::step_lines(step, phone);
}

std::optional<std::string> sign_in_link_parse(const std::string& uri) {
  return principal_email::sign_in_link_parse(uri);
}

std::string email_sign_in_clean_code(const std::string& raw) { return principal_email::email_sign_in_clean_code(raw); }

std::string email_sign_in_explain_failure(std::optional<std::uint16_t> status, const std::string& detail) {
  return principal_email::email_sign_in_explain_failure(status, detail);
}

std::string email_session_json(const EmailSession& session) { return principal_email::email_session_json(session); }

std::optional<EmailSession> email_session_parse(const std::string& json) {
  return principal_email::email_session_parse(json);
}

}  // namespace principals_ffi
}  // namespace kestrin
