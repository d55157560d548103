// EmailAccount: this device's e-mail sign-in, kept in the shell's secret store, and the token every principal call
// carries (AccountToken), renewed through the refresh token an hour before it lapses. Also principal_problem, the
// words for the person of a failed principal call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kit/ffi/object.h"
#include "kit/kit_error.h"
#include "kit/net/authed_http.h"
#include "src/error.h"
#include "src/principal/principal_email.h"
#include "src/principal/principal_shell.api.h"

namespace kestrin {

namespace principal_account {

inline constexpr char kSessionKey[] = "email_session";
inline constexpr char kTokenKey[] = "principal_token";
inline constexpr std::int64_t kRenewAheadSecs = 3600;
// While the held token lasts, no renewal starts within this long of a failed one.
inline constexpr std::int64_t kRenewalPauseMs = 30'000;
// The longest a caller of `token` waits for another caller's renewal on the network: then it answers the held
// token while that lasts, else fails with KitError::Timeout.
inline constexpr std::chrono::seconds kRenewalWait{15};

// Whether a token that lapses at `expires_at` is still answered from memory at `now` (both Unix seconds): more
// than an hour left. No value of either can overflow.
bool lasts(std::int64_t now, std::int64_t expires_at);

// What the account and every AccountToken share.
class Core {
 public:
  using Clock = std::function<std::int64_t()>;  // wall-clock milliseconds

  Core(std::string base_url, std::shared_ptr<SecretStore> store, DeviceInfo device, Clock now_ms);

  void request_email(const std::string& email) const;
  void verify_code(const std::string& email, const std::string& code);
  bool verify_link(const std::string& url);
  std::optional<std::string> email() const;
  bool is_owner() const;
  bool signed_in() const;
  std::optional<std::string> refresh_token() const;
  void sign_out();
  void set_listener(std::shared_ptr<AccountListener> listener);
  std::string token();

 private:
  // Zeroed as it goes, copies too: it holds the refresh token and the session token.
  struct Held {
    EmailSession session;
    vesk::kit::SessionToken token;
    Held(EmailSession s, vesk::kit::SessionToken t) : session(std::move(s)), token(std::move(t)) {}
    Held(const Held&) = default;
    Held(Held&&) noexcept = default;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();
  };
  // Puts a sign-in (or none) in held_, the one it replaces zeroed first: that one, and the change's number.
  std::pair<std::optional<Held>, std::uint64_t> replace_held(std::optional<Held> next);
  // Writes what is held to the shell's store, with no lock held; after a failure, what was held before the change
  // `change` is held again (unless a later change came), and the failure passes on.
  void save_or_undo(std::optional<Held> before, std::uint64_t change);
  // Writes what is held again, as long as changes came after `change` (the last one written).
  void save_since(std::uint64_t change);
  void write(const std::optional<Held>& held);
  std::pair<std::optional<Held>, std::uint64_t> held_with_change() const;

  // The last renewal that failed without signing the account out: when (wall-clock milliseconds), its number among
  // the renewals made, and the error the call that made it threw (none: it answered the held token).
  struct Failed {
    std::int64_t at_ms = 0;
    std::uint64_t renewal = 0;
    std::optional<vesk::kit::KitError> error;
  };

  // Under the renewal lock: the answer of a caller that finds a failed renewal fresh enough to stand for its own.
  std::optional<std::string> after_failure(const Held& current, std::uint64_t seen, std::int64_t now_ms) const;

  void keep(const EmailSigned& signed_in);
  // Removes both keys, takes the held sign-in out; the old session when there was one. Tells nobody.
  std::optional<EmailSession> forget();
  void tell(bool signed_in);
  std::optional<Held> held() const;

  const std::string base_url_;
  const EmailSignInApi api_;
  const DeviceInfo device_;
  const std::shared_ptr<SecretStore> store_;
  const Clock now_ms_;

  std::timed_mutex renewal_;
  std::atomic<std::uint64_t> renewals_{0};  // renewals made, counted as each ends
  std::optional<Failed> failed_;            // under the renewal lock
  mutable std::mutex account_;
  std::optional<Held> held_;
  std::uint64_t changes_ = 0;  // under account_: changes of held_ made, each numbered
  std::mutex listener_mutex_;
  std::shared_ptr<AccountListener> listener_;
};

}  // namespace principal_account

// The TokenSource of an account; keeps the account alive.
class AccountToken final : public vesk::kit::TokenSource {
 public:
  explicit AccountToken(std::shared_ptr<principal_account::Core> account) : account_(std::move(account)) {}
  std::string token() override { return account_->token(); }

 private:
  const std::shared_ptr<principal_account::Core> account_;
};

class EmailAccount final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<EmailAccount> create(std::string base_url, std::shared_ptr<SecretStore> store,
                                                  DeviceInfo device);
  // The same with a given wall clock (milliseconds).
  static vesk::kit::ffi::Ref<EmailAccount> with_clock(std::string base_url, std::shared_ptr<SecretStore> store,
                                                      DeviceInfo device, principal_account::Core::Clock now_ms);
  explicit EmailAccount(std::shared_ptr<principal_account::Core> core) : core_(std::move(core)) {}

  void request_email(const std::string& email) const { core_->request_email(email); }
  void verify_code(const std::string& email, const std::string& code) const { core_->verify_code(email, code); }
  bool verify_link(const std::string& url) const { return core_->verify_link(url); }
  std::optional<std::string> email() const { return core_->email(); }
  bool is_owner() const { return core_->is_owner(); }
  bool signed_in() const { return core_->signed_in(); }
  void sign_out() const { core_->sign_out(); }
  void set_listener(std::optional<std::shared_ptr<AccountListener>> listener) const {
    core_->set_listener(listener ? std::move(*listener) : nullptr);
  }
  std::shared_ptr<vesk::kit::TokenSource> token_source() const { return std::make_shared<AccountToken>(core_); }
  // The held session's refresh token; none when signed out.
  std::optional<std::string> refresh_token() const { return core_->refresh_token(); }

 private:
  const std::shared_ptr<principal_account::Core> core_;
};

// The words for the person of a failed principal call.
std::string principal_problem(const KestrinError& error);
std::string principal_problem_words(std::optional<std::uint16_t> status, const std::string& detail);

}  // namespace kestrin
