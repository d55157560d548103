// The exported side of principal access: the PrincipalClient and EmailSignIn objects, the principal login and its
// wording, and thin wrappers of the key, welcome and e-mail rules. Answers go to the shell as compact JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "kit/net/client_report.h"
#include "kit/nostr/signer.h"
#include "src/principal/principal_email.h"
#include "src/principal/principal_key.h"
#include "src/principal/principals_ffi.api.h"
#include "src/principal/principals.h"

namespace kestrin {

// One running principal stream behind the exported interface; releasing the last reference stops it.
class PrincipalWatch final : public vesk::kit::ffi::Object {
 public:
  // The stream must not be null, as stop() uses it without a check.
  explicit PrincipalWatch(std::unique_ptr<PrincipalStream> stream) : stream_(std::move(stream)) {}
  // Stops the stream but keeps the object, which goes only with the watch itself. The const
  // pointer never changes, so reading it here needs no lock.
  void stop() { stream_->stop(); }

 private:
  const std::unique_ptr<PrincipalStream> stream_;
};

namespace principals_ffi {

// The list stream's listener of a chat-list watch: both calls go to the watcher unchanged.
class Chats final : public PrincipalChatsListener {
 public:
  // Shares ownership of the watcher, so it lives at least as long as this listener. It must not be
  // null. The stream has its own thread, so a watcher has to be ready for calls from a thread
  // other than the one that started the watch.
  explicit Chats(std::shared_ptr<PrincipalChatsWatcher> watcher) : watcher_(std::move(watcher)) {}
  void on_chats(std::vector<PrincipalChat> chats) override { watcher_->on_chats(std::move(chats)); }
  void on_closed(std::int32_t code) override { watcher_->on_closed(code); }

 private:
  const std::shared_ptr<PrincipalChatsWatcher> watcher_;
};

// The newest created_at a message watch has delivered, shared with its resume point.
class NewestSeen {
 public:
  // A start of 0 or below means there is nothing to resume from yet. No lock is needed, since the
  // cell is not shared until it is built.
  explicit NewestSeen(std::int64_t start) : value_(start) {}
  // Only ever moves the value up: with 100 held, 90 leaves 100 and 120 gives 120. A late or
  // repeated message therefore cannot set the resume point back.
  void raise(std::int64_t created_at);
  // The value when above 0.
  std::optional<std::int64_t> resume_point() const;

 private:
  // Mutable because resume_point() is const and still has to lock.
  mutable std::mutex mutex_;
  std::int64_t value_;
};

// The message stream's listener of a message watch: raises the newest-seen cell, then hands the message on.
class Messages final : public PrincipalMessagesListener {
 public:
  // The cell must be the same one the stream's resume function reads. With a separate cell, every
  // reconnection would start again from the original point.
  Messages(std::shared_ptr<PrincipalMessagesWatcher> watcher, std::shared_ptr<NewestSeen> newest)
      : watcher_(std::move(watcher)), newest_(std::move(newest)) {}
  void on_message(ChatMessage message) override;
  // A status says nothing about messages received, so the newest-seen cell is left alone.
  void on_status(std::int32_t status) override { watcher_->on_status(status); }

 private:
  const std::shared_ptr<PrincipalMessagesWatcher> watcher_;
  const std::shared_ptr<NewestSeen> newest_;
};

}  // namespace principals_ffi

// The principal's exported object: it forwards to the one PrincipalApi it holds, turns JSON
// answers into text and lets structs and plain strings through. It keeps no list of the watches it
// starts, so the caller has to hold each returned reference for as long as the stream should run.
class PrincipalClient final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<PrincipalClient> create(std::string base_url,
                                                     std::shared_ptr<vesk::kit::TokenSource> token);
  // Public so that a client can also be put around a PrincipalApi made with its own pacing, which
  // create() does not offer.
  explicit PrincipalClient(PrincipalApi api) : api_(std::move(api)) {}

  // The reference is valid only while this client lives.
  const PrincipalApi& api() const { return api_; }

  std::string me() const;
  std::string view() const;
  std::string account_state() const;
  // The whole consent answer. The strict yes-or-no reading is PrincipalApi::ai_consented, which
  // has no wrapper here and is reached through api().
  std::string ai_consent() const;
  void set_ai_consent(bool consent) const;
  std::string delete_account() const;
  std::string agreement() const;
  std::string agreement_copy() const;
  // First step of signing with the principal's own key: the returned event is signed outside this
  // class and then handed to agreement_sign.
  std::string agreement_draft(const std::string& typed_name, bool consent) const;
  std::string agreement_sign(const std::string& signed_event) const;
  // The other way to sign: it takes the typed name and consent directly, with no draft and no
  // signed event from the caller.
  std::string agreement_sign_managed(const std::string& typed_name, bool consent) const;
  std::string devices() const;
  void remove_device(const std::string& id) const;
  std::string support_views() const;
  std::string reset_environment() const;
  Onboarding onboarding() const;
  void onboarding_progress(const std::string& state, std::int32_t step) const;
  void ask_for(const std::string& request, const std::string& source) const;
  void client_report(const vesk::kit::ClientReport& report) const;

  // ---- chats, attachments, voice and reports (principals_ffi_chats.cpp)
  vesk::kit::ffi::Ref<PrincipalWatch> chat_list(std::shared_ptr<PrincipalChatsWatcher> watcher) const;
  // The since value only seeds the resume point; later messages raise it. With since 100 and
  // messages created at 90 and then 120, a reconnection after the first still resumes from 100,
  // and after the second from 120.
  vesk::kit::ffi::Ref<PrincipalWatch> chat_messages(std::string session, std::optional<std::int64_t> since,
                                                    std::shared_ptr<PrincipalMessagesWatcher> watcher) const;
  std::string launch_chat() const { return api_.launch_chat(); }
  void rename_chat(const std::string& name, const std::optional<std::string>& label) const {
    api_.rename_chat(name, label);
  }
  void close_chat(const std::string& name) const { api_.close_chat(name); }
  // Attachments are uploaded beforehand: each upload_attachment call returns the value to put in
  // this list.
  void send_chat(const std::string& session, const std::string& text,
                 const std::vector<PrincipalAttachment>& attachments) const {
    api_.send_chat(session, text, attachments);
  }
  PrincipalAttachment upload_attachment(const std::string& session, const std::string& name, const std::string& mime,
                                        const std::vector<std::uint8_t>& bytes) const {
    return api_.upload_attachment(session, name, mime, bytes);
  }
  // First of three steps a shell can take itself: presign, put_presigned with the bytes, then
  // voice_inject for an existing session or voice_launch for a new one. dictate() does them all in
  // one call.
  PrincipalVoicePresign presign_voice(const std::string& target, const std::string& rid) const {
    return api_.presign_voice(target, rid);
  }
  void put_presigned(const std::string& url, const std::vector<std::uint8_t>& bytes, const std::string& mime) const {
    api_.put_presigned(url, bytes, mime);
  }
  PrincipalVoiceResult voice_inject(const std::string& session, const std::string& public_url,
                                    const std::string& key_b64, const std::string& rid) const {
    return api_.voice_inject(session, public_url, key_b64, rid);
  }
  PrincipalVoiceResult voice_launch(const std::string& public_url, const std::string& key_b64,
                                    const std::string& rid) const {
    return api_.voice_launch(public_url, key_b64, rid);
  }
  // An absent session launches a chat, a present one is injected into. The result is returned
  // directly, so the calling thread is held through the upload and every pause between tries; keep
  // it off a thread that must stay responsive.
  PrincipalVoiceResult dictate(const std::optional<std::string>& session, const std::vector<std::uint8_t>& audio,
                               std::int64_t poll_ms, std::int64_t max_wait_ms) const {
    return api_.dictate(session, audio, poll_ms, max_wait_ms);
  }
  // Seven strings in a row: swapping two still compiles, so check the order against
  // PrincipalApi::report_ai_output when changing either.
  void report_ai_output(const std::string& session, const std::string& message_id, const std::string& reason,
                        const std::string& note, const std::string& excerpt, const std::string& client,
                        const std::string& app_version) const {
    api_.report_ai_output(session, message_id, reason, note, excerpt, client, app_version);
  }

 private:
  PrincipalApi api_;
};

// Sign-in by e-mail: request() comes first, then verify_code or verify_link. The class holds only
// its EmailSignInApi, so the caller keeps the EmailSession and passes it to refresh and sign_out;
// email_session_json and email_session_parse turn it into text and back.
class EmailSignIn final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<EmailSignIn> create(std::string base_url);
  explicit EmailSignIn(std::string base_url) : api_(std::move(base_url)) {}

  void request(const std::string& email) const { api_.request(email); }
  // The code is passed on as typed; email_sign_in_clean_code is a separate call that this method
  // does not make.
  EmailSigned verify_code(const std::string& email, const std::string& code, const DeviceInfo& device) const {
    return api_.verify_code(email, code, device);
  }
  EmailSigned verify_link(const std::string& token, const DeviceInfo& device) const {
    return api_.verify_link(token, device);
  }
  // The session is taken as const, so the new token is only in the return value and the caller's
  // session object is not updated.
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

// The signer is dereferenced at once and must not be null; the shared pointer keeps it alive until
// the login returns.
vesk::kit::SessionToken principal_login(const std::string& base_url, std::shared_ptr<vesk::kit::NostrSigner> signer,
                                        const std::string& product);
std::string principal_sign_in_problem(std::optional<std::uint16_t> status, const std::string& detail);

ParsedKey principal_key_parse(const std::string& input);
std::vector<std::uint8_t> principal_key_nip06(const std::vector<std::string>& phrase);
// There is no result to inspect: a normal return means the phrase passed, and a failure can reach
// the caller only as an exception.
void principal_key_check_phrase(const std::vector<std::string>& phrase);
std::vector<std::string> principal_key_new_phrase();

bool onboarding_pending(const Onboarding& onboarding);
OnboardingScript onboarding_script_parse(const std::string& json);
std::vector<std::string> onboarding_step_lines(const OnboardingStep& step, bool phone);

std::optional<std::string> sign_in_link_parse(const std::string& uri);
std::string email_sign_in_clean_code(const std::string& raw);
std::string email_sign_in_explain_failure(std::optional<std::uint16_t> status, const std::string& detail);
std::string email_session_json(const EmailSession& session);
// The answer may be empty, so test it before use.
std::optional<EmailSession> email_session_parse(const std::string& json);

}  // namespace principals_ffi
}  // namespace kestrin
