// The rescue relay: its own sign-in (RelayAuth: a NIP-98 login whose token is reused while fresh, and a
// needs-sign-in flag that stops further logins after one fails), the relay's KestrinApi carrying that token
// (RelayToken), the retry after 401, and the long-waiting POST.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/ffi/object.h"
#include "kit/json/value.h"
#include "kit/net/authed_http.h"
#include "kit/nostr/nip98.h"
#include "kit/nostr/signer.h"
#include "src/api/kestrin_api.h"
#include "src/error.h"
#include "src/rescue/rescue.api.h"

namespace kestrin {

namespace rescue {

inline constexpr std::string_view kNeedsSignIn = "Sign in to the rescue relay.";
inline constexpr std::string_view kLoginPath = "/api/auth/session";
inline constexpr std::string_view kProductWord = "the rescue relay";

// KestrinError::Other with `text` as its detail.
KestrinError state(std::string text);

// The relay's long-waiting POST on a connection of its own (connect 15 s, 75 s to the head, 75 s more for the
// body, no redirect, at most 64 MiB of UTF-8): the status and the whole body, whatever the status, except 401,
// which fails as KestrinError::Api so that the retry applies. The token comes from the client's token source.
// The token, the body's text and the answer are zeroed as they go.
std::pair<std::uint16_t, vesk::kit::wiped::Text> long_post(const KestrinApi& api, std::string_view path,
                                                           const vesk::kit::json::Value& body);

// The Rescue screen's words for a failed sign-in's detail.
std::string rescue_sign_in_problem(std::string detail);

}  // namespace rescue

// Where a login's signer comes from; asked afresh for every login.
class SignerSource {
 public:
  virtual ~SignerSource() = default;
  virtual std::shared_ptr<vesk::kit::NostrSigner> signer() = 0;
};

// The shell's RelaySigner as a SignerSource.
class ForeignSigner final : public SignerSource {
 public:
  explicit ForeignSigner(std::shared_ptr<RelaySigner> shell) : shell_(std::move(shell)) {}
  std::shared_ptr<vesk::kit::NostrSigner> signer() override { return shell_->signer(); }

 private:
  const std::shared_ptr<RelaySigner> shell_;
};

// Whole Unix seconds.
using RelayClock = std::function<std::int64_t()>;

class RelayAuth {
 public:
  // The longest `token` waits for another caller's login on the network; then it answers the held token while
  // that is fresh, else fails with KestrinError::Timeout.
  static constexpr std::chrono::seconds kLoginWait{15};

  RelayAuth(std::string base, std::shared_ptr<SignerSource> signer, RelayClock clock)
      : base_(std::move(base)), signer_(std::move(signer)), clock_(std::move(clock)) {}

  // The held token while now < expires_at - 60 (compared without overflow); none otherwise.
  std::optional<vesk::kit::SessionToken> current() const;
  // A fresh token's text, logging in when none is held; one login at a time. Fails at once with
  // state("Sign in to the rescue relay.") while needs_sign_in is set; a failed login sets it.
  std::string token();
  // Drops the held token; needs_sign_in stays as it is.
  void forget();
  // Clears needs_sign_in, forgets, then logs in afresh.
  void sign_in();
  bool needs_sign_in() const { return needs_sign_in_.load(); }
  const std::string& base() const { return base_; }

 private:
  const std::string base_;
  const std::shared_ptr<SignerSource> signer_;
  const RelayClock clock_;
  mutable std::mutex session_lock_;
  std::optional<vesk::kit::SessionToken> session_;
  std::timed_mutex login_lock_;  // taken before session_lock_, never after; waited for at most kLoginWait
  std::atomic<bool> needs_sign_in_{false};
};

// The relay's TokenSource: a failure becomes KitError::Signer with the core error's display text.
class RelayToken final : public vesk::kit::TokenSource {
 public:
  explicit RelayToken(std::shared_ptr<RelayAuth> auth) : auth_(std::move(auth)) {}
  std::string token() override;

 private:
  const std::shared_ptr<RelayAuth> auth_;
};

class RescueRelay {
 public:
  // The base given (else the current instance's rescue base), every trailing '/' removed. Sends nothing.
  static std::shared_ptr<RescueRelay> create(std::shared_ptr<SignerSource> signer,
                                             std::optional<std::string> base_url);
  static std::shared_ptr<RescueRelay> with_clock(std::shared_ptr<SignerSource> signer,
                                                 std::optional<std::string> base_url, RelayClock clock);

  RelayAuth& auth() const { return *auth_; }
  const vesk::kit::ffi::Ref<KestrinApi>& api() const { return api_; }

  // Runs `call` once more after forget when it fails with KestrinError::Api 401; the second outcome stands.
  template <class Call>
  auto retried(Call&& call) const -> decltype(call()) {
    try {
      return call();
    } catch (const KestrinError& e) {
      const auto* api_error = std::get_if<KestrinError::Api>(&e.value);
      if (api_error == nullptr || api_error->status != 401) throw;
    }
    auth_->forget();
    return call();
  }

  std::vector<RescueHostRow> hosts() const;
  GrantResult grant(const std::string& host_id, const std::string& signed_event_json) const;

 private:
  RescueRelay(std::shared_ptr<RelayAuth> auth, vesk::kit::ffi::Ref<KestrinApi> api)
      : auth_(std::move(auth)), api_(std::move(api)) {}

  const std::shared_ptr<RelayAuth> auth_;
  const vesk::kit::ffi::Ref<KestrinApi> api_;
};

}  // namespace kestrin
