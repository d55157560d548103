// The exported side of principal access: the PrincipalClient and EmailSignIn objects, the principal login and its
// wording, and thin wrappers of the key, welcome and e-mail rules. Answers go to the shell as compact JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "kit/net/client_report.h"
#include "kit/nostr/signer.h"
#include "src/principal/principal_email.h"
#include "src/principal/principal_key.h"
#include "src/principal/principals.h"

namespace kestrin {

class PrincipalClient final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<PrincipalClient> create(std::string base_url,
                                                     std::shared_ptr<vesk::kit::TokenSource> token);
  explicit PrincipalClient(PrincipalApi api) : api_(std::move(api)) {}

  const PrincipalApi& api() const { return api_; }

  std::string me() const;
  std::string view() const;
  std::string account_state() const;
  std::string ai_consent() const;
  void set_ai_consent(bool consent) const;
  std::string delete_account() const;
  std::string agreement() const;
  std::string agreement_copy() const;
  std::string agreement_draft(const std::string& typed_name, bool consent) const;
  std::string agreement_sign(const std::string& signed_event) const;
  std::string agreement_sign_managed(const std::string& typed_name, bool consent) const;
  std::string devices() const;
  void remove_device(const std::string& id) const;
  std::string support_views() const;
  std::string reset_environment() const;
  Onboarding onboarding() const;
  void onboarding_progress(const std::string& state, std::int32_t step) const;
  void ask_for(const std::string& request, const std::string& source) const;
  void client_report(const vesk::kit::ClientReport& report) const;

 private:
  PrincipalApi api_;
};

class EmailSignIn final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<EmailSignIn> create(std::string base_url);
  explicit EmailSignIn(std::string base_url) : api_(std::move(base_url)) {}

  void request(const std::string& email) const { api_.request(email); }
  EmailSigned verify_code(const std::string& email, const std::string& code, const DeviceInfo& device) const {
    return api_.verify_code(email, code, device);
  }
  EmailSigned verify_link(const std::string& token, const DeviceInfo& device) const {
    return api_.verify_link(token, device);
  }
  vesk::kit::SessionToken refresh(const EmailSession& session) const { return api_.refresh(session); }
  void sign_out(const EmailSession& session) const { api_.sign_out(session); }

 private:
  EmailSignInApi api_;
};

namespace principals_ffi {

// A JSON value as compact text, every object's members in ascending key order.
std::string text(const vesk::kit::json::Value& value);
// The kit's percent-encoding (letters, digits, "-", ".", "_", "~" kept; every other byte as %XX).
std::string percent_encode(std::string_view text);

vesk::kit::SessionToken principal_login(const std::string& base_url, std::shared_ptr<vesk::kit::NostrSigner> signer,
                                        const std::string& product);
std::string principal_sign_in_problem(std::optional<std::uint16_t> status, const std::string& detail);

ParsedKey principal_key_parse(const std::string& input);
std::vector<std::uint8_t> principal_key_nip06(const std::vector<std::string>& phrase);
void principal_key_check_phrase(const std::vector<std::string>& phrase);
std::vector<std::string> principal_key_new_phrase();

bool onboarding_pending(const Onboarding& onboarding);
OnboardingScript onboarding_script_parse(const std::string& json);
std::vector<std::string> onboarding_step_lines(const OnboardingStep& step, bool phone);

std::optional<std::string> sign_in_link_parse(const std::string& uri);
std::string email_sign_in_clean_code(const std::string& raw);
std::string email_sign_in_explain_failure(std::optional<std::uint16_t> status, const std::string& detail);
std::string email_session_json(const EmailSession& session);
std::optional<EmailSession> email_session_parse(const std::string& json);

}  // namespace principals_ffi
}  // namespace kestrin
