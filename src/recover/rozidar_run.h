// The Rozidar drive backup as the app drives it: the watcher that looks for the drive and reminds the owner, the
// RESTORE tap with its YubiKey unlock, the run on the Mac's restore VM with every log line read into the card's
// state, a run that outlived the previous app process, and the end of each run turned into the card's final phase,
// a failure record, a notification and a report line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ffi/object.h"
#include "src/recover/recover_error.h"
#include "src/recover/rozidar_restore.h"
#include "src/recover/rozidar_run.api.h"
#include "src/recover/yubikey_unlock.h"

namespace kestrin::recover {

namespace rozidar_run {

inline constexpr std::string_view kLastPassKey = "rozidar_last_pass_ms";
inline constexpr std::string_view kLastReminderKey = "rozidar_last_reminder_ms";

inline constexpr int kVisibleSteps = 60;    // 3,000 ms in 50 ms waits
inline constexpr int kHiddenSteps = 200;    // 10,000 ms
inline constexpr int kFollowerSteps = 60;   // 3,000 ms
inline constexpr std::int64_t kStepMs = 50;
inline constexpr std::int64_t kArrivalQuietMs = 72'000'000;
inline constexpr std::int64_t kReminderAgeMs = 8'640'000'000;
inline constexpr std::int64_t kReminderIntervalMs = 604'800'000;
inline constexpr std::uint64_t kYubiKeyPollMs = 1'500;
inline constexpr std::size_t kLogWindow = 20;
inline constexpr std::size_t kCardLineChars = 160;
inline constexpr std::int64_t kDayMs = 86'400'000;

// A progress line: the stage it measures, and done of total (done capped at total, total at least 1).
struct Progress {
  std::string what;
  std::int64_t done = 0;
  std::int64_t total = 1;
  bool operator==(const Progress&) const = default;
};

// "progress <what>: <done>/<total>", the last "progress " of the line counting.
std::optional<Progress> progress_of(std::string_view line);

// How long ago the last passing backup was, in whole days; the difference is exact for any stored value.
std::string stale_line(std::optional<std::int64_t> last_pass_ms, std::int64_t now_ms);

// A stored epoch-milliseconds text: none unless the whole text is a signed 64-bit decimal.
std::optional<std::int64_t> stored_ms(const std::optional<std::string>& text);

// Whether `then` is at least `age` ms before `now`, computed without overflow.
bool older_by(std::int64_t now, std::int64_t then, std::int64_t age);

// The newest lines of a run, oldest first, at most `kLogWindow` of them.
class LineRing {
 public:
  void push(std::string line);
  void clear();
  std::vector<std::string> lines() const;
  std::size_t size() const { return count_; }

 private:
  std::array<std::string, kLogWindow> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// The card's state; every field is behind the runner's one lock.
struct State {
  RozidarPhase phase{RozidarPhase::Idle{}};
  std::optional<RozidarProbe> probe;
  std::optional<ByteProgress> bytes;
  std::optional<std::string> note;
  std::optional<RozidarFailure> failure;
  LineRing log_window;
  std::optional<rozidar_restore::FailLine> first_fail;
  std::optional<std::string> last_stage;
  std::optional<vesk::kit::ffi::Ref<YubiKeySession>> yk;
  std::set<std::string> seen_drives;
  std::int32_t open_requests = 0;
  bool dismissed = false;
};

struct Core;

// The library's own line sink, one per run: every log line of the run moves the card's state.
class Lines final : public RozidarLines {
 public:
  // Held weakly: a host that keeps the sink after its run would otherwise keep the runner, and the runner the host.
  explicit Lines(const std::shared_ptr<Core>& core) : core_(core) {}
  void line(std::string line) override;
  // The newest line of the run that explains a stop in the program's own words.
  std::optional<std::string> program_line() const;

 private:
  std::weak_ptr<Core> core_;
  mutable std::mutex program_lock_;
  std::optional<std::string> program_line_;
};

// `RozidarUnlock` through the YubiKey plugin program at a path.
class PluginUnlock final : public RozidarUnlock {
 public:
  explicit PluginUnlock(std::string plugin_path) : plugin_path_(std::move(plugin_path)) {}
  std::string unlock(vesk::kit::ffi::Ref<YubiKeySession> session) override;

 private:
  std::string plugin_path_;
};

}  // namespace rozidar_run

std::shared_ptr<RozidarUnlock> rozidar_plugin_unlock(std::string plugin_path);

class RozidarRunner final : public vesk::kit::ffi::Object {
 public:
  using Clock = std::function<std::int64_t()>;

  // The runner on the wall clock; nothing starts until `start`.
  static vesk::kit::ffi::Ref<RozidarRunner> create(std::shared_ptr<RozidarHost> host,
                                                   std::shared_ptr<KeyValueStore> prefs,
                                                   std::shared_ptr<RozidarEvents> events,
                                                   std::optional<std::shared_ptr<RozidarUnlock>> unlock);
  static vesk::kit::ffi::Ref<RozidarRunner> with(std::shared_ptr<RozidarHost> host,
                                                 std::shared_ptr<KeyValueStore> prefs,
                                                 std::shared_ptr<RozidarEvents> events,
                                                 std::optional<std::shared_ptr<RozidarUnlock>> unlock, Clock clock);
  explicit RozidarRunner(std::shared_ptr<rozidar_run::Core> core);
  // The shell's last handle is gone: the watcher ends; a run in flight goes on to its end.
  ~RozidarRunner() override;

  void start();
  void stop();
  void tick();
  void restore(RozidarDrive drive);
  void pin(std::string pin);
  std::optional<vesk::kit::ffi::Ref<YubiKeySession>> yk();
  RozidarPhase phase();
  std::optional<RozidarProbe> probe();
  std::optional<ByteProgress> bytes();
  std::optional<std::string> note();
  std::optional<RozidarFailure> failure();
  std::optional<std::string> log_text();
  void reveal_log();
  std::optional<std::int64_t> last_pass_ms();
  std::int32_t open_requests();
  void set_visible(bool visible);
  void dismiss();
  bool dismissed();
  void cancel();

  // Waits until none of the runner's threads runs; false when some still runs after `timeout_ms`. Tests only.
  bool wait_threads_for_tests(std::int64_t timeout_ms);
  // How many of the runner's threads run now. Tests only.
  int live_threads_for_tests();
  // The card's log window as it stands. Tests only.
  std::vector<std::string> log_window_for_tests();

 private:
  std::shared_ptr<rozidar_run::Core> core_;
};

}  // namespace kestrin::recover
