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
#include "src/principal/principal_chat.h"
#include "src/principal/principal_onboarding.h"

namespace kestrin {

class PrincipalApi final : public VoiceWire {
 public:
  // A KestrinApi over the base URL and the token source; sends nothing. The pacing is how dictation waits between
  // polls and measures its allowance.
  PrincipalApi(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token, Pacing pacing = Pacing::real());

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

  // ---- chats, attachments, voice and reports (principal_chat_routes.cpp). Names placed in a path go through
  // principals::path_segment ("", "." and ".." refused, nothing sent).

  // The chat-list stream on its own thread; never waits and never fails.
  std::unique_ptr<PrincipalStream> chat_list(std::shared_ptr<PrincipalChatsListener> listener) const;
  // One chat's message stream on its own thread, resuming after what `resume` answers on every connection.
  std::unique_ptr<PrincipalStream> chat_messages(std::string session, ResumePoint resume,
                                                 std::shared_ptr<PrincipalMessagesListener> listener) const;
  std::string launch_chat() const;
  void rename_chat(std::string_view name, const std::optional<std::string>& label) const;
  void close_chat(std::string_view name) const;
  void send_chat(std::string_view session, std::string_view text,
                 const std::vector<PrincipalAttachment>& attachments) const;
  // Presigns, then PUTs the bytes to the presigned URL; the attachment to send.
  PrincipalAttachment upload_attachment(std::string_view session, std::string_view name, std::string_view mime,
                                        const std::vector<std::uint8_t>& bytes) const;
  PrincipalVoicePresign presign_voice(std::string_view target, std::string_view rid) const;
  // One PUT with only "content-type", no token and no guard; the URL must be https (or http to a loopback host).
  void put_presigned(std::string_view url, const std::vector<std::uint8_t>& bytes, std::string_view mime) const;
  PrincipalVoiceResult voice_call(std::string_view path, const std::optional<std::string>& session,
                                  std::string_view public_url, std::string_view key_b64, std::string_view rid) const;
  PrincipalVoiceResult voice_inject(std::string_view session, std::string_view public_url, std::string_view key_b64,
                                    std::string_view rid) const;
  PrincipalVoiceResult voice_launch(std::string_view public_url, std::string_view key_b64,
                                    std::string_view rid) const;
  // Seals, presigns, uploads, then injects (or launches) until the answer is not 409 or `max_wait_ms` has passed,
  // pausing `poll_ms` between tries.
  PrincipalVoiceResult dictate(const std::optional<std::string>& session, const std::vector<std::uint8_t>& audio,
                               std::int64_t poll_ms, std::int64_t max_wait_ms) const;
  void report_ai_output(std::string_view session, std::string_view message_id, std::string_view reason,
                        std::string_view note, std::string_view excerpt, std::string_view client,
                        std::string_view app_version) const;

  // ---- the voice outbox's wire
  Presigned presign(std::string_view target, std::string_view rid) const override;
  void put(std::string_view url, const std::vector<std::uint8_t>& bytes) const override;
  std::optional<std::string> deliver(const std::optional<std::string>& session, std::string_view public_url,
                                     std::string_view key_b64, std::string_view rid) const override;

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
  std::shared_ptr<vesk::kit::TokenSource> token_;  // for the streams' own connections
  Pacing pacing_;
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
