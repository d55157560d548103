// DevMachine: the person's development machine as this device sees it. It makes and keeps the device's SSH key in
// its folder, registers it under the e-mail session, follows its approval, fetches and renews the certificate, and
// keeps what it learnt in machine.json. The pure rules (the state a record shows, the waiting devices, the
// machine.json text) sit in `dev_machine` for the tests and the card.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/wiped.h"
#include "kit/ffi/object.h"
#include "kit/json/fwd.h"
#include "kit/net/authed_http.h"
#include "src/error.h"
#include "src/principal/principal_account.h"
#include "src/principal/principal_ssh.api.h"
#include "src/principal/principal_ssh.h"
#include "src/principal/principals.h"
#include "src/principal/dev_terminal.h"

namespace kestrin {

namespace dev_machine {

// How long before its end a kept certificate is renewed, in seconds.
inline constexpr std::int64_t kRenewAheadSecs = 7200;
// The longest a sync waits for another sync of the same machine.
inline constexpr std::chrono::seconds kSyncWait{15};

// What tests change: the wall clock (milliseconds) and the random source.
struct Seams {
  std::function<std::int64_t()> now_ms;
  std::function<void(std::span<std::uint8_t>)> random;

  static Seams real();
};

// The state a kept record shows at `now_secs`; `folder` is the folder text of the command lines.
DevMachineState state_of(const Saved& record, std::int64_t now_secs, std::string_view folder);
// Whether the certificate still runs `kRenewAheadSecs` or more past `now_secs` (exact for every i64 pair).
bool runs_long_enough(std::int64_t valid_before, std::int64_t now_secs);
// The devices of GET /api/principal/ssh/keys that wait for this device's approval, in the server's order.
std::vector<DevDevice> waiting_from(const vesk::kit::json::Value& answer, const std::optional<std::string>& own_id);
// A member's string, or none when it is missing or no string.
std::optional<std::string> string_or_none(const vesk::kit::json::Value& holder, std::string_view name);
// Whether every character is an ASCII hex digit or "-" (the empty text passes).
bool is_device_id(std::string_view id);

// machine.json: pretty-printed, two-space indentation, no final line feed.
std::string saved_text(const Saved& record);
// The record of a machine.json text; none when it does not read.
std::optional<Saved> read_saved(std::string_view text);
// machine.json as found: its record (the empty one when the file is missing or does not read as a record), and
// the error of a file that is there but cannot be read (0 when none).
struct Kept {
  Saved record;
  int read_error = 0;
};
Kept read_kept(const std::filesystem::path& file);

}  // namespace dev_machine

class DevMachine final : public vesk::kit::ffi::Object {
 public:
  static vesk::kit::ffi::Ref<DevMachine> create(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token,
                                                std::string dir, std::string device_label);
  static vesk::kit::ffi::Ref<DevMachine> open(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token,
                                              std::string dir, std::string device_label, dev_machine::Seams seams);

  DevMachine(std::shared_ptr<const PrincipalApi> api, std::filesystem::path dir, std::string device_label,
             Saved record, dev_machine::Seams seams);

  DevMachineState sync(const std::optional<std::string>& refresh_token);
  DevMachineState sync_account(const vesk::kit::ffi::Ref<EmailAccount>& account);
  DevMachineState cached() const;
  std::string folder() const;
  void approve(const std::string& refresh_token, const std::string& session_id) const;
  void approve_account(const vesk::kit::ffi::Ref<EmailAccount>& account, const std::string& session_id) const;
  std::vector<DevDevice> waiting() const;
  void sign_out_device(const std::string& session_id) const;

  // The terminal on the machine, on a thread of its own; KestrinError::InvalidInput "no_certificate" without an
  // approved, unexpired certificate and a readable key.
  vesk::kit::ffi::Ref<DevTerminal> open_terminal(vesk::kit::ffi::Ref<VtPane> pane,
                                                 std::shared_ptr<DevTerminalListener> listener) const;

  DevMachineState sync_at(const std::optional<std::string>& refresh_token, std::int64_t now_secs);
  DevMachineState cached_at(std::int64_t now_secs) const;
  // Where the terminal connects while the certificate is approved and runs past now; none otherwise.
  std::optional<dev_terminal::Endpoint> endpoint_at(std::int64_t now_secs) const;

 private:
  struct Key {
    principal_ssh::Seed seed;
    principal_ssh::PublicKey public_key;
  };

  std::optional<Key> kept_key() const;
  Key device_key();
  Key make_key();
  void forget_key_files() const;
  DevMachineState fetch_certificate(const std::string& refresh_token, Saved copy, std::int64_t now_secs);
  DevMachineState failed(const KestrinError& error, const Saved& record, std::int64_t now_secs);
  DevMachineState ended(const Saved& record);
  void write_cert_files(const DevCert& cert, const Saved& record) const;
  void write_all_or_none(const std::vector<std::pair<std::string_view, std::string>>& set) const;
  void save(const Saved& record) const;
  void keep(Saved record);
  // Reads machine.json again while it could not be read, and fails with the read's error while it still cannot.
  void read_record_again();
  Saved copy() const;
  std::string comment() const { return "vesk-kestrin " + device_label_; }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }
  vesk::kit::wiped::Text post(std::string_view path, const std::string& refresh_token) const;

  const std::shared_ptr<const PrincipalApi> api_;
  const std::filesystem::path dir_;
  const std::string device_label_;
  const dev_machine::Seams seams_;

  // One sync at a time: two on a missing key would make two keys. A sync holds it while it asks the token source,
  // the shell's code: another waits kSyncWait at most, then fails with KestrinError::Timeout.
  std::timed_mutex sync_;
  mutable std::mutex record_mutex_;
  Saved record_;
  int record_read_error_ = 0;  // machine.json is there but could not be read: nothing writes over it
};

}  // namespace kestrin
