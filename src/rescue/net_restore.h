// Network restore: the relay's refusal words, the lenient readers of its answers (servers, rescue login,
// inspection, job and status), the disk-pair rules and the proposal, and the two unsigned kind-27305 requests.
// Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"
#include "src/error.h"
#include "src/rescue/net_restore.api.h"

namespace kestrin::net_restore {

inline constexpr std::uint32_t kRequestKind = 27305;
inline constexpr std::int64_t kRequestLifetimeSecs = 600;
inline constexpr std::int64_t kMinTargetBytes = 16'000'000'000;

// The error unchanged, or, for an Api error other than 401, the same status with the relay's own words: the
// `error` text of the JSON body quoted in the detail, else "The relay answered HTTP {status}.".
KestrinError refusals(const KestrinError& error);
// A member as text: none when missing or null, else box_recovery::json_text.
std::optional<std::string> str_at(const vesk::kit::json::Value* member);

std::vector<HetznerServer> servers_of(const vesk::kit::json::Value& answer);
// None when the answer has no readable rescue_password.
std::optional<RescueLogin> login_of(const vesk::kit::json::Value& answer);
Disk disk_of(const vesk::kit::json::Value& object);

// The relay's inspection as it came.
class NetInspection {
 public:
  explicit NetInspection(vesk::kit::json::Value value) : value_(std::move(value)) {}
  NetInspectionView view() const;

 private:
  vesk::kit::json::Value value_;
};

bool valid_serial(std::string_view serial);
bool same_disk(const Disk& a, const Disk& b);
std::optional<std::string> pair_problem(const std::optional<Disk>& target, const std::optional<Disk>& stick,
                                        std::int64_t image_bytes);
DiskPair suggest(const std::vector<Disk>& disks, std::int64_t image_bytes);

std::string unsigned_rescue(std::string_view pubkey, std::string_view server, std::string_view challenge,
                            std::int64_t created_at, bool override_healthy);
vesk::kit::json::Value restore_tags(const NetRestoreRequest& request, std::string_view challenge,
                                    std::string_view expiration, bool override_healthy);
std::string unsigned_restore(std::string_view pubkey, const NetRestoreRequest& request, std::string_view challenge,
                             std::int64_t created_at, bool override_healthy);

// One job, the JSON object the relay sent.
class NetJob {
 public:
  explicit NetJob(vesk::kit::json::Value value) : value_(std::move(value)) {}
  std::string text(std::string_view key, std::string_view fallback) const;
  std::optional<std::int64_t> n(std::string_view key) const;
  std::string phase() const { return text("phase", "?"); }
  std::vector<std::string> steps() const;
  bool cancellable() const;
  // The screen's line for the job; the writing percentage is computed exactly, unclamped.
  std::string headline() const;
  NetJobView view() const;

 private:
  vesk::kit::json::Value value_;
};

// The relay's status as it came.
class NetStatus {
 public:
  explicit NetStatus(vesk::kit::json::Value value) : value_(std::move(value)) {}
  std::optional<NetJob> job() const;
  bool hetzner() const;
  std::string challenge() const;
  NetStatusView view() const;

 private:
  vesk::kit::json::Value value_;
};

// The exported functions.
std::int64_t net_disk_gb(Disk disk);
bool net_disk_usable(Disk disk);
std::optional<std::string> net_pair_problem(std::optional<Disk> target, std::optional<Disk> stick,
                                            std::int64_t image_bytes);
DiskPair net_suggest_disks(std::vector<Disk> disks, std::int64_t image_bytes);
std::string net_unsigned_rescue(std::string pubkey, std::string server, std::string challenge, std::int64_t created_at,
                                bool override_healthy);
std::string net_unsigned_restore(std::string pubkey, NetRestoreRequest request, std::string challenge,
                                 std::int64_t created_at, bool override_healthy);
void net_check_signed(std::string signed_json, std::string unsigned_json);

}  // namespace kestrin::net_restore
