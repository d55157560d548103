#include "src/principal/principal_account.h"

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/ffi/fault.h"
#include "kit/ffi/wipe.h"
#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/process/threads.h"
#include "src/clock.h"

namespace kestrin {
namespace principal_account {
namespace {

vesk::kit::KitError signed_out() { return vesk::kit::KitError{vesk::kit::KitError::Api{401, "signed_out"}}; }

namespace ffi = vesk::kit::ffi;

std::optional<vesk::kit::SessionToken> read_token(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return vesk::kit::json::from_text<vesk::kit::SessionToken>(*text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

// Unix seconds of a millisecond clock, truncated.
std::int64_t seconds(std::int64_t ms) { return ms / 1000; }

// A failed renewal as the token source's failure: the same variant and words where the kit has them (a call that
// carries it shows "network: <what happened>", not the variant twice), any other as Network with its text.
vesk::kit::KitError renewal_failure(const KestrinError& e) {
  using vesk::kit::KitError;
  KitError out = [&] {
    if (const auto* api = std::get_if<KestrinError::Api>(&e.value)) {
      return KitError{KitError::Api{api->status, api->detail}};
    }
    if (const auto* network = std::get_if<KestrinError::Network>(&e.value)) {
      return KitError{KitError::Network{network->detail}};
    }
    if (const auto* timeout = std::get_if<KestrinError::Timeout>(&e.value)) {
      return KitError{KitError::Timeout{timeout->detail}};
    }
    return KitError{KitError::Network{e.display()}};
  }();
  out.may_have_arrived = e.may_have_arrived;
  return out;
}

}  // namespace

Core::Held::~Held() {
  ffi::wipe(session);
  ffi::wipe(token);
}

std::pair<std::optional<Core::Held>, std::uint64_t> Core::replace_held(std::optional<Held> next) {
  std::lock_guard lock{account_};
  std::optional<Held> before = std::move(held_);
  held_.reset();  // zeroed as it goes
  if (next) held_.emplace(std::move(*next));
  return {std::move(before), ++changes_};
}

// The shell's store is called with no lock of the account held (its code may wait for a thread that calls the
// account). Changes that race each write what they made; each then looks whether a later change came meanwhile, and
// if so writes the sign-in held now, so the store ends holding the latest whatever order the writes landed in.
void Core::save_since(std::uint64_t change) {
  for (;;) {
    auto [now, latest] = held_with_change();
    if (latest == change) return;
    write(now);
    change = latest;
  }
}

std::pair<std::optional<Core::Held>, std::uint64_t> Core::held_with_change() const {
  std::lock_guard lock{account_};
  return {held_, changes_};
}

void Core::write(const std::optional<Held>& held) {
  if (held) {
    store_->set(kSessionKey, principal_email::email_session_json(held->session));
    store_->set(kTokenKey, vesk::kit::json::to_secret_text(held->token));
  } else {
    store_->remove(kSessionKey);
    store_->remove(kTokenKey);
  }
}

void Core::save_or_undo(std::optional<Held> before, std::uint64_t change) {
  try {
    write(held());
    save_since(change);
  } catch (...) {
    // The store refused: what it holds stands, and so does what was held, unless another change came meanwhile.
    std::lock_guard lock{account_};
    if (changes_ == change) {
      held_.reset();
      if (before) held_.emplace(std::move(*before));
      ++changes_;
    }
    throw;
  }
}

bool lasts(std::int64_t now, std::int64_t expires_at) {
  return expires_at >= std::numeric_limits<std::int64_t>::min() + kRenewAheadSecs && now < expires_at - kRenewAheadSecs;
}

Core::Core(std::string base_url, std::shared_ptr<SecretStore> store, DeviceInfo device, Clock now_ms)
    : base_url_(std::move(base_url)),
      api_(base_url_),
      device_(std::move(device)),
      store_(std::move(store)),
      now_ms_(std::move(now_ms)) {
  std::optional<std::string> session_text = store_->get(kSessionKey);
  const ffi::WipeOnReturn wipe_session_text(session_text);
  std::optional<EmailSession> session =
      session_text ? principal_email::email_session_parse(*session_text) : std::nullopt;
  const ffi::WipeOnReturn wipe_session(session);
  std::optional<std::string> token_text = store_->get(kTokenKey);
  const ffi::WipeOnReturn wipe_token_text(token_text);
  std::optional<vesk::kit::SessionToken> token = read_token(token_text);
  const ffi::WipeOnReturn wipe_token(token);
  if (!session) return;  // a token alone stays in the store
  if (seconds(now_ms_()) < session->refresh_expires_at) {
    held_.emplace(*session, token ? *token : vesk::kit::SessionToken{"", session->pubkey, 0, 0});
    return;
  }
  store_->remove(kSessionKey);
  store_->remove(kTokenKey);
}

void Core::request_email(const std::string& email) const { api_.request(email); }

void Core::verify_code(const std::string& email, const std::string& code) {
  EmailSigned signed_in = api_.verify_code(email, code, device_);
  const ffi::WipeOnReturn wipe_signed_in(signed_in);
  keep(signed_in);
}

bool Core::verify_link(const std::string& url) {
  std::optional<std::string> token = principal_email::sign_in_link_parse(url);
  const ffi::WipeOnReturn wipe_token(token);
  if (!token) return false;
  EmailSigned signed_in = api_.verify_link(*token, device_);
  const ffi::WipeOnReturn wipe_signed_in(signed_in);
  keep(signed_in);
  return true;
}

std::optional<Core::Held> Core::held() const {
  std::lock_guard lock{account_};
  return held_;
}

std::optional<std::string> Core::email() const {
  const auto h = held();
  return h ? std::optional(h->session.email) : std::nullopt;
}

bool Core::is_owner() const {
  const auto h = held();
  return h && h->session.role == "owner";
}

bool Core::signed_in() const { return held().has_value(); }

std::optional<std::string> Core::refresh_token() const {
  const auto h = held();
  return h ? std::optional(h->session.refresh_token) : std::nullopt;
}

// Held under the renewal lock, so that a renewal still on the network for an earlier sign-in can never land its
// token on this one, nor sign this one out with its refusal; written to the store after it.
void Core::keep(const EmailSigned& signed_in) {
  std::optional<std::pair<std::optional<Held>, std::uint64_t>> replaced;
  {
    std::lock_guard renewal{renewal_};
    failed_.reset();  // an earlier sign-in's failed renewal says nothing of this one
    replaced.emplace(replace_held(Held{signed_in.session, signed_in.token}));
  }
  save_or_undo(std::move(replaced->first), replaced->second);
  tell(true);
}

std::optional<EmailSession> Core::forget() {
  auto [old, change] = replace_held(std::nullopt);
  std::optional<EmailSession> session = old ? std::optional(old->session) : std::nullopt;
  save_or_undo(std::move(old), change);
  return session;
}

void Core::sign_out() {
  std::optional<EmailSession> old = forget();
  if (!old) return;
  tell(false);
  try {
    vesk::kit::start_thread([base_url = base_url_, session = std::move(*old)]() mutable {
      EmailSignInApi(base_url).sign_out(session);
      ffi::wipe(session);
    }).detach();
  } catch (const std::system_error& e) {
    throw vesk::kit::ffi::Fault(std::string("spawn sign-out thread: ") + e.what());
  }
}

void Core::set_listener(std::shared_ptr<AccountListener> listener) {
  {
    std::lock_guard lock{listener_mutex_};
    listener_.swap(listener);
  }
  // The listener replaced is let go here, with no lock held: its free entry is the shell's code.
  listener.reset();
}

void Core::tell(bool signed_in) {
  std::shared_ptr<AccountListener> listener;
  {
    std::lock_guard lock{listener_mutex_};
    listener = listener_;
  }
  if (listener) listener->on_signed_in(signed_in);
}

std::string Core::token() {
  const std::uint64_t seen = renewals_.load();
  std::unique_lock renewal{renewal_, std::chrono::steady_clock::now() + kRenewalWait};
  if (!renewal.owns_lock()) {
    // Another caller's renewal is still on the network: its bound is the exchange's, far longer than a caller of
    // a token should wait. The held token stands for it while it lasts.
    const std::optional<Held> waited = held();
    if (!waited) throw signed_out();
    if (seconds(now_ms_()) < waited->token.expires_at) return waited->token.token;
    throw vesk::kit::KitError{vesk::kit::KitError::Timeout{"the sign-in's renewal is still on its way"}};
  }
  const std::optional<Held> current = held();
  if (!current) throw signed_out();
  const std::int64_t now_ms = now_ms_();
  const std::int64_t now = seconds(now_ms);
  const std::int64_t expires_at = current->token.expires_at;
  if (lasts(now, expires_at)) return current->token.token;
  if (std::optional<std::string> answer = after_failure(*current, seen, now_ms)) return *answer;

  vesk::kit::SessionToken renewed;
  const ffi::WipeOnReturn wipe_renewed(renewed);
  try {
    renewed = api_.refresh(current->session);
  } catch (const KestrinError& e) {
    const std::uint64_t number = ++renewals_;
    const auto* refused = std::get_if<KestrinError::Api>(&e.value);
    if (refused != nullptr && (refused->status == 401 || refused->status == 403)) {
      failed_.reset();
      auto [old, change] = replace_held(std::nullopt);
      const bool was_signed_in = old.has_value();
      renewal.unlock();  // neither the store nor the listener is called under the renewal lock
      save_or_undo(std::move(old), change);
      if (was_signed_in) tell(false);
      throw vesk::kit::KitError{vesk::kit::KitError::Api{refused->status, refused->detail}};
    }
    failed_ = Failed{now_ms_(), number, std::nullopt};
    if (now < expires_at) return current->token.token;
    failed_->error = renewal_failure(e);
    throw *failed_->error;
  }
  ++renewals_;
  failed_.reset();
  std::optional<std::uint64_t> landed;
  {
    std::lock_guard lock{account_};
    if (held_ && held_->session.refresh_token == current->session.refresh_token) {
      ffi::wipe(held_->token);
      held_->token = renewed;
      landed = ++changes_;
    }
  }
  renewal.unlock();  // the store is not called under the renewal lock
  if (landed) {
    store_->set(kTokenKey, vesk::kit::json::to_secret_text(renewed));
    save_since(*landed);
  }
  return renewed.token;
}

// A caller that waited behind a renewal that failed takes that renewal's outcome as its own: the held token while
// it lasts, else the same error. While the held token lasts, a failure also stands for every renewal due within
// kRenewalPauseMs of it, so that a server that fails slowly is not asked again by each caller in turn.
std::optional<std::string> Core::after_failure(const Held& current, std::uint64_t seen, std::int64_t now_ms) const {
  if (!failed_) return std::nullopt;
  const bool waited_for_it = failed_->renewal > seen;
  const bool lasting = seconds(now_ms) < current.token.expires_at;
  const bool recent = now_ms >= failed_->at_ms &&
                      static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(failed_->at_ms) <
                          static_cast<std::uint64_t>(kRenewalPauseMs);
  if (lasting && (waited_for_it || recent)) return current.token.token;
  if (waited_for_it && failed_->error) throw *failed_->error;
  return std::nullopt;
}

}  // namespace principal_account

vesk::kit::ffi::Ref<EmailAccount> EmailAccount::create(std::string base_url, std::shared_ptr<SecretStore> store,
                                                       DeviceInfo device) {
  return with_clock(std::move(base_url), std::move(store), std::move(device), [] { return now_ms(); });
}

vesk::kit::ffi::Ref<EmailAccount> EmailAccount::with_clock(std::string base_url, std::shared_ptr<SecretStore> store,
                                                           DeviceInfo device, principal_account::Core::Clock now_ms) {
  return vesk::kit::ffi::make_ref<EmailAccount>(std::make_shared<principal_account::Core>(
      std::move(base_url), std::move(store), std::move(device), std::move(now_ms)));
}

namespace {

bool holds(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

}  // namespace

std::string principal_problem(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  const std::string text = error.display();
  if (api && holds(text, "view_as_read_only")) return "Read-only view: act as them to change anything.";
  if (api && api->status == 413) return "That file is too big to attach.";
  if (api && api->status == 429) return "That is the limit for today. Please try again tomorrow.";
  if (std::holds_alternative<KestrinError::NothingHeard>(error.value) || (api && holds(text, "nothing_heard"))) {
    return "We did not hear anything. Try again, a little closer.";
  }
  if (api && holds(text, "unusable_audio")) return "We could not make out that recording. Please try again.";
  if (api && holds(text, "no_principal_environment")) {
    return "Your chat space is not set up yet. We've been told, and Orik will sort it out.";
  }
  if (api && (holds(text, "environment_starting") || holds(text, "environment_unavailable"))) {
    return "Your chat space is still starting. Try again in a minute.";
  }
  if (api && holds(text, "ai_consent_required")) {
    return "Your messages are not shared with an AI service. Agree to start chatting.";
  }
  if (api && (api->status == 401 || api->status == 403)) return "Your access has ended.";
  if (std::holds_alternative<KestrinError::Network>(error.value) ||
      std::holds_alternative<KestrinError::Timeout>(error.value)) {
    return "No connection. Check your internet and try again.";
  }
  return "Something went wrong. We've been told.";
}

std::string principal_problem_words(std::optional<std::uint16_t> status, const std::string& detail) {
  return status ? principal_problem(KestrinError{KestrinError::Api{*status, detail}})
                : principal_problem(KestrinError{KestrinError::Network{detail}});
}

}  // namespace kestrin
