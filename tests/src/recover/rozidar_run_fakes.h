// Doubles of everything the Rozidar runner calls: a host whose run replays a line script on a thread of its own, a
// stepped clock, a recording store, recording events and an unlock that answers, throws or waits for a cancel.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/recover/rozidar_run.h"
#include "tests/support/waits.h"

namespace rozidar_run_test {

using kestrin::recover::ByteProgress;
using kestrin::recover::KeyValueStore;
using kestrin::recover::RozidarDrive;
using kestrin::recover::RozidarEvents;
using kestrin::recover::RozidarExit;
using kestrin::recover::RozidarFailure;
using kestrin::recover::RozidarHost;
using kestrin::recover::RozidarLines;
using kestrin::recover::RozidarPhase;
using kestrin::recover::RozidarProbe;
using kestrin::recover::RozidarRunner;
using kestrin::recover::RozidarUnlock;
using kestrin::recover::YubiKeyError;
using kestrin::recover::YubiKeySession;
using vesk::kit::ffi::Ref;
using Clock = std::chrono::steady_clock;

// Polls `done` every 2 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kestrin_test::kPatience) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  const auto deadline = Clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The defaults describe one labelled drive, so a test names only the values it cares about.
inline RozidarDrive drive(std::string uuid = "1A2B-3C4D", std::string disk = "disk4", bool labelled = true) {
  return RozidarDrive{std::move(uuid), std::move(disk), labelled, std::string("exfat"), std::string("2 TB")};
}

// When the VM is not ready, the second member names the part that is missing; otherwise it is
// empty.
inline RozidarProbe probe_of(std::vector<RozidarDrive> drives, bool vm_ready = true) {
  return RozidarProbe{vm_ready, vm_ready ? "" : "the guest image", std::move(drives)};
}

// The phase as one line of text, for exact comparisons.
inline std::string describe(const RozidarPhase& phase) {
  // std::visit needs an overload for each alternative, so a new phase stops the build here until
  // it has a text.
  struct Text {
    std::string operator()(const RozidarPhase::Idle&) const { return "Idle"; }
    std::string operator()(const RozidarPhase::Found& p) const { return "Found " + p.drive.uuid; }
    std::string operator()(const RozidarPhase::Unlocking& p) const { return "Unlocking " + p.drive.uuid; }
    // Running at "swap" with 3 done and the line "x" reads "Running 1A2B-3C4D swap 3 | x" for the
    // default drive.
    std::string operator()(const RozidarPhase::Running& p) const {
      return "Running " + p.drive.uuid + " " + p.stage + " " + std::to_string(p.done) + " | " + p.line;
    }
    std::string operator()(const RozidarPhase::Finished& p) const {
      return "Finished " + p.drive.uuid + " " + p.report.result;
    }
    std::string operator()(const RozidarPhase::Failed& p) const { return "Failed " + p.message; }
  };
  return std::visit(Text{}, phase.value);
}

class SteppedClock {
 public:
  explicit SteppedClock(std::int64_t start) : now_(start) {}
  // The returned function holds a pointer to this clock, so the clock must outlive whatever keeps
  // the function.
  RozidarRunner::Clock function() {
    return [this] { return now_.load(); };
  }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }
  std::int64_t now() const { return now_.load(); }

 private:
  // Atomic because the test moves the time while threads of the runner may be reading it.
  std::atomic<std::int64_t> now_;
};

class RecordingStore final : public KeyValueStore {
 public:
  std::optional<std::string> get_string(std::string key) override {
    const std::lock_guard<std::mutex> guard(lock_);
    if (failing) throw std::runtime_error("store broken");
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  void put_string(std::string key, std::optional<std::string> value) override {
    const std::lock_guard<std::mutex> guard(lock_);
    // Throws before anything is recorded, so a failed write leaves neither a value nor an entry in
    // the list of writes.
    if (failing) throw std::runtime_error("store broken");
    // A removal is recorded with "-" in place of the value, so clearing "k" gives "k=-".
    writes_.push_back(key + "=" + value.value_or("-"));
    if (value) {
      values_[key] = *value;
    } else {
      values_.erase(key);
    }
  }
  // Stores a value without adding it to the writes, so a test can prepare the store and still see
  // only what the runner wrote. It also ignores the failing switch.
  void set(const std::string& key, const std::string& value) {
    const std::lock_guard<std::mutex> guard(lock_);
    values_[key] = value;
  }
  std::optional<std::string> value(const std::string& key) {
    const std::lock_guard<std::mutex> guard(lock_);
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> writes() {
    const std::lock_guard<std::mutex> guard(lock_);
    return writes_;
  }
  std::atomic<bool> failing{false};

 private:
  std::mutex lock_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> writes_;
};

class RecordingEvents final : public RozidarEvents {
 public:
  void notify(std::string title, std::string body) override {
    // Recorded before the throw, so a test can check that the call was made even when it failed.
    // The lock is already released by then.
    record("notify " + title + " | " + body);
    if (failing) throw std::runtime_error("events broken");
  }
  void report_end(bool done, std::string line) override {
    record(std::string("report_end ") + (done ? "true" : "false") + " | " + line);
    if (failing) throw std::runtime_error("events broken");
  }
  std::vector<std::string> seen() {
    const std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  void clear() {
    const std::lock_guard<std::mutex> guard(lock_);
    seen_.clear();
  }
  std::atomic<bool> failing{false};

 private:
  void record(std::string text) {
    const std::lock_guard<std::mutex> guard(lock_);
    seen_.push_back(std::move(text));
  }
  std::mutex lock_;
  std::vector<std::string> seen_;
};

// Answers with an identity, throws, or waits until its session is cancelled and then fails as the plugin would.
class FakeUnlock final : public RozidarUnlock {
 public:
  enum class Mode { Answer, Refuse, Throw, WaitForCancel };

  std::string unlock(Ref<YubiKeySession> session) override {
    // Counted before the mode is looked at, so refused and throwing calls are included.
    calls.fetch_add(1);
    switch (mode) {
      case Mode::Answer:
        return identity;
      case Mode::Refuse:
        throw YubiKeyError{YubiKeyError::Failure{detail, std::nullopt}};
      case Mode::Throw:
        throw std::runtime_error(detail);
      case Mode::WaitForCancel:
        // Set before the wait starts, so a test can hold back its cancel until the unlock has
        // really been entered.
        waiting.store(true);
        // The limit keeps a forgotten cancel from hanging the test. The result is not used: the
        // same error follows a timeout.
        eventually([&] { return session->cancelled(); }, std::chrono::seconds(10));
        throw YubiKeyError{YubiKeyError::Failure{"Cancelled.", std::nullopt}};
    }
    return {};
  }

  // The mode and the two strings are plain members without a lock, so set them before the runner
  // calls unlock on a thread of its own.
  Mode mode = Mode::Answer;
  std::string identity = "AGE-SECRET-KEY-1TESTIDENTITY";
  std::string detail;
  std::atomic<int> calls{0};
  std::atomic<bool> waiting{false};
};

// The Mac side: probes answer from a list (the last repeats), and run or resume replays its script on a thread of
// its own, then blocks until released or cancelled, and returns the chosen exit.
class FakeHost final : public RozidarHost {
 public:
  struct Script {
    Script() = default;
    Script(std::vector<std::string> lines_, RozidarExit exit_, bool hold_)
        : lines(std::move(lines_)), exit(std::move(exit_)), hold(hold_) {}
    std::vector<std::string> lines;
    RozidarExit exit{0, std::nullopt};
    bool hold = false;            // block after the lines until `release` or `cancel`
    // False stands for a run that ignores a cancel: it is held until release or until the time
    // limit in replay.
    bool cancel_ends = true;      // a cancel ends a held run
    // Replaces the exit above when a held run ends after a cancel. It isn't consulted when hold is
    // false.
    std::optional<RozidarExit> exit_on_cancel;
  };

  RozidarProbe probe() override {
    const std::lock_guard<std::mutex> guard(lock_);
    // Noted before a possible throw, so failed probes are counted in the times too.
    probe_times_.push_back(Clock::now());
    if (probe_fails) throw std::runtime_error("probe broken");
    if (probes_.empty()) return probe_of({});
    RozidarProbe p = probes_.front();
    // The last answer is never removed: a list of A and B answers A, B, B and so on.
    if (probes_.size() > 1) probes_.erase(probes_.begin());
    return p;
  }
  RozidarExit run(RozidarDrive d, std::string identity, std::shared_ptr<RozidarLines> lines) override {
    {
      // The lock lives in a block of its own because replay takes the same mutex, and locking it
      // twice on one thread would be undefined.
      const std::lock_guard<std::mutex> guard(lock_);
      identities_.push_back(identity);
      run_drives_.push_back(d.uuid);
    }
    return replay(std::move(lines));
  }
  void cancel() override {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      ++cancels_;
      cancelled_ = true;
    }
    changed_.notify_all();
    // Thrown only after the flag is set and the waiting run is woken, so a cancel that reports an
    // error still ends the run.
    if (cancel_fails) throw std::runtime_error("cancel broken");
  }
  std::optional<RozidarDrive> detached() override {
    if (detached_fails) throw std::runtime_error("detached broken");
    return detached_drive;
  }
  RozidarExit resume(std::shared_ptr<RozidarLines> lines) override {
    resumes.fetch_add(1);
    return replay(std::move(lines));
  }
  std::optional<std::string> log_dir() override {
    if (log_fails) throw std::runtime_error("log_dir broken");
    return std::string("/logs/run-1");
  }
  std::optional<std::string> log_text() override {
    if (log_fails) throw std::runtime_error("log_text broken");
    return std::string("the whole log");
  }
  void reveal_log() override {
    reveals.fetch_add(1);
    if (log_fails) throw std::runtime_error("reveal broken");
  }

  void set_probes(std::vector<RozidarProbe> probes) {
    const std::lock_guard<std::mutex> guard(lock_);
    probes_ = std::move(probes);
  }
  void set_script(Script script) {
    const std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
    // Without this reset, a release or cancel left from the previous run would end the next held
    // one at once. The count of cancels is kept.
    released_ = false;
    cancelled_ = false;
    replayed_ = false;
  }
  void release() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool replayed() {
    const std::lock_guard<std::mutex> guard(lock_);
    return replayed_;
  }
  // The sink of the newest run, as the shell would keep it.
  std::shared_ptr<RozidarLines> lines() {
    const std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  int cancels() {
    const std::lock_guard<std::mutex> guard(lock_);
    return cancels_;
  }
  std::vector<std::string> identities() {
    const std::lock_guard<std::mutex> guard(lock_);
    return identities_;
  }
  std::vector<Clock::time_point> probe_times() {
    const std::lock_guard<std::mutex> guard(lock_);
    return probe_times_;
  }

  std::optional<RozidarDrive> detached_drive;
  std::atomic<bool> probe_fails{false};
  std::atomic<bool> run_fails{false};
  std::atomic<bool> cancel_fails{false};
  std::atomic<bool> detached_fails{false};
  std::atomic<bool> log_fails{false};
  std::atomic<int> resumes{0};
  std::atomic<int> reveals{0};

 private:
  RozidarExit replay(std::shared_ptr<RozidarLines> lines) {
    Script script;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      // The run works on a copy, so a set_script during the run doesn't change the lines being
      // read.
      script = script_;
    }
    {
      const std::lock_guard<std::mutex> guard(lock_);
      lines_ = lines;
    }
    // Checked after the sink has been stored, so lines() returns it even for a run that fails
    // here.
    if (run_fails) throw std::runtime_error("run broken");
    // Feeds the lines from another thread with no lock held, so a sink that calls back into this
    // host doesn't block. The join below must come before the return, since the thread refers to
    // local variables.
    std::thread feeder([&] {
      for (const std::string& line : script.lines) lines->line(line);
    });
    feeder.join();
    std::unique_lock<std::mutex> guard(lock_);
    replayed_ = true;
    if (!script.hold) return script.exit;
    // The flags are remembered, so a release or cancel that came before this wait ends it
    // immediately. After ten seconds the run returns anyway, which keeps a broken test from
    // hanging.
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return released_ || (cancelled_ && script.cancel_ends); });
    if (cancelled_ && script.exit_on_cancel) return *script.exit_on_cancel;
    return script.exit;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<RozidarProbe> probes_;
  Script script_;
  std::shared_ptr<RozidarLines> lines_;
  bool released_ = false;
  bool cancelled_ = false;
  bool replayed_ = false;
  int cancels_ = 0;
  std::vector<std::string> identities_;
  std::vector<std::string> run_drives_;
  std::vector<Clock::time_point> probe_times_;
};

// A runner among the doubles, on a stepped clock.
struct Rig {
  explicit Rig(bool with_unlock = true, std::int64_t start_ms = 1'700'000'000'000)
      : clock(start_ms),
        runner(RozidarRunner::with(host, store, events,
                                   with_unlock ? std::optional<std::shared_ptr<RozidarUnlock>>(unlock) : std::nullopt,
                                   clock.function())) {}
  ~Rig() {
    // The order matters: stop first, then release so that a held run can return, then wait. The
    // threads must be gone before the members are destroyed, because the runner reads the clock
    // through a pointer.
    runner->stop();
    host->release();
    EXPECT_TRUE(runner->wait_threads_for_tests(10'000));
  }

  // Waits until every thread of the runner has ended.
  void settle() { ASSERT_TRUE(runner->wait_threads_for_tests(10'000)); }
  std::string phase() { return describe(runner->phase()); }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeUnlock> unlock = std::make_shared<FakeUnlock>();
  // Declared before the runner, as the doubles above are: members are built in this order and
  // destroyed in reverse, so the clock exists for as long as the rig's reference to the runner.
  SteppedClock clock;
  Ref<RozidarRunner> runner;
};

}  // namespace rozidar_run_test
