/*
 * Watches for the drive, runs a restore on its own thread and keeps the state that a card reads.
 * RozidarRunner is a thin handle over Core, whose `lock` guards State; the host, the store and the
 * shell's events are called without that lock. A run goes from Unlocking to Running to Finished or
 * Failed: restore starts run_after_unlock, which hands over to common_run, and adopt enters at
 * common_run for a run that was already going. Lines takes in the log meanwhile. Between runs,
 * watch calls tick to probe for drives and send reminders.
 */
#include "src/recover/rozidar_run.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "kit/process/thread_end.h"
#include "kit/text/unicode.h"
#include "kit/process/threads.h"
#include "src/clock.h"

namespace kestrin::recover {
namespace unicode = vesk::kit::unicode;
using vesk::kit::ffi::Ref;

namespace rozidar_run {
namespace {

constexpr std::string_view kNoYubiKey = "This build cannot use the YubiKey, so it cannot open the drive.";
constexpr std::string_view kNotOpened = "The YubiKey did not open the key. Tap RESTORE to try again.";
constexpr std::string_view kHandOver = "macOS asks for your Mac password to hand the drive to the restore VM\u2026";
constexpr std::string_view kKeptRunning =
    "This backup kept running while VESK Kestrin was closed. Picking it back up\u2026";
constexpr std::string_view kFirstStage = "guards";
constexpr std::string_view kNoWatcher =
    "VESK Kestrin could not start watching for the Rozidar drive. Quit and open it again to back up.";

// Exact differences of any two stored i64 values.
__extension__ typedef __int128 Wide;

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be a number in range: "12x", "+5", " 5" and an overflowing value give none,
// while "-5" is accepted. progress_of therefore checks for plain digits first.
std::optional<std::int64_t> to_i64(std::string_view s) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The two phases that belong to a run's thread. tick leaves them alone, and restore will not start
// a second run during them.
bool is_busy(const RozidarPhase& phase) {
  return std::holds_alternative<RozidarPhase::Unlocking>(phase.value) ||
         std::holds_alternative<RozidarPhase::Running>(phase.value);
}

// Stays at the maximum, since signed overflow would be undefined.
std::int32_t plus_one(std::int32_t n) { return n == std::numeric_limits<std::int32_t>::max() ? n : n + 1; }

std::string reason_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return "unknown failure";
  }
}

// Wipes a text that held key material when it goes away.
class WipeText {
 public:
  // Keeps a reference, so the text must outlive the wiper. Declare the wiper after its text and it
  // is destroyed first.
  explicit WipeText(std::string& text) noexcept : text_(text) {}
  ~WipeText() {
    // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is
    // not.
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  WipeText(const WipeText&) = delete;
  WipeText& operator=(const WipeText&) = delete;

 private:
  std::string& text_;
};

}  // namespace

// Reads the last mark in the line: "progress bundle: 5/10" gives bundle, 5 and 10. A count past
// its total is cut to it, so "12/10" gives 10 of 10, and a total of 0 gives none, which keeps a
// share worked out from it free of a division by zero.
std::optional<Progress> progress_of(std::string_view line) {
  constexpr std::string_view kMark = "progress ";
  const std::size_t at = line.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + kMark.size());
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view what = rest.substr(0, colon);
  const std::string_view value = rest.substr(colon + 2);
  if (what.empty() || !std::all_of(what.begin(), what.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) {
    return std::nullopt;
  }
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view done_text = value.substr(0, slash);
  const std::string_view total_text = value.substr(slash + 1);
  if (!is_digits(done_text) || !is_digits(total_text)) return std::nullopt;
  const std::optional<std::int64_t> done = to_i64(done_text);
  const std::optional<std::int64_t> total = to_i64(total_text);
  if (!done || !total || *total < 1) return std::nullopt;
  return Progress{std::string(what), std::min(*done, *total), *total};
}

// Subtracts in 128 bits because a stored time can be any i64, and now minus a very negative one
// would overflow. A time in the future gives a negative difference, which counts as younger than
// any positive age.
bool older_by(std::int64_t now, std::int64_t then, std::int64_t age) {
  return static_cast<Wide>(now) - static_cast<Wide>(then) >= static_cast<Wide>(age);
}

std::string stale_line(std::optional<std::int64_t> last_pass_ms, std::int64_t now_ms) {
  if (!last_pass_ms) return "The Rozidar drive has never been backed up from this Mac.";
  // Any two i64 values differ by less than 2^64, so the day count fits an i64 whatever the store held.
  const Wide days = (static_cast<Wide>(now_ms) - static_cast<Wide>(*last_pass_ms)) / kDayMs;
  return "The last Rozidar backup was " + std::to_string(static_cast<std::int64_t>(days)) + " days ago.";
}

// A value that is not a number reads like a missing one, so the callers treat it as "never".
std::optional<std::int64_t> stored_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return to_i64(*text);
}

// Fills free slots first, then overwrites the oldest. With three slots, pushing a, b, c and d puts
// d in slot 0 and moves first_ to 1, so lines() returns b, c, d.
void LineRing::push(std::string line) {
  if (count_ < slots_.size()) {
    slots_[(first_ + count_) % slots_.size()] = std::move(line);
    ++count_;
    return;
  }
  slots_[first_] = std::move(line);
  first_ = (first_ + 1) % slots_.size();
}

void LineRing::clear() {
  for (std::string& slot : slots_) slot.clear();
  first_ = 0;
  count_ = 0;
}

std::vector<std::string> LineRing::lines() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(slots_[(first_ + i) % slots_.size()]);
  return out;
}

// What the runner shares with its threads. A thread holds the core, so a run ends normally whatever the shell
// drops; the watcher ends when the shell's last handle of the runner goes.
struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<RozidarHost> host_, std::shared_ptr<KeyValueStore> prefs_,
       std::shared_ptr<RozidarEvents> events_, std::shared_ptr<RozidarUnlock> unlock_, RozidarRunner::Clock clock_)
      : host(std::move(host_)),
        prefs(std::move(prefs_)),
        events(std::move(events_)),
        unlock(std::move(unlock_)),
        clock(std::move(clock_)) {}

  // The members down to clock are set in the constructor and never reassigned, so threads use them
  // without a lock.
  const std::shared_ptr<RozidarHost> host;
  const std::shared_ptr<KeyValueStore> prefs;
  const std::shared_ptr<RozidarEvents> events;
  const std::shared_ptr<RozidarUnlock> unlock;  // none in a build that cannot use the YubiKey
  const RozidarRunner::Clock clock;

  std::mutex lock;
  // Read and written only with lock held.
  State state;

  std::atomic<bool> visible{false};
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  // Wakes the watcher's waits when `stop` is called.
  std::mutex wake_lock;
  std::condition_variable wake;

  std::mutex threads_lock;
  std::condition_variable threads_done;
  // Guarded by threads_lock.
  int live_threads = 0;

  // ---- the host and the shell's callbacks; each failure is absorbed as its decision says
  std::optional<RozidarProbe> probe_host() {
    try {
      return host->probe();
    } catch (const abi::__forced_unwind&) {
      // glibc ends a cancelled thread with this unwind and aborts the process if a catch-all
      // swallows it, so it has to be let through first.
      throw;
    } catch (...) {
      // A failed probe means "not known", not "no drives": tick and the follower skip that look
      // instead of taking the drive for gone.
      return std::nullopt;
    }
  }
  template <class Call>
  RozidarExit run_host(Call&& call) {
    try {
      return call();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // With no last line there is no report, so outcome ends the run as Failed. Without this a
      // throwing host would leave the card on Running.
      return RozidarExit{-1, std::nullopt};
    }
  }
  template <class Call>
  auto optional_from_host(Call&& call) -> decltype(call()) {
    try {
      return call();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return std::nullopt;
    }
  }
  template <class Call>
  static void ignore_failure(Call&& call) {
    try {
      call();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  void notify(const std::string& title, const std::string& body) {
    ignore_failure([&] { events->notify(title, body); });
  }
  void report_end(bool done, const std::string& line) {
    ignore_failure([&] { events->report_end(done, line); });
  }
  std::optional<std::int64_t> stored(std::string_view key) {
    return stored_ms(kv_get(*prefs, std::string(key)));
  }
  std::int64_t now() { return clock(); }

  // ---- threads
  template <class Work>
  void spawn(Work&& work) {
    {
      const std::lock_guard<std::mutex> guard(threads_lock);
      // Counted before the thread starts, so a waiter cannot see zero between the start and the
      // count.
      ++live_threads;
    }
    try {
      // The captured self keeps the core alive for as long as the work runs, which is why callers
      // may capture a bare Core pointer in their work.
      vesk::kit::start_thread([self = shared_from_this(), work = std::forward<Work>(work)]() mutable {
        // Counted out however the thread ends, also when the shell's runtime ends it inside a callback.
        struct Ended {
          Core& core;
          ~Ended() { core.thread_ended(); }
        } const ended{*self};
        try {
          work();
        } catch (const abi::__forced_unwind&) {
          throw;
        } catch (...) {
          self->abandon();  // out of memory, or no thread to be had: no phase outlives its thread
        }
      }).detach();
    } catch (...) {
      // The thread never ran, so its count is taken back here; the caller decides what the failure
      // means.
      thread_ended();
      throw;
    }
  }
  void thread_ended() {
    // Notified under the lock: a waiter may drop its core as soon as it sees zero.
    const std::lock_guard<std::mutex> guard(threads_lock);
    --live_threads;
    threads_done.notify_all();
  }

  // Waits `steps` steps of 50 ms; true as soon as `done` holds (looked at before each step).
  template <class Done>
  static bool wait_steps(std::mutex& m, std::condition_variable& cv, int steps, Done&& done) {
    // `done` is called with m held, so flags guarded by m can be read in it. A notify that comes
    // while `done` is still false does not shorten the step.
    std::unique_lock<std::mutex> guard(m);
    for (int i = 0; i < steps; ++i) {
      if (done()) return true;
      cv.wait_for(guard, std::chrono::milliseconds(kStepMs), done);
    }
    return done();
  }
  void wake_watcher() {
    // Taking the lock closes a gap: without it the notify could fall between the watcher's check
    // of `stopped` and its sleep, and the watcher would sleep out the step.
    const std::lock_guard<std::mutex> guard(wake_lock);
    wake.notify_all();
  }

  // A run whose thread could not go on ends as a run without a report would.
  void abandon() noexcept {
    try {
      const std::lock_guard<std::mutex> guard(lock);
      // Only a busy phase is replaced, so an end that common_run has already recorded stays.
      if (!is_busy(state.phase)) return;
      state.yk.reset();
      state.bytes.reset();
      // Exit -1 with no report and no missing drive always comes out of outcome as Failed, so the
      // get cannot throw.
      state.phase = RozidarPhase::Failed{std::get<RozidarPhase::Failed>(
          rozidar_restore::outcome(RozidarDrive{}, -1, std::nullopt, false, std::nullopt).value).message};
    } catch (...) {
    }
  }

  // No watcher thread could be had: the runner says so in its own state, as a run that could not go on does.
  void watcher_failed() noexcept {
    try {
      const std::lock_guard<std::mutex> guard(lock);
      // A run in progress keeps its phase, since its own thread will still end it; the message
      // goes into the note instead.
      if (is_busy(state.phase)) {
        state.note = std::string(kNoWatcher);
      } else {
        state.phase = RozidarPhase::Failed{std::string(kNoWatcher)};
      }
    } catch (...) {
    }
  }

  void watch() {
    // Looks first and waits after, so the first probe comes at once. Visibility is read anew each
    // round, so a change takes effect after the wait already under way.
    while (!stopped.load()) {
      try {
        tick();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // The next look may fare better.
      }
      const int steps = visible.load() ? kVisibleSteps : kHiddenSteps;
      if (wait_steps(wake_lock, wake, steps, [this] { return stopped.load(); })) return;
    }
  }

  void tick();
  void remind(std::int64_t now);
  void restore(const RozidarDrive& drive);
  void run_after_unlock(const RozidarDrive& drive, const Ref<YubiKeySession>& session);
  void common_run(const RozidarDrive& drive, const std::function<RozidarExit(std::shared_ptr<RozidarLines>)>& call);
  void adopt(const RozidarDrive& drive);
};

namespace {

// The follower's two flags and its end, shared by a run and its follower.
struct RunFlags {
  // m guards run_over and follower_ended. drive_gone is atomic because the follower sets it
  // outside m, straight after a probe.
  std::mutex m;
  std::condition_variable cv;
  bool run_over = false;
  bool follower_ended = false;
  std::atomic<bool> drive_gone{false};
};

bool lists_drive(const RozidarProbe& probe, const std::string& uuid) {
  // Compares the uuid and not the disk name, so a drive that comes back under another disk number
  // is still the same drive.
  return std::any_of(probe.drives.begin(), probe.drives.end(), [&](const RozidarDrive& d) { return d.uuid == uuid; });
}

std::string card_line(std::string_view line) {
  // Drops everything up to the first "] ", so "[10:02] copying files" becomes "copying files",
  // then cuts it to the card's length.
  const std::size_t mark = line.find("] ");
  const std::string_view text = mark == std::string_view::npos ? line : line.substr(mark + 2);
  return std::string(unicode::first_chars(text, kCardLineChars));
}

// The end line of a run that did not pass.
std::string end_line(const RozidarPhase& phase, const RozidarFailure& failure, bool drive_gone, std::int32_t code) {
  const auto* failed = std::get_if<RozidarPhase::Failed>(&phase.value);
  const std::string exit = " (exit " + std::to_string(code) + ")";
  // An unplugged drive explains the end better than the stage that failed because of it, so its
  // message comes first. failure_summary carries the exit code itself; the phase's own message
  // does not, so it is added here.
  if (drive_gone) return (failed != nullptr ? failed->message : rozidar_restore::failure_summary(failure)) + exit;
  if (!failure.stage && failure.note && failed != nullptr) return failed->message + exit;
  return rozidar_restore::failure_summary(failure);
}

}  // namespace

// One look for drives: probe, bring the phase up to date, then announce a new arrival or send a
// reminder. The watcher and the shell may both call it at once, so the decisions about the phase
// are made under the lock.
void Core::tick() {
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (is_busy(state.phase)) return;
  }
  const std::optional<RozidarProbe> probe = probe_host();
  // Nothing is known after a failed probe, so the phase and the drives seen stay as they were.
  if (!probe) return;
  const std::optional<RozidarDrive> target = rozidar_restore::target(probe);
  const bool ready = target.has_value() && probe->vm_ready;
  const std::int64_t at = now();
  // Read before the lock: the shell's store is never called under it.
  const std::optional<std::int64_t> last_pass = unlock ? stored(kLastPassKey) : std::nullopt;

  bool announce = false;
  {
    const std::lock_guard<std::mutex> guard(lock);
    state.probe = probe;
    const auto found_or_idle = [&]() -> RozidarPhase {
      if (ready) return RozidarPhase::Found{*target};
      return RozidarPhase::Idle{};
    };
    // The lock was free during the probe, so a run may have begun since the first check. None of
    // these branches matches Unlocking or Running, which leaves such a run alone.
    if (std::holds_alternative<RozidarPhase::Idle>(state.phase.value) ||
        std::holds_alternative<RozidarPhase::Found>(state.phase.value)) {
      state.phase = found_or_idle();
    } else if (const auto* finished = std::get_if<RozidarPhase::Finished>(&state.phase.value)) {
      // The result stays on the card until its drive is unplugged.
      if (!lists_drive(*probe, finished->drive.uuid)) state.phase = RozidarPhase::Idle{};
    } else if (const auto* failed = std::get_if<RozidarPhase::Failed>(&state.phase.value)) {
      // A failure gives way at the next look so that the drive can be offered again; its message
      // lives on in the note until a new run clears it.
      state.note = failed->message;
      state.phase = found_or_idle();
    }
    // Must be worked out before seen_drives is replaced below, or no drive would ever be new.
    const bool arrival = ready && !state.seen_drives.contains(target->uuid);
    if (arrival && unlock) announce = !last_pass || older_by(at, *last_pass, kArrivalQuietMs);
    // Replaced, not added to, so a drive that is unplugged for one look and then plugged back in
    // counts as a new arrival.
    state.seen_drives.clear();
    for (const RozidarDrive& d : probe->drives) state.seen_drives.insert(d.uuid);
    if (announce) state.open_requests = plus_one(state.open_requests);
  }
  if (announce) {
    notify("Rozidar drive plugged in", "Enter your YubiKey PIN in VESK Kestrin to back up to it.");
    // If another thread has begun a run since the lock was let go, restore finds a busy phase and
    // returns.
    restore(*target);
  }
  if (!ready) remind(at);
}

// Decided under the reminder key's rule, so that ticks at once (the shell's and the watcher's, or two runners' on
// one store) send one reminder between them; the store is read and written, and the shell told, with no lock held.
void Core::remind(std::int64_t at) {
  const std::optional<std::int64_t> last_pass = stored(kLastPassKey);
  const bool due = recover::kv_key_rule(kLastReminderKey)
                       .apply(*prefs, std::string(kLastReminderKey), [&](const std::optional<std::string>& value) {
                         const std::optional<std::int64_t> last_reminder = stored_ms(value);
                         // Both must hold: the last pass is missing or old enough, and so is the
                         // last reminder. The time returned here becomes the new reminder stamp;
                         // none means no reminder is due.
                         const bool now_due = (!last_pass || older_by(at, *last_pass, kReminderAgeMs)) &&
                                              (!last_reminder || older_by(at, *last_reminder, kReminderIntervalMs));
                         return now_due ? std::optional<std::string>(std::to_string(at)) : std::nullopt;
                       });
  if (!due) return;
  notify("Rozidar backup is due", stale_line(last_pass, at) + " Plug in the Rozidar drive to back up.");
}

void Core::restore(const RozidarDrive& drive) {
  if (!unlock) {
    const std::lock_guard<std::mutex> guard(lock);
    state.phase = RozidarPhase::Failed{std::string(kNoYubiKey)};
    return;
  }
  Ref<YubiKeySession> session;
  {
    const std::lock_guard<std::mutex> guard(lock);
    // The check and the change to Unlocking share one hold of the lock, so of two calls at once
    // only one starts a run.
    if (is_busy(state.phase)) return;
    session = YubiKeySession::with_poll(kYubiKeyPollMs);
    // Kept in the state so that pin and cancel can reach the session while the run's thread waits
    // in unlock.
    state.yk = session;
    state.note.reset();
    state.bytes.reset();
    state.failure.reset();
    state.dismissed = false;
    state.phase = RozidarPhase::Unlocking{drive};
  }
  try {
    spawn([this, drive, session] { run_after_unlock(drive, session); });
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // No thread will ever move the phase on, so it is turned from Unlocking into Failed here.
    abandon();
  }
}

// The run's thread from its start. It blocks in unlock until the session gives the identity or
// fails, and goes on to the host only with an identity.
void Core::run_after_unlock(const RozidarDrive& drive, const Ref<YubiKeySession>& session) {
  std::string identity;
  // Declared right after the text, so the identity is wiped on every way out, exceptions included.
  const WipeText wipe_identity(identity);
  std::optional<std::string> refusal;
  try {
    identity = unlock->unlock(session);
  } catch (const YubiKeyError& e) {
    refusal = std::get<YubiKeyError::Failure>(e.value).detail;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Puts a foreign exception into the same form as a YubiKeyError, so that both kinds of failure
    // end as one text.
    refusal = std::get<YubiKeyError::Failure>(YubiKeyError::callback_failed(reason_of(std::current_exception())).value)
                  .detail;
  }
  {
    const std::lock_guard<std::mutex> guard(lock);
    // From here on pin and cancel find no session. The same hold of the lock moves the phase on,
    // so a tick cannot slip in between and see the runner as free.
    state.yk.reset();
    if (refusal) {
      state.phase = RozidarPhase::Failed{refusal->empty() ? std::string(kNotOpened) : *refusal};
    } else {
      // Shows the first stage before any stage line has come, with a count of 0, while macOS may
      // still be asking for the password.
      state.phase = RozidarPhase::Running{drive, std::string(kFirstStage), std::string(kHandOver), 0};
    }
  }
  if (refusal) return;
  common_run(drive, [&](std::shared_ptr<RozidarLines> lines) {
    // Both of the library's copies go as soon as the run returns; the generated glue wipes its own argument copy.
    const WipeText wipe_answer(identity);
    std::string copy = identity;
    const WipeText wipe_copy(copy);
    return host->run(drive, copy, std::move(lines));
  });
}

// Follows a run that was going before this runner existed. The host resumes it without an
// identity, so there is no Unlocking phase.
void Core::adopt(const RozidarDrive& drive) {
  common_run(drive, [&](std::shared_ptr<RozidarLines> lines) { return host->resume(std::move(lines)); });
}

void Core::common_run(const RozidarDrive& drive,
                      const std::function<RozidarExit(std::shared_ptr<RozidarLines>)>& call) {
  // Shared and not local, since the follower is a detached thread with its own hold on the flags.
  auto flags = std::make_shared<RunFlags>();
  {
    const std::lock_guard<std::mutex> guard(lock);
    // Clears what the last run's lines left, or an old FAIL line would be blamed for this run's
    // failure.
    state.log_window.clear();
    state.last_stage.reset();
    state.first_fail.reset();
  }
  bool following = true;
  try {
    spawn([this, flags, uuid = drive.uuid] {
      while (!wait_steps(flags->m, flags->cv, kFollowerSteps, [&] { return flags->run_over; })) {
        const std::optional<RozidarProbe> probe = probe_host();
        // Once set, this stays set: a drive that went missing during the run counts as unplugged
        // even if it comes back.
        if (probe && !lists_drive(*probe, uuid)) flags->drive_gone.store(true);
      }
      const std::lock_guard<std::mutex> guard(flags->m);
      flags->follower_ended = true;
      flags->cv.notify_all();
    });
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    following = false;  // no thread to be had: the probe after the run still sees an unplugged drive
  }

  // Lines holds the core weakly, so a host that keeps the object past the run does not keep the
  // core alive.
  const auto lines = std::make_shared<Lines>(shared_from_this());
  // Blocks this thread for the whole run, while the host's lines reach the state through Lines.
  const RozidarExit exit = run_host([&] { return call(lines); });
  {
    std::unique_lock<std::mutex> guard(flags->m);
    flags->run_over = true;
    flags->cv.notify_all();
    // Waits for the follower so that a probe it had under way still counts in drive_gone, which is
    // read next.
    if (following) flags->cv.wait(guard, [&] { return flags->follower_ended; });
  }
  bool gone = flags->drive_gone.load();
  // The follower looks only every few steps; this last probe catches a drive pulled after its
  // final look.
  if (!gone) {
    const std::optional<RozidarProbe> probe = probe_host();
    gone = probe && !lists_drive(*probe, drive.uuid);
  }

  const RozidarPhase next = rozidar_restore::outcome(drive, exit.code, exit.last, gone, lines->program_line());
  std::optional<rozidar_restore::FailLine> first_fail;
  std::optional<std::string> last_stage;
  std::vector<std::string> window;
  {
    // Copies what the lines gathered, so that log_dir and failure_of below run without the lock.
    const std::lock_guard<std::mutex> guard(lock);
    first_fail = state.first_fail;
    last_stage = state.last_stage;
    window = state.log_window.lines();
  }
  const std::optional<std::string> log_dir = optional_from_host([&] { return host->log_dir(); });
  const std::optional<RozidarFailure> failure =
      rozidar_restore::failure_of(next, exit.code, first_fail, last_stage, window, log_dir);
  {
    // The failure and the phase change together and before the shell is told, so a shell that
    // reads them from its callback sees the ended run.
    const std::lock_guard<std::mutex> guard(lock);
    state.bytes.reset();
    state.failure = failure;
    state.phase = next;
  }

  const std::optional<std::string> end = failure ? std::optional(end_line(next, *failure, gone, exit.code)) : std::nullopt;
  if (const auto* finished = std::get_if<RozidarPhase::Finished>(&next.value)) {
    if (finished->report.result == "pass") {
      // Written only for a pass. tick and remind measure their ages from this time, so after a
      // failed run the reminders go on.
      kv_put(*prefs, std::string(kLastPassKey), std::to_string(now()));
      // A pass alone is not enough to tell the user to unplug: the report must also say that the
      // Start9 backups are unchanged.
      const std::string body = finished->report.protected_unchanged
                                   ? "Every stage passed. Safe to unplug the drive."
                                   : "Every stage passed, but the Start9 check did not: leave the drive in.";
      notify("Rozidar backup done", body);
      report_end(true, body);
      return;
    }
    const std::string body = end.value_or("Open Recover in VESK Kestrin to see which step failed.");
    notify("Rozidar backup did not finish", body);
    report_end(false, body);
    return;
  }
  const std::string body = end.value_or(std::get<RozidarPhase::Failed>(next.value).message);
  notify("Rozidar backup stopped", body);
  report_end(false, body);
}

// Takes one log line from the host. All parsing happens before the core's lock is taken, and the
// line itself is moved into the log window last, once nothing else needs it.
void Lines::line(std::string line) {
  if (rozidar_restore::is_program_line(line)) {
    const std::lock_guard<std::mutex> guard(program_lock_);
    // A later line replaces an earlier one, so the last explanation before the end is the one
    // outcome uses. It sits under a lock of its own and is kept even when the core is gone.
    program_line_ = line;
  }
  const std::optional<rozidar_restore::StageLine> stage = rozidar_restore::stage_of(line);
  std::optional<rozidar_restore::FailLine> fail = rozidar_restore::fail_line_of(line);
  const std::optional<Progress> progress = progress_of(line);
  const bool blank = unicode::trim(line).empty();
  // What a Running card would show, made before the lock so that readers wait as little as possible.
  std::string shown;
  if (!progress) shown = stage ? rozidar_restore::stage_label(stage->id) + ": " + stage->text : card_line(line);

  const std::shared_ptr<Core> core = core_.lock();
  if (!core) return;  // a line after the runner is gone moves nothing
  State& state = core->state;
  const std::lock_guard<std::mutex> guard(core->lock);
  if (stage) state.last_stage = stage->id;
  // Only the first FAIL counts; later ones may merely follow from it.
  if (!state.first_fail && fail) state.first_fail = std::move(fail);
  auto* running = std::get_if<RozidarPhase::Running>(&state.phase.value);
  if (progress) {
    // While a run is going, progress for another stage is ignored, so a late line cannot put old
    // numbers under the new stage. A progress line never replaces the text on the card.
    if (running == nullptr || progress->what == running->stage) {
      state.bytes = ByteProgress{progress->done, progress->total};
    }
  } else if (running != nullptr) {
    running->line = std::move(shown);
    if (stage) {
      // The byte counts belonged to the stage before, so they go as soon as a stage line comes.
      state.bytes.reset();
      running->stage = stage->id;
      running->done = plus_one(running->done);
    }
  }
  // Blank lines are left out because they would push useful ones out of the ring and the failure's
  // tail.
  if (!blank) state.log_window.push(std::move(line));
}

std::optional<std::string> Lines::program_line() const {
  const std::lock_guard<std::mutex> guard(program_lock_);
  return program_line_;
}

std::string PluginUnlock::unlock(Ref<YubiKeySession> session) { return session->unlock(plugin_path_); }

}  // namespace rozidar_run

std::shared_ptr<RozidarUnlock> rozidar_plugin_unlock(std::string plugin_path) {
  return std::make_shared<rozidar_run::PluginUnlock>(std::move(plugin_path));
}

Ref<RozidarRunner> RozidarRunner::create(std::shared_ptr<RozidarHost> host, std::shared_ptr<KeyValueStore> prefs,
                                         std::shared_ptr<RozidarEvents> events,
                                         std::optional<std::shared_ptr<RozidarUnlock>> unlock) {
  // Same as `with`, on the real clock; a caller of `with` can pass its own clock and so control
  // the ages that tick and remind measure.
  return with(std::move(host), std::move(prefs), std::move(events), std::move(unlock), [] { return now_ms(); });
}

Ref<RozidarRunner> RozidarRunner::with(std::shared_ptr<RozidarHost> host, std::shared_ptr<KeyValueStore> prefs,
                                       std::shared_ptr<RozidarEvents> events,
                                       std::optional<std::shared_ptr<RozidarUnlock>> unlock, Clock clock) {
  // A missing unlock becomes a null pointer, which Core reads as "no YubiKey": no arrival is
  // announced, and restore fails at once with its message.
  auto core = std::make_shared<rozidar_run::Core>(std::move(host), std::move(prefs), std::move(events),
                                                  unlock.value_or(nullptr), std::move(clock));
  return vesk::kit::ffi::make_ref<RozidarRunner>(std::move(core));
}

RozidarRunner::RozidarRunner(std::shared_ptr<rozidar_run::Core> core) : core_(std::move(core)) {}

// Ends the watcher only. A run's thread holds the core itself and goes on to its normal end.
RozidarRunner::~RozidarRunner() { stop(); }

void RozidarRunner::start() {
  // A second start does nothing, so there is one watcher and a detached run is adopted once.
  if (core_->started.exchange(true)) return;
  const std::optional<RozidarDrive> drive = core_->optional_from_host([&] { return core_->host->detached(); });
  if (drive) {
    {
      const std::lock_guard<std::mutex> guard(core_->lock);
      rozidar_run::State& state = core_->state;
      // Marks the drive as already seen; otherwise the first look after this run could announce it
      // as an arrival and start another.
      state.seen_drives = {drive->uuid};
      state.note.reset();
      state.bytes.reset();
      state.failure.reset();
      state.dismissed = false;
      // Set before the watcher starts, so its first tick finds the runner busy and keeps away from
      // the adopted run.
      state.phase = RozidarPhase::Running{*drive, std::string(rozidar_run::kFirstStage),
                                          std::string(rozidar_run::kKeptRunning), 0};
    }
    try {
      core_->spawn([core = core_.get(), d = *drive] { core->adopt(d); });
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      core_->abandon();
    }
  }
  try {
    core_->spawn([core = core_.get()] { core->watch(); });
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    core_->watcher_failed();
  }
}

void RozidarRunner::stop() {
  // Set before the wake, so the woken watcher finds it true. A runner that has been stopped cannot
  // be started again, since `started` stays set.
  core_->stopped.store(true);
  core_->wake_watcher();
}

void RozidarRunner::tick() { core_->tick(); }

void RozidarRunner::restore(RozidarDrive drive) { core_->restore(drive); }

void RozidarRunner::pin(std::string pin) {
  // Wipes this function's own copy of the PIN when it returns.
  const rozidar_run::WipeText wipe(pin);
  std::optional<Ref<YubiKeySession>> session;
  {
    const std::lock_guard<std::mutex> guard(core_->lock);
    session = core_->state.yk;
  }
  // Called after the lock is let go, so the session cannot hold up the card's readers. Outside the
  // Unlocking phase there is no session and the PIN is dropped.
  if (session) (*session)->pin(pin);
}

std::optional<Ref<YubiKeySession>> RozidarRunner::yk() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.yk;
}

RozidarPhase RozidarRunner::phase() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.phase;
}

std::optional<RozidarProbe> RozidarRunner::probe() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.probe;
}

std::optional<ByteProgress> RozidarRunner::bytes() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.bytes;
}

std::optional<std::string> RozidarRunner::note() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.note;
}

std::optional<RozidarFailure> RozidarRunner::failure() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.failure;
}

std::optional<std::string> RozidarRunner::log_text() {
  // A host that throws reads the same as one that has no log.
  return core_->optional_from_host([&] { return core_->host->log_text(); });
}

void RozidarRunner::reveal_log() {
  rozidar_run::Core::ignore_failure([&] { core_->host->reveal_log(); });
}

// Goes to the store each time and takes no lock. None means there was no pass or the stored text
// is not a number.
std::optional<std::int64_t> RozidarRunner::last_pass_ms() { return core_->stored(rozidar_run::kLastPassKey); }

std::int32_t RozidarRunner::open_requests() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.open_requests;
}

void RozidarRunner::set_visible(bool visible) { core_->visible.store(visible); }

void RozidarRunner::dismiss() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  // Lasts until the next run: restore and the adoption in start clear it.
  core_->state.dismissed = true;
}

bool RozidarRunner::dismissed() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.dismissed;
}

// Reaches a run in either busy phase: the session while it unlocks, the host once it runs. The
// phase is not changed here; the run's own thread records the end when its blocked call returns.
void RozidarRunner::cancel() {
  std::optional<Ref<YubiKeySession>> session;
  bool running = false;
  {
    const std::lock_guard<std::mutex> guard(core_->lock);
    session = core_->state.yk;
    running = std::holds_alternative<RozidarPhase::Running>(core_->state.phase.value);
  }
  // Both calls come after the lock is let go, because the run they stop needs that lock to record
  // its end.
  if (session) (*session)->cancel();
  if (running) rozidar_run::Core::ignore_failure([&] { core_->host->cancel(); });
}

bool RozidarRunner::wait_threads_for_tests(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> guard(core_->threads_lock);
  // Returns false if threads are still alive at the timeout. The watcher counts too, so zero is
  // reached only after stop.
  return core_->threads_done.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                      [&] { return core_->live_threads == 0; });
}

int RozidarRunner::live_threads_for_tests() {
  const std::lock_guard<std::mutex> guard(core_->threads_lock);
  return core_->live_threads;
}

std::vector<std::string> RozidarRunner::log_window_for_tests() {
  const std::lock_guard<std::mutex> guard(core_->lock);
  return core_->state.log_window.lines();
}

}  // namespace kestrin::recover
