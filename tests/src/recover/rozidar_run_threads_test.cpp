// The Rozidar runner's threads: the watcher's pace and its stop, one watcher for concurrent starts, lines from two
// threads while the accessors poll (run it under ThreadSanitizer too), and a real unlock through the YubiKey plugin
// program with the PIN handed over during Unlocking.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <filesystem>

#include "tests/kit/age/age_files.h"
#include "tests/src/recover/rozidar_run_fakes.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace rozidar_run_test;
using std::chrono::milliseconds;

TEST(RozidarRunnerThreads, StopEndsAWaitingWatcherAtOnce) {
  Rig rig;
  rig.store->set("rozidar_last_pass_ms", std::to_string(rig.clock.now()));
  rig.runner->start();
  ASSERT_TRUE(eventually([&] { return rig.host->probe_times().size() == 1; }));
  std::this_thread::sleep_for(milliseconds(100));  // well inside its 10 s wait
  const auto stopped = Clock::now();
  rig.runner->stop();
  ASSERT_TRUE(rig.runner->wait_threads_for_tests(1'000));
  EXPECT_LT(Clock::now() - stopped, milliseconds(50));

  // A later start does nothing: no watcher runs again for this runner.
  rig.runner->start();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rig.host->probe_times().size(), 1u);
}

TEST(RozidarRunnerThreads, TheWatchersPaceFollowsVisibility) {
  Rig shown;
  Rig hidden;
  for (Rig* rig : {&shown, &hidden}) rig->store->set("rozidar_last_pass_ms", std::to_string(rig->clock.now()));
  shown.runner->set_visible(true);
  shown.runner->start();
  hidden.runner->start();
  ASSERT_TRUE(eventually([&] { return shown.host->probe_times().size() >= 2; }, milliseconds(4'000)));
  const auto times = shown.host->probe_times();
  EXPECT_GE(times[1] - times[0], milliseconds(2'950));
  EXPECT_LT(times[1] - times[0], milliseconds(3'500));
  const auto hidden_first = hidden.host->probe_times().front();
  std::this_thread::sleep_until(hidden_first + milliseconds(3'500));
  EXPECT_EQ(hidden.host->probe_times().size(), 1u);
}

TEST(RozidarRunnerThreads, ConcurrentStartsMakeOneWatcher) {
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    rig.store->set("rozidar_last_pass_ms", std::to_string(rig.clock.now()));
    std::barrier both(2);
    std::thread other([&] {
      both.arrive_and_wait();
      rig.runner->start();
    });
    both.arrive_and_wait();
    rig.runner->start();
    other.join();
    // A start spawns its threads before it returns, and a watcher runs until stop: one thread means one watcher.
    EXPECT_EQ(rig.runner->live_threads_for_tests(), 1) << round;
    ASSERT_TRUE(eventually([&] { return !rig.host->probe_times().empty(); })) << round;
    EXPECT_EQ(rig.host->probe_times().size(), 1u) << round;
  }
}

// The runner's once-only notices under eight ticks at once (the shell's and the watcher's may meet), round after
// round: each round, exactly one notice of its kind. Between rounds the clock moves past the notice's quiet time.
TEST(RozidarRunnerThreads, EightTicksAtOnceSendEachNoticeOnce) {
  struct Row {
    const char* name;
    const char* title;
    bool drive_ready;
    std::int64_t quiet_ms;
  };
  const Row rows[] = {
      {"the backup reminder", "notify Rozidar backup is due |", false, 604'800'000},
      {"the arrival notice", "notify Rozidar drive plugged in |", true, 72'000'000},
  };
  constexpr int kRounds = 100;
  constexpr int kTicks = 8;
  for (const Row& row : rows) {
    Rig rig;
    rig.unlock->mode = FakeUnlock::Mode::Refuse;  // an arrival's unlock ends the attempt at once
    rig.unlock->detail = "no";
    for (int round = 0; round < kRounds; ++round) {
      // A new drive each round is an arrival; without one, only the reminder can be due.
      rig.host->set_probes({row.drive_ready ? probe_of({drive("1A2B-" + std::to_string(1000 + round))}) : probe_of({})});
      std::barrier together(kTicks);
      std::vector<std::thread> ticks;
      for (int t = 0; t < kTicks; ++t) {
        ticks.emplace_back([&] {
          together.arrive_and_wait();
          rig.runner->tick();
        });
      }
      for (auto& tick : ticks) tick.join();
      rig.settle();
      const auto seen = rig.events->seen();
      const auto notices = std::count_if(seen.begin(), seen.end(),
                                         [&](const std::string& e) { return e.rfind(row.title, 0) == 0; });
      ASSERT_EQ(notices, round + 1) << row.name << ", round " << round;
      rig.clock.advance(row.quiet_ms);
    }
  }
}

TEST(RozidarRunnerThreads, LinesFromTwoThreadsWhileTheAccessorsPoll) {
  Rig rig;
  rig.store->set("rozidar_last_pass_ms", std::to_string(rig.clock.now()));
  rig.host->set_probes({probe_of({drive()})});
  rig.host->set_script({{}, RozidarExit{0, std::nullopt}, true});
  rig.runner->restore(drive());
  ASSERT_TRUE(eventually([&] { return rig.host->replayed(); }));
  const std::shared_ptr<RozidarLines> sink = rig.host->lines();
  ASSERT_TRUE(sink);

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)rig.runner->phase();
      (void)rig.runner->bytes();
      (void)rig.runner->note();
      (void)rig.runner->failure();
      (void)rig.runner->yk();
    }
  });
  auto feed = [&](const std::string& stage) {
    for (int i = 0; i < 2'000; ++i) {
      sink->line("stage " + stage + ": " + std::to_string(i));
      sink->line("progress " + stage + ": " + std::to_string(i) + "/2000");
      sink->line("vesk-rozidar-vm: " + stage + " " + std::to_string(i));
      sink->line("[ 1.0] kernel line " + std::to_string(i));
    }
  };
  std::thread a(feed, "bundle");
  std::thread b(feed, "repos");
  a.join();
  b.join();
  done = true;
  reader.join();
  const RozidarPhase phase = rig.runner->phase();
  ASSERT_TRUE(std::holds_alternative<RozidarPhase::Running>(phase.value));
  EXPECT_EQ(std::get<RozidarPhase::Running>(phase.value).done, 4'000);
  EXPECT_EQ(rig.runner->log_window_for_tests().size(), 20u);
  rig.host->release();
  rig.settle();
  ASSERT_TRUE(rig.runner->failure().has_value());
  EXPECT_EQ(rig.runner->failure()->tail.size(), 20u);
}

// ---- the library's own unlock, through the scripted YubiKey plugin

// The test escrow (tests/data/yubikey_escrow.age) holds this identity under this file key for this serial.
constexpr std::uint32_t kSerial = 15482391;
constexpr const char* kFileKeyHex = "5ca1ab1e0ddba11c0ffee0d15ea5e000";
constexpr const char* kIdentity = "AGE-SECRET-KEY-14Y54P03FF6NPHK0LSZFQPGHYVL85LHJWCTCXYLJUYSS4ZMZRVWESQZ2YKN";

class PluginUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrin::recover::yubikey_unlock::set_escrow_for_tests(
        agetest::read_file(std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests/data/yubikey_escrow.age"), kSerial);
    setenv("FAKE_PLUGIN_TRANSCRIPT", (dir_ / "transcript.jsonl").c_str(), 1);
    setenv("FAKE_PLUGIN_SCRIPT", (dir_ / "script.json").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_PLUGIN_TRANSCRIPT");
    unsetenv("FAKE_PLUGIN_SCRIPT");
    kestrin::recover::yubikey_unlock::clear_escrow_for_tests();
  }
  void script(const std::string& steps) { testing_support::put(dir_ / "script.json", steps); }
  std::string transcript() { return testing_support::slurp(dir_ / "transcript.jsonl"); }
  static std::string plugin() { return (agetest::peers_dir() / "age-plugin-fake").string(); }

  testing_support::TempFolder dir_;
};

bool asks_for_pin(Rig& rig) {
  const auto session = rig.runner->yk();
  return session && std::holds_alternative<kestrin::recover::YubiKeyState::EnterPin>((*session)->state().value);
}

TEST_F(PluginUnlockTest, ThePinDuringUnlockingOpensTheKeyForTheRun) {
  script(R"([{"send":"request-secret","text":"Enter PIN for YubiKey"},{"send":"file-key","args":["0"],"body_hex":")" +
         std::string(kFileKeyHex) + R"("},{"send":"done"}])");
  Rig rig;
  rig.runner = RozidarRunner::with(rig.host, rig.store, rig.events, kestrin::recover::rozidar_plugin_unlock(plugin()),
                                   rig.clock.function());
  rig.host->set_probes({probe_of({drive()})});
  rig.host->set_script({{}, RozidarExit{0, std::nullopt}, false});
  rig.runner->restore(drive());
  ASSERT_TRUE(eventually([&] { return asks_for_pin(rig); }, milliseconds(10'000)));
  EXPECT_EQ(rig.phase(), "Unlocking 1A2B-3C4D");
  rig.runner->pin("123456");
  rig.settle();
  EXPECT_EQ(rig.host->identities(), std::vector<std::string>{kIdentity});
  EXPECT_NE(transcript().find("313233343536"), std::string::npos) << "the PIN reached the plugin";
}

TEST_F(PluginUnlockTest, CancelWhileThePluginAsks) {
  script(R"([{"send":"request-secret","text":"Enter PIN for YubiKey"},{"send":"done"}])");
  Rig rig;
  rig.runner = RozidarRunner::with(rig.host, rig.store, rig.events, kestrin::recover::rozidar_plugin_unlock(plugin()),
                                   rig.clock.function());
  rig.runner->restore(drive());
  ASSERT_TRUE(eventually([&] { return asks_for_pin(rig); }, milliseconds(10'000)));
  rig.runner->cancel();
  rig.settle();
  EXPECT_EQ(rig.phase(), "Failed Cancelled.");
  EXPECT_TRUE(rig.host->identities().empty());
  EXPECT_TRUE(rig.events->seen().empty());
}

}  // namespace
