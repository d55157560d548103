// PrincipalApi: the client of a principal's own routes under /api/principal/, a thin layer over one KestrinApi,
// so the token, the request guards and the error mapping are the owner's. Its methods are written by area:
// identity, agreement, devices, support, reset and login here (principals.cpp), consent, account state and
// deletion in compliance.cpp, the welcome and requests in principal_onboarding.cpp. Also the answer
// functions the principal and registry calls share, and the registry's display-flag merge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "kit/net/client_report.h"
#include "kit/nostr/nip98.h"
#include "kit/nostr/signer.h"
#include "src/api/kestrin_api.h"
#include "src/principal/principal_onboarding.h"

namespace kestrin {

class PrincipalApi {
 public:
  // A KestrinApi over the base URL and the token source; sends nothing.
  PrincipalApi(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token);
  explicit PrincipalApi(vesk::kit::ffi::Ref<KestrinApi> api) : api_(std::move(api)) {}

  const KestrinApi& api() const { return *api_; }

  // ---- identity, agreement, devices, support, reset (answers are the server's objects)
  vesk::kit::json::Value me() const;
  vesk::kit::json::Value view() const;
  vesk::kit::json::Value agreement() const;
  vesk::kit::json::Value agreement_copy() const;
  // The unsigned signature event for the principal's own signer, as compact JSON text.
  std::string agreement_draft(std::string_view typed_name, bool consent) const;
  vesk::kit::json::Value agreement_sign(std::string_view signed_event) const;
  vesk::kit::json::Value agreement_sign_managed(std::string_view typed_name, bool consent) const;
  vesk::kit::json::Value devices() const;
  // The id goes into the path as one percent-encoded segment ("", "." and ".." are refused).
  void remove_device(std::string_view id) const;
  vesk::kit::json::Value support_views() const;
  vesk::kit::json::Value reset_environment() const;
  void client_report(const vesk::kit::ClientReport& report) const;

  // ---- consent, account state, deletion (compliance.cpp)
  vesk::kit::json::Value account_state() const;
  vesk::kit::json::Value ai_consent() const;
  // True only when the consent answer's "consented" is the JSON value true.
  bool ai_consented() const;
  void set_ai_consent(bool consent) const;
  vesk::kit::json::Value delete_account() const;

  // ---- the welcome and requests (principal_onboarding.cpp)
  Onboarding onboarding() const;
  void onboarding_progress(std::string_view state, std::int32_t step) const;
  void ask_for(std::string_view request, std::string_view source) const;

  // ---- login: the NIP-98 login at /api/principal/session, now; no instance and no token needed.
  static vesk::kit::SessionToken login(std::string_view base_url, vesk::kit::NostrSigner& signer,
                                       std::string_view product);
  // The same at a given time (Unix seconds).
  static vesk::kit::SessionToken login_at(std::string_view base_url, vesk::kit::NostrSigner& signer,
                                          std::string_view product, std::int64_t now_s);

 private:
  vesk::kit::json::Value object_call(std::string_view method, std::string_view path,
                                     const std::optional<vesk::kit::json::Value>& body = std::nullopt) const;

  vesk::kit::ffi::Ref<KestrinApi> api_;
};

namespace principals {

// The answer text as one JSON object (compliance::object: the parser's message, or "expected a JSON object").
vesk::kit::json::Value object(std::string_view text);
// The object's member "unsigned_event" as compact JSON text when it is an object; KestrinError::Other `missing`
// when it is absent or anything else. object()'s failures pass unchanged.
std::string unsigned_event(std::string_view text, std::string_view missing);
// Gives every entry of registry["principals"] its "hidden" and "demo" flags from the display map (false where the
// map says nothing); a null entry becomes an object of the two flags, any other non-object entry stays as it is.
void merge_display(vesk::kit::json::Value& registry, const vesk::kit::json::Value* display);
// An object {name: value, ...}, written sorted when sent.
vesk::kit::json::Value body_of(std::initializer_list<std::pair<std::string_view, vesk::kit::json::Value>> members);

}  // namespace principals
}  // namespace kestrin
