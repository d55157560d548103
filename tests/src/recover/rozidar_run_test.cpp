// The Rozidar runner among doubles on a stepped clock: arrivals and reminders, the RESTORE tap and its unlock, the
// card's lines during a run, every end of a run with its notice and report line, the adopted run, cancelling, and
// host callbacks that fail.
#include <gtest/gtest.h>

#include "tests/src/recover/rozidar_run_fakes.h"

namespace {

using namespace rozidar_run_test;
namespace rr = kestrin::recover::rozidar_run;

// Milliseconds since the Unix epoch at which the stepped clock begins. Ages in the tests are taken
// back from it, so a last pass stored as kStart - 8'640'000'000 is exactly 100 days old on the
// first tick.
constexpr std::int64_t kStart = 1'700'000'000'000;
// Recorded events are plain strings, "notify title | body", so one comparison covers both the
// title and the body of a notice.
const std::string kArrival = "notify Rozidar drive plugged in | Enter your YubiKey PIN in VESK Kestrin to back up to it.";
const std::string kNever =
    "notify Rozidar backup is due | The Rozidar drive has never been backed up from this Mac. Plug in the Rozidar "
    "drive to back up.";
const std::string kNoYubiKey = "Failed This build cannot use the YubiKey, so it cannot open the drive.";
// The card shows this from the moment the run starts until the first log line replaces it.
const std::string kHandOver = "macOS asks for your Mac password to hand the drive to the restore VM\u2026";
const std::string kUnplugged =
    "The drive was unplugged during the restore. The run stopped; nothing outside its own folder is touched, and the "
    "copy from the last good run is kept. Plug it back in and tap RESTORE.";
const std::string kFullDiskAccess =
    "macOS needs your permission for VESK Kestrin to use a whole drive. System Settings has been opened at Full Disk "
    "Access: switch VESK Kestrin on, then tap RESTORE again. Nothing on the drive was touched.";
// A report counts as a full pass only with both fields: "pass" decides the phase and the stored
// time, while protected_unchanged decides whether the notice tells the user to unplug or to leave
// the drive in.
const std::string kPass = R"({"rozidar_restore":"pass","protected_unchanged":true,"stages":{"guards":"ok"}})";

// ---- pure rules of the runner

TEST(RozidarRunRules, ProgressLines) {
  struct Row {
    std::string line;
    std::optional<rr::Progress> expected;
  };
  // A count above its total is clamped, so 7/5 reads as 5/5. The rest is strict: one space after
  // "progress", a lowercase stage name, digits without a sign, a total above zero and nothing
  // after it. Both numbers must fit a signed 64-bit integer, so 9223372036854775807 is taken and
  // one more is refused. When the last marker is malformed the parser gives nothing rather than
  // falling back to an earlier one.
  const std::vector<Row> rows = {
      {"progress bundle: 7/5", rr::Progress{"bundle", 5, 5}},
      {"[ 9.1] stage bundle: progress bundle: 10/20", rr::Progress{"bundle", 10, 20}},
      {"progress repos: 1/2 then progress offline_set: 3/4", rr::Progress{"offline_set", 3, 4}},
      {"progress repos: 1/2 progress bad: x", std::nullopt},  // the last "progress " counts
      {"progress bundle: 0/0", std::nullopt},
      {"progress Bundle: 1/2", std::nullopt},
      {"progress bundle: 1/2 MB", std::nullopt},
      {"progress bundle:1/2", std::nullopt},
      {"progress bundle: +1/2", std::nullopt},
      {"progress bundle: 1/+2", std::nullopt},
      {"progress bundle: 1/2/3", std::nullopt},
      {"progress bundle: /2", std::nullopt},
      {"progress : 1/2", std::nullopt},
      {"progress bundle: 1/9223372036854775808", std::nullopt},
      {"progress bundle: 9223372036854775808/1", std::nullopt},
      {"progress bundle: 9223372036854775807/9223372036854775807",
       rr::Progress{"bundle", 9223372036854775807, 9223372036854775807}},
      {"progress  bundle: 1/2", std::nullopt},
      {"no progress here", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(rr::progress_of(row.line), row.expected) << row.line;
}

TEST(RozidarRunRules, StaleLinesAndStoredValues) {
  // Only a missing time gives the "never" wording. Ages are whole days with the rest cut off:
  // 129'600'000 ms is a day and a half and reads as 1.
  EXPECT_EQ(rr::stale_line(std::nullopt, kStart), "The Rozidar drive has never been backed up from this Mac.");
  EXPECT_EQ(rr::stale_line(kStart - 129'600'000, kStart), "The last Rozidar backup was 1 days ago.");
  EXPECT_EQ(rr::stale_line(kStart - 8'640'000'000, kStart), "The last Rozidar backup was 100 days ago.");
  // The true distance, 2^63 ms plus kStart, does not fit a signed 64-bit integer. A plain
  // subtraction would overflow here, so this expects the exact 106752010843 days.
  EXPECT_EQ(rr::stale_line(INT64_MIN, kStart), "The last Rozidar backup was 106752010843 days ago.");
  // A last pass ahead of the clock gives a negative age, cut toward zero. The exact value is about
  // -213503982334.6 days, so flooring would end in 335 instead of 334.
  EXPECT_EQ(rr::stale_line(INT64_MAX, INT64_MIN), "The last Rozidar backup was -213503982334 days ago.");
  // One millisecond short of two days ahead is -1.99 days and reads as -1, the same cut toward
  // zero at an ordinary size.
  EXPECT_EQ(rr::stale_line(kStart + 86'400'000 * 2 - 1, kStart), "The last Rozidar backup was -1 days ago.");

  // The stored text must be one whole signed decimal number. A sign is allowed only as a minus,
  // and spaces, fractions and 9223372036854775808, one past the largest value, read as absent
  // instead of being trimmed or clamped.
  EXPECT_EQ(rr::stored_ms(std::string("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(rr::stored_ms(std::string("42")), 42);
  for (const char* bad : {"", "abc", "+5", " 5", "5 ", "9223372036854775808", "1.5"}) {
    EXPECT_EQ(rr::stored_ms(std::string(bad)), std::nullopt) << bad;
  }
  // The arguments are now, then and the age to reach. The distance here is 2^64 - 1; wrapped to 64
  // bits it would become -1 and wrongly answer no.
  EXPECT_TRUE(rr::older_by(INT64_MAX, INT64_MIN, 1));
  // The reverse case: the distance is -(2^64 - 1), which would wrap to +1 and wrongly count as old
  // enough.
  EXPECT_FALSE(rr::older_by(INT64_MIN, INT64_MAX, 1));
  // The limit itself counts: 100 - 28 is 72 and passes, while 100 - 29 is 71 and does not.
  EXPECT_TRUE(rr::older_by(100, 28, 72));
  EXPECT_FALSE(rr::older_by(100, 29, 72));
}

TEST(RozidarRunRules, TheRingKeepsTheNewestTwenty) {
  rr::LineRing ring;
  for (int i = 1; i <= 45; ++i) ring.push("line " + std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 26; i <= 45; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(ring.lines(), expected);
  ring.clear();
  ring.push("again");
  EXPECT_EQ(ring.lines(), std::vector<std::string>{"again"});
}

// ---- the watcher's look

TEST(RozidarRunner, ArrivalsAreAnnouncedOncePerPlugIn) {
  Rig rig;
  // A refused unlock ends the automatic attempt before any run starts, which leaves the runner
  // free to act on the next ticks. With a working unlock the arrival would lead straight into a
  // restore.
  rig.unlock->mode = FakeUnlock::Mode::Refuse;
  rig.unlock->detail = "No YubiKey.";
  const RozidarProbe plugged = probe_of({drive()});
  const RozidarProbe empty = probe_of({});

  rig.host->set_probes({plugged});
  rig.runner->tick();
  rig.settle();
  EXPECT_EQ(rig.events->seen(), std::vector<std::string>{kArrival});
  // The open request goes together with the arrival notice: later ticks with the drive still
  // plugged in add neither, and a fresh plug-in adds one of each.
  EXPECT_EQ(rig.runner->open_requests(), 1);
  EXPECT_EQ(rig.unlock->calls.load(), 1);  // the arrival started the unlock by itself
  EXPECT_EQ(rig.phase(), "Failed No YubiKey.");
  ASSERT_TRUE(rig.runner->probe().has_value());
  EXPECT_EQ(rig.runner->probe()->drives.size(), 1u);

  // Still plugged: no second notice; the failure moves to the note.
  rig.runner->tick();
  rig.settle();
  EXPECT_EQ(rig.events->seen().size(), 1u);
  EXPECT_EQ(rig.phase(), "Found 1A2B-3C4D");
  EXPECT_EQ(rig.runner->note(), "No YubiKey.");

  // Unplugged, seen missing, plugged back in: announced again. The unplugged tick also reminds.
  rig.host->set_probes({empty});
  rig.runner->tick();
  // Checked without settling, because the tick itself sets the phase. This tick is also what
  // forgets the drive; without a look that finds it missing, the next plug-in would count as the
  // same one.
  EXPECT_EQ(rig.phase(), "Idle");
  rig.host->set_probes({plugged});
  rig.runner->tick();
  rig.settle();
  EXPECT_EQ(rig.events->seen(), (std::vector<std::string>{kArrival, kNever, kArrival}));
  EXPECT_EQ(rig.runner->open_requests(), 2);
}

TEST(RozidarRunner, ArrivalQuietTimeAfterAPassingBackup) {
  struct Row {
    std::int64_t last_pass_age;
    bool announced;
  };
  // The quiet time is 72'000'000 ms, 20 hours, and ends exactly on that value. One millisecond
  // less stays silent, and so does an age of -5, a last pass stored 5 ms ahead of the clock.
  for (const Row row : {Row{71'999'999, false}, Row{72'000'000, true}, Row{-5, false}}) {
    Rig rig;
    rig.unlock->mode = FakeUnlock::Mode::Refuse;
    rig.store->set("rozidar_last_pass_ms", std::to_string(kStart - row.last_pass_age));
    rig.host->set_probes({probe_of({drive()})});
    rig.runner->tick();
    rig.settle();
    EXPECT_EQ(rig.events->seen().size(), row.announced ? 1u : 0u) << row.last_pass_age;
    EXPECT_EQ(rig.runner->open_requests(), row.announced ? 1 : 0) << row.last_pass_age;
    if (!row.announced) {
      // A silent arrival still shows the drive on the card; it only leaves out the notice, the
      // open request and the automatic unlock.
      EXPECT_EQ(rig.phase(), "Found 1A2B-3C4D") << row.last_pass_age;
    }
  }
}

// An arrival normally asks for a PIN and begins unlocking, which is pointless with no unlock to
// call. The drive still reaches Found, and the refusal comes only when RESTORE is tapped.
TEST(RozidarRunner, WithoutAnUnlockNothingIsAnnouncedAndRestoreRefuses) {
  Rig rig(false);
  rig.host->set_probes({probe_of({drive()})});
  rig.runner->tick();
  EXPECT_EQ(rig.phase(), "Found 1A2B-3C4D");
  EXPECT_TRUE(rig.events->seen().empty());
  rig.runner->restore(drive());
  EXPECT_EQ(rig.phase(), kNoYubiKey);
  EXPECT_EQ(rig.runner->open_requests(), 0);
}

TEST(RozidarRunner, ReadyMeansATargetAndTheVm) {
  Rig rig;
  struct Row {
    RozidarProbe probe;
    std::string phase;
  };
  const std::vector<Row> rows = {
      {probe_of({drive()}, false), "Idle"},
      {probe_of({drive("1A2B-3C4D", "disk12s1", false)}), "Idle"},
      {probe_of({drive("AAAA", "disk2"), drive("BBBB", "disk3")}), "Idle"},  // two labelled: no pick
      {probe_of({drive("AAAA", "disk2", false), drive("BBBB", "disk3")}), "Found BBBB"},
  };
  // An age of zero lies inside the 20-hour quiet time and far below the 100 days of the reminder.
  // Without it the drive in the last row would start an unlock and its phase would not rest at
  // Found.
  rig.store->set("rozidar_last_pass_ms", std::to_string(kStart));  // no arrival notice, no reminder
  // The rows share one rig and run in order, so the last one also shows that earlier looks without
  // a usable pick do not block a later Found.
  for (const Row& row : rows) {
    rig.host->set_probes({row.probe});
    rig.runner->tick();
    EXPECT_EQ(rig.phase(), row.phase);
  }
  EXPECT_TRUE(rig.events->seen().empty());
}

TEST(RozidarRunner, RemindersComeWeeklyOnceTheBackupIsDue) {
  Rig rig;
  rig.runner->tick();  // no drive, never backed up, never reminded
  EXPECT_EQ(rig.events->seen(), std::vector<std::string>{kNever});
  // The stamp is the time of the notice, and the next reminder is measured from it, not from the
  // last backup.
  EXPECT_EQ(rig.store->value("rozidar_last_reminder_ms"), std::to_string(kStart));

  // Seven days are 604'800'000 ms. One millisecond short gives nothing; the exact value reminds
  // again and moves the stamp forward.
  rig.clock.set(kStart + 604'799'999);
  rig.runner->tick();
  EXPECT_EQ(rig.events->seen().size(), 1u);
  rig.clock.set(kStart + 604'800'000);
  rig.runner->tick();
  EXPECT_EQ(rig.events->seen(), (std::vector<std::string>{kNever, kNever}));
  EXPECT_EQ(rig.store->value("rozidar_last_reminder_ms"), std::to_string(kStart + 604'800'000));

  struct Row {
    std::string last_pass;
    std::optional<std::string> body;
  };
  // The backup is due from exactly 100 days, 8'640'000'000 ms, and one millisecond less is not
  // due. Text that is no number counts as never backed up. The smallest 64-bit value must give a
  // huge positive age, as an overflow would make it look like a backup from the future.
  const std::vector<Row> rows = {
      {std::to_string(kStart - 8'639'999'999), std::nullopt},
      {std::to_string(kStart - 8'640'000'000),
       "The last Rozidar backup was 100 days ago. Plug in the Rozidar drive to back up."},
      {"-9223372036854775808",
       "The last Rozidar backup was 106752010843 days ago. Plug in the Rozidar drive to back up."},
      {"not a number", "The Rozidar drive has never been backed up from this Mac. Plug in the Rozidar drive to back up."},
  };
  for (const Row& row : rows) {
    Rig fresh;
    fresh.store->set("rozidar_last_pass_ms", row.last_pass);
    fresh.runner->tick();
    const std::vector<std::string> expected =
        row.body ? std::vector<std::string>{"notify Rozidar backup is due | " + *row.body} : std::vector<std::string>{};
    EXPECT_EQ(fresh.events->seen(), expected) << row.last_pass;
  }

  // A damaged reminder stamp lets the reminder fire; one in the far past too.
  for (const char* stamp : {"garbage", "-9223372036854775808"}) {
    Rig fresh;
    fresh.store->set("rozidar_last_reminder_ms", stamp);
    fresh.runner->tick();
    EXPECT_EQ(fresh.events->seen(), std::vector<std::string>{kNever}) << stamp;
  }
}

TEST(RozidarRunner, AReadyDriveSuppressesTheReminder) {
  Rig rig;
  rig.store->set("rozidar_last_pass_ms", std::to_string(kStart - 72'000'000));
  // The last pass is now 100 days and 20 hours old and no reminder was ever stamped, so the
  // reminder would be due by itself. Only the ready drive keeps it away, and the arrival notice
  // comes alone.
  rig.clock.advance(8'640'000'000);
  rig.unlock->mode = FakeUnlock::Mode::Refuse;
  rig.host->set_probes({probe_of({drive()})});
  rig.runner->tick();
  rig.settle();
  EXPECT_EQ(rig.events->seen(), std::vector<std::string>{kArrival});
}

TEST(RozidarRunner, AFailingProbeOrStoreChangesNothing) {
  Rig rig;
  // The store is empty, so a look that found no drive would have sent the reminder. The silence
  // shows that a failed look is not taken for an unplugged drive.
  rig.host->probe_fails = true;
  rig.runner->tick();
  EXPECT_EQ(rig.runner->probe(), std::nullopt);
  EXPECT_TRUE(rig.events->seen().empty());

  // A failing store reads as absent: the reminder is due, and its stamp is simply not written.
  rig.host->probe_fails = false;
  rig.store->failing = true;
  rig.runner->tick();
  EXPECT_EQ(rig.events->seen(), std::vector<std::string>{kNever});
  EXPECT_EQ(rig.runner->last_pass_ms(), std::nullopt);
}

// ---- the RESTORE tap and the unlock

TEST(RozidarRunner, UnlockFailures) {
  struct Row {
    FakeUnlock::Mode mode;
    std::string detail;
    std::string phase;
  };
  // The card shows the unlock's own detail when there is one and a stock sentence when it is
  // empty. An exception is caught and its text is shown behind "callback failed: ", so it takes
  // the same path as a refusal.
  const std::vector<Row> rows = {
      {FakeUnlock::Mode::Refuse, "", "Failed The YubiKey did not open the key. Tap RESTORE to try again."},
      {FakeUnlock::Mode::Refuse, "Wrong PIN.", "Failed Wrong PIN."},
      {FakeUnlock::Mode::Throw, "boom", "Failed callback failed: boom"},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.unlock->mode = row.mode;
    rig.unlock->detail = row.detail;
    rig.runner->restore(drive());
    rig.settle();
    EXPECT_EQ(rig.phase(), row.phase);
    // The session is dropped once the unlock has ended, and the empty identity list below shows
    // that the host was never asked to run.
    EXPECT_EQ(rig.runner->yk(), std::nullopt);
    EXPECT_TRUE(rig.events->seen().empty()) << "no notification for an unlock that failed";
    EXPECT_TRUE(rig.host->identities().empty());
  }
}

TEST(RozidarRunner, PinBeforeAndDuringUnlockingAndCancel) {
  Rig rig;
  rig.runner->pin("123456");  // nothing to hand it to
  EXPECT_EQ(rig.runner->yk(), std::nullopt);

  // This mode holds the unlock open until its session is cancelled, so the test can act while the
  // phase is Unlocking.
  rig.unlock->mode = FakeUnlock::Mode::WaitForCancel;
  rig.runner->dismiss();
  // A restore sets the phase and creates the session before it returns, and it brings back a
  // dismissed card. The unlock itself goes on elsewhere, hence the wait for it below.
  rig.runner->restore(drive());
  EXPECT_EQ(rig.phase(), "Unlocking 1A2B-3C4D");
  EXPECT_FALSE(rig.runner->dismissed());
  // This copy of the pointer keeps the session readable after the runner has let go of it; the
  // cancelled flag is checked on it further down.
  const auto session = rig.runner->yk();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(eventually([&] { return rig.unlock->waiting.load(); }));

  rig.runner->pin("123456");  // handed to the session, which drops it while nothing asks
  rig.runner->restore(drive("FFFF"));  // ignored while unlocking
  EXPECT_EQ(rig.phase(), "Unlocking 1A2B-3C4D");
  EXPECT_EQ(rig.unlock->calls.load(), 1);

  rig.runner->cancel();
  rig.settle();
  EXPECT_TRUE((*session)->cancelled());
  EXPECT_EQ(rig.phase(), "Failed Cancelled.");
  // During unlocking, cancel goes to the session only. There is no run yet, so the host must not
  // hear of it.
  EXPECT_EQ(rig.host->cancels(), 0);
  EXPECT_TRUE(rig.events->seen().empty());

  // Without an unlock the refusal comes first, whatever the phase.
  Rig bare(false);
  bare.runner->restore(drive());
  EXPECT_EQ(bare.phase(), kNoYubiKey);
}

// ---- the card during a run

TEST(RozidarRunner, TheCardFollowsTheLogLines) {
  Rig rig;
  // A last pass of age zero keeps arrival notices and reminders out of this test.
  rig.store->set("rozidar_last_pass_ms", std::to_string(kStart));
  rig.host->set_probes({probe_of({drive()})});
  std::vector<std::string> lines = {
      "[  1.0] stage guards: fingerprints taken",
      "progress guards: 3/10",
      "progress bundle: 5/10",  // another stage's progress leaves bytes alone while running
      "",
      "   ",
      "[  812.4] kernel: eth0 up",
      "stage bundle: copying",
      "progress bundle: 70/50",
      "[ 9.1] stage sizing: progress bundle: 10/20",  // progress only: the card's stage does not move
      std::string(200, 'x'),
  };
  // The last field holds the run open after the lines are replayed, until release(). This lets the
  // card be read in mid-run without racing against the end.
  FakeHost::Script script{lines, RozidarExit{0, kPass}, true};
  rig.host->set_script(script);
  rig.runner->restore(drive());
  ASSERT_TRUE(eventually([&] { return rig.host->replayed(); }));

  EXPECT_EQ(rig.phase(), "Running 1A2B-3C4D bundle 2 | " + std::string(160, 'x'));
  // The bytes follow the stage on the card: 3/10 for guards, the early bundle 5/10 ignored,
  // cleared by the bundle stage, then 70/50 held to 50/50 and finally 10/20.
  EXPECT_EQ(rig.runner->bytes(), (ByteProgress{10, 20}));
  EXPECT_EQ(rig.host->identities(), std::vector<std::string>{"AGE-SECRET-KEY-1TESTIDENTITY"});
  // Blank lines, here entries 3 and 4, are left out of the log window. The others stay whole, with
  // their time prefix and the full 200 characters that the card shortens.
  std::vector<std::string> window = {lines[0], lines[1], lines[2], lines[5], lines[6], lines[7], lines[8], lines[9]};
  EXPECT_EQ(rig.runner->log_window_for_tests(), window);

  // While running, ticks do nothing: no probe is kept, no notice.
  rig.host->set_probes({probe_of({})});
  rig.runner->tick();
  EXPECT_FALSE(rig.runner->probe().has_value()) << "a tick while running keeps no probe";
  rig.host->release();
  rig.settle();
  EXPECT_EQ(rig.phase(), "Finished 1A2B-3C4D pass");
  EXPECT_EQ(rig.runner->bytes(), std::nullopt);
}

TEST(RozidarRunner, CardLinesStepByStep) {
  Rig rig;
  rig.store->set("rozidar_last_pass_ms", std::to_string(kStart));
  rig.host->set_probes({probe_of({drive()})});
  FakeHost::Script script{{}, RozidarExit{0, kPass}, true};
  rig.host->set_script(script);
  rig.runner->restore(drive());
  ASSERT_TRUE(eventually([&] { return rig.host->replayed(); }));
  EXPECT_EQ(rig.phase(), "Running 1A2B-3C4D guards 0 | " + kHandOver);

  struct Step {
    std::string line;
    std::string phase;
  };
  const std::vector<Step> steps = {
      {"[  812.4] kernel: eth0 up", "Running 1A2B-3C4D guards 0 | kernel: eth0 up"},
      {"stage container: opening", "Running 1A2B-3C4D container 1 | Opening the encrypted copy: opening"},
      {"stage new_step: hello", "Running 1A2B-3C4D new_step 2 | new step: hello"},
      {"stage Swap: done", "Running 1A2B-3C4D new_step 2 | stage Swap: done"},
      {"", "Running 1A2B-3C4D new_step 2 | "},
      {"a] b] c", "Running 1A2B-3C4D new_step 2 | b] c"},
      {"[1] \u00e9" + std::string(170, 'e'), "Running 1A2B-3C4D new_step 2 | \u00e9" + std::string(159, 'e')},
      {"progress new_step: 4/8", "Running 1A2B-3C4D new_step 2 | \u00e9" + std::string(159, 'e')},
  };
  // The sink is called directly, so each line has changed the phase by the time line() returns and
  // every step can be checked without waiting.
  const std::shared_ptr<RozidarLines> sink = rig.host->lines();
  ASSERT_TRUE(sink);
  for (const Step& step : steps) {
    sink->line(step.line);
    EXPECT_EQ(rig.phase(), step.phase) << step.line;
  }
  EXPECT_EQ(rig.runner->bytes(), (ByteProgress{4, 8}));
  sink->line("stage postgres: restoring");
  EXPECT_EQ(rig.runner->bytes(), std::nullopt) << "a new stage clears the bytes";
  rig.host->release();
  rig.settle();
}

// ---- the end of a run

struct EndRow {
  std::string name;
  std::vector<std::string> lines;
  std::int32_t code;
  std::string last;  // empty: no report line
  bool unplugged;  // the drive is missing from the probe after the run
  std::string phase;
  std::vector<std::string> events;
  // True exactly for the rows whose report says pass, even if its check of protected data failed.
  bool stores_pass;
};

void check_end(const EndRow& row) {
  SCOPED_TRACE(row.name);
  Rig rig;
  // The look is fixed before the run begins, so an unplugged row finds the drive missing at the
  // end. No tick is made, which keeps arrival notices out of the events.
  rig.host->set_probes({probe_of(row.unplugged ? std::vector<RozidarDrive>{} : std::vector<RozidarDrive>{drive()})});
  rig.host->set_script(
      {row.lines, RozidarExit{row.code, row.last.empty() ? std::nullopt : std::optional(row.last)}, false});
  // Five milliseconds past the start, so the stored time is seen to come from the clock rather
  // than from a fixed value.
  rig.clock.set(kStart + 5);
  rig.runner->restore(drive());
  rig.settle();
  EXPECT_EQ(rig.phase(), row.phase);
  EXPECT_EQ(rig.events->seen(), row.events);
  // The time is checked in the store and through the runner, since a later start can only read the
  // stored one.
  EXPECT_EQ(rig.store->value("rozidar_last_pass_ms"),
            row.stores_pass ? std::optional<std::string>(std::to_string(kStart + 5)) : std::nullopt);
  EXPECT_EQ(rig.runner->last_pass_ms(), row.stores_pass ? std::optional<std::int64_t>(kStart + 5) : std::nullopt);
  EXPECT_EQ(rig.runner->bytes(), std::nullopt);
  // Only the rows that end as Failed leave a failure; the Finished ones skip this check.
  if (auto failure = rig.runner->failure()) {
    EXPECT_EQ(failure->log_dir, "/logs/run-1");
  }
}

// The notice and the report line carry the same words, and done is true only for a pass. Sharing
// one builder keeps the expected pair from drifting apart.
std::vector<std::string> ends(const std::string& title, bool done, const std::string& line) {
  return {"notify " + title + " | " + line, std::string("report_end ") + (done ? "true" : "false") + " | " + line};
}

TEST(RozidarRunnerEnd, EveryRowOfTheEnd) {
  const std::string stopped = "Rozidar backup stopped";
  const std::string unfinished = "Rozidar backup did not finish";
  // The report names the failed stage twice, in stages with its reason and in fatal. Read from
  // stages, "FAIL: wrong key" becomes "wrong key" in the notice.
  const std::string fail_report =
      R"({"rozidar_restore":"fail","stages":{"guards":"ok","container":"FAIL: wrong key"},"fatal":"container"})";
  // With no report and no FAIL line, the notice falls back on the last stage seen in the log, here
  // bundle, and on the exit code.
  const std::string no_report_70 =
      "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: Restoring "
      "files and settings (bundle). Exit code 70.";
  // A report normally gives Finished with its result; without one the exit code picks a Failed
  // sentence. Two cases override a report that is no pass: a drive gone at the end, and a refusal
  // with nothing written. A pass wins even when the drive is gone. For the failed step, the first
  // FAIL in the log comes before the report, so sizing is named although the report blames
  // container. The program's "exit N" line must not replace the reason logged before it.
  const std::vector<EndRow> rows = {
      {"pass", {"stage guards: ok"}, 0, kPass, false, "Finished 1A2B-3C4D pass",
       ends("Rozidar backup done", true, "Every stage passed. Safe to unplug the drive."), true},
      {"pass, Start9 check failed",
       {},
       0, R"({"rozidar_restore":"pass","protected_unchanged":false})",
       false,
       "Finished 1A2B-3C4D pass",
       ends("Rozidar backup done", true, "Every stage passed, but the Start9 check did not: leave the drive in."),
       true},
      {"pass on a drive gone at the end", {}, 0, kPass, true, "Finished 1A2B-3C4D pass",
       ends("Rozidar backup done", true, "Every stage passed. Safe to unplug the drive."), true},
      {"a failed stage in the report", {}, 1, fail_report, false, "Finished 1A2B-3C4D fail",
       ends(unfinished, false,
            "Stopped at step 4 of 11, Opening the encrypted copy (container): wrong key. Exit code 1."),
       false},
      {"the log's FAIL line first",
       {"stage sizing: FAIL: no room", "stage container: FAIL: wrong key"},
       1, fail_report,
       false,
       "Finished 1A2B-3C4D fail",
       ends(unfinished, false, "Stopped at step 3 of 11, Making sure it fits (sizing): no room. Exit code 1."),
       false},
      {"gap_diff FAIL without reason", {"stage gap_diff: FAIL"}, 1, "", false,
       "Failed The restore stopped without a report (exit 1). The previous copy on the drive is kept. Tap RESTORE to "
       "run it again.",
       ends(stopped, false,
            "Stopped at step 9 of 11, Comparing with the live server (gap_diff): no reason given. Exit code 1."),
       false},
      {"no report, exit 70", {"stage bundle: copying"}, 70, "", false,
       "Failed The restore VM stopped: no reason given. The previous copy on the drive is kept. Tap RESTORE to run it "
       "again.",
       ends(stopped, false, no_report_70), false},
      {"password not given", {"vesk-rozidar-vm: the password prompt was cancelled", "vesk-rozidar-vm: exit 75"},
       75, "", false,
       "Failed The Mac password was not given, so the drive stayed with macOS. Nothing was changed. Tap RESTORE to "
       "try again.",
       ends(stopped, false,
            "The Mac password was not given, so the drive stayed with macOS. Nothing was changed. Tap RESTORE to try "
            "again. (exit 75)"),
       false},
      {"unplugged during the run", {"stage bundle: copying"}, 70, "", true, "Failed " + kUnplugged,
       ends(stopped, false, kUnplugged + " (exit 70)"), false},
      {"unplugged, report without a pass",
       {},
       1, fail_report,
       true,
       "Failed " + kUnplugged,
       ends(stopped, false, kUnplugged + " (exit 1)"),
       false},
      {"nothing written, empty fatal",
       {},
       3, R"({"rozidar_restore":"refused","nothing_written":true,"fatal":""})",
       false,
       "Failed The drive was refused. Plug in the Rozidar drive (label ROZIDAR-BACKUP).",
       ends(stopped, false,
            "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: none, "
            "it never got past starting. Exit code 3."),
       false},
      // The program's own reason survives its exit line.
      {"Full Disk Access behind the exit line",
       {"vesk-rozidar-vm: the drive was not opened: cannot open /dev/disk4: Operation not permitted",
        "vesk-rozidar-vm: exit 76"},
       76, "",
       false,
       "Failed " + kFullDiskAccess,
       ends(stopped, false, kFullDiskAccess + " (exit 76)"),
       false},
      {"the VM's reason behind the exit line",
       {"vesk-rozidar-vm: cannot show the macOS password prompt", "vesk-rozidar-vm: exit 70"},
       70, "",
       false,
       "Failed The restore VM stopped: cannot show the macOS password prompt. The previous copy on the drive is kept. "
       "Tap RESTORE to run it again.",
       ends(stopped, false,
            "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: none, "
            "it never got past starting. Exit code 70."),
       false},
      {"in use, reason kept", {"vesk-rozidar-vm: macOS is still using the drive", "vesk-rozidar-vm: exit 76"},
       76, "", false,
       "Failed macOS did not hand the drive over: macOS is still using the drive. Close any Finder window on it and "
       "tap RESTORE.",
       ends(stopped, false,
            "macOS did not hand the drive over: macOS is still using the drive. Close any Finder window on it and tap "
            "RESTORE. (exit 76)"),
       false},
      {"a drive fault: the generic row", {"vesk-rozidar-vm: the drive stopped answering", "vesk-rozidar-vm: exit 78"},
       78, "", false,
       "Failed The restore stopped without a report (exit 78). The previous copy on the drive is kept. Tap RESTORE to "
       "run it again.",
       ends(stopped, false,
            "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: none, "
            "it never got past starting. Exit code 78."),
       false},
  };
  for (const EndRow& row : rows) check_end(row);
}

TEST(RozidarRunnerEnd, TheFailureKeepsTheTail) {
  Rig rig;
  rig.store->set("rozidar_last_pass_ms", std::to_string(kStart));  // no arrival notice, which would restore at once
  rig.host->set_probes({probe_of({drive()})});
  std::vector<std::string> lines;
  for (int i = 1; i <= 25; ++i) lines.push_back("line " + std::to_string(i));
  lines.insert(lines.begin() + 3, "  ");
  // Exit 2 without a report ends as Failed, the kind of end that keeps a tail.
  rig.host->set_script({lines, RozidarExit{2, std::nullopt}, false});
  rig.runner->restore(drive());
  rig.settle();
  const std::optional<RozidarFailure> failure = rig.runner->failure();
  ASSERT_TRUE(failure.has_value());
  std::vector<std::string> tail;
  for (int i = 6; i <= 25; ++i) tail.push_back("line " + std::to_string(i));
  EXPECT_EQ(failure->tail, tail);
  EXPECT_EQ(failure->exit, 2);
  // The full text comes from the host, not from the twenty lines kept for the failure.
  EXPECT_EQ(rig.runner->log_text(), "the whole log");

  // The next RESTORE clears the failure and the note; a tick first moves the message to the note.
  rig.runner->tick();
  ASSERT_TRUE(rig.runner->note().has_value());
  rig.unlock->mode = FakeUnlock::Mode::WaitForCancel;
  rig.runner->restore(drive());
  EXPECT_EQ(rig.runner->failure(), std::nullopt);
  EXPECT_EQ(rig.runner->note(), std::nullopt);
  // The unlock waits until it is cancelled, so without this it would still be waiting when the rig
  // is torn down.
  rig.runner->cancel();
}

TEST(RozidarRunnerEnd, FinishedStaysWhileTheDriveIsPluggedIn) {
  Rig rig;
  rig.host->set_probes({probe_of({drive()})});
  rig.host->set_script({{}, RozidarExit{0, kPass}, false});
  rig.runner->restore(drive());
  rig.settle();
  // A tick turns Failed into Found but leaves Finished standing while its drive is still in the
  // look, so the result stays readable.
  rig.runner->tick();
  EXPECT_EQ(rig.phase(), "Finished 1A2B-3C4D pass");
  // A different drive does not keep the result alive. The first tick only clears it to Idle, and
  // the second picks up the newcomer. The pass has just been stored, so the quiet time stops this
  // drive from starting an unlock.
  rig.host->set_probes({probe_of({drive("9999", "disk9", false)})});
  rig.runner->tick();
  EXPECT_EQ(rig.phase(), "Idle");
  rig.runner->tick();
  EXPECT_EQ(rig.phase(), "Found 9999");
}

TEST(RozidarRunnerEnd, CancelWhileRunning) {
  Rig rig;
  rig.host->set_probes({probe_of({drive()})});
  FakeHost::Script script{{"stage bundle: copying"}, RozidarExit{0, std::nullopt}, true};
  // The host's answer to a cancel replaces the normal exit. The log holds no FAIL line here, so
  // the reason in the notice has to come from the stages of this report.
  script.exit_on_cancel = RozidarExit{1, std::string(R"({"rozidar_restore":"cancelled","stages":{"bundle":"FAIL: cancelled"}})")};
  rig.host->set_script(script);
  rig.runner->restore(drive());
  ASSERT_TRUE(eventually([&] { return rig.host->replayed(); }));
  rig.runner->cancel();
  rig.settle();
  // Once the run has begun, cancel goes to the host, exactly once; the phase then waits for the
  // report that the run returns.
  EXPECT_EQ(rig.host->cancels(), 1);
  EXPECT_EQ(rig.phase(), "Finished 1A2B-3C4D cancelled");
  EXPECT_EQ(rig.events->seen(),
            ends("Rozidar backup did not finish", false,
                 "Stopped at step 5 of 11, Restoring files and settings (bundle): cancelled. Exit code 1."));
}

TEST(RozidarRunnerEnd, AFollowerSeesTheDriveGo) {
  Rig rig;
  rig.host->set_probes({probe_of({drive()})});
  // Exit 70 without a report would normally read as a stopped VM, so the unplugged wording at the
  // end can only come from the follower's look.
  rig.host->set_script({{}, RozidarExit{70, std::nullopt}, true});
  rig.runner->restore(drive());
  ASSERT_TRUE(eventually([&] { return rig.host->replayed(); }));
  // Gone at the follower's look (3 s in), back before the run ends: still counted as unplugged.
  rig.host->set_probes({probe_of({}), probe_of({drive()})});
  // The first recorded look is the follower's, about 3 seconds in, so the wait is given 6.
  // Releasing earlier would end the run before anything had seen the drive missing.
  ASSERT_TRUE(eventually([&] { return !rig.host->probe_times().empty(); }, std::chrono::seconds(6)));
  rig.host->release();
  rig.settle();
  EXPECT_EQ(rig.phase(), "Failed " + kUnplugged);
}

TEST(RozidarRunnerEnd, AnAdoptedRun) {
  Rig rig;
  rig.host->detached_drive = drive();
  rig.host->set_probes({probe_of({drive()})});
  rig.host->set_script({{"stage swap: done"}, RozidarExit{0, kPass}, true});
  rig.runner->dismiss();
  // start() asks the host for a run that is still going and takes it over, which also brings back
  // a dismissed card. The lines and the end then take the same path as a run begun here.
  rig.runner->start();
  EXPECT_FALSE(rig.runner->dismissed());
  ASSERT_TRUE(eventually([&] { return rig.host->replayed(); }));
  EXPECT_EQ(rig.phase(), "Running 1A2B-3C4D swap 1 | Swapping the new copy in: done");
  rig.host->release();
  // Waits for both end events, the notice and the report line, before comparing them.
  ASSERT_TRUE(eventually([&] { return rig.events->seen().size() == 2; }));
  EXPECT_EQ(rig.host->resumes.load(), 1);
  // A resumed run needs no key: the host is asked to resume once and no identity is handed over.
  EXPECT_TRUE(rig.host->identities().empty());
  EXPECT_EQ(rig.events->seen(), ends("Rozidar backup done", true, "Every stage passed. Safe to unplug the drive."));
  // The adopted drive was never announced: it counts as seen.
  rig.runner->tick();
  EXPECT_EQ(rig.events->seen().size(), 2u);
  EXPECT_EQ(rig.runner->open_requests(), 0);
}

TEST(RozidarRunnerEnd, HostCallbacksThatFail) {
  {
    Rig rig;
    rig.host->set_probes({probe_of({drive()})});
    // A run that throws is treated as an end with exit -1 and no report, so it gets the generic
    // sentence. The failing log calls leave the log folder and text empty, and the error does not
    // spread any further.
    rig.host->run_fails = true;
    rig.host->log_fails = true;
    rig.events->failing = true;
    rig.runner->restore(drive());
    rig.settle();
    const std::string words =
        "The restore stopped without a report (exit -1). The previous copy on the drive is kept. Tap RESTORE to run it "
        "again.";
    EXPECT_EQ(rig.phase(), "Failed " + words);
    ASSERT_TRUE(rig.runner->failure().has_value());
    EXPECT_EQ(rig.runner->failure()->log_dir, std::nullopt);
    EXPECT_EQ(rig.events->seen().size(), 2u) << "a failing notify does not stop report_end";
    EXPECT_EQ(rig.runner->log_text(), std::nullopt);
    rig.runner->reveal_log();
    EXPECT_EQ(rig.host->reveals.load(), 1);
  }
  {
    // A failing probe during the run never marks the drive gone.
    Rig rig;
    rig.host->set_probes({probe_of({drive()})});
    rig.host->set_script({{}, RozidarExit{70, std::nullopt}, false});
    // The same exit 70 with a look that found no drive would read as unplugged. An error says
    // nothing about the drive, so the ordinary sentence for a stopped VM must stand.
    rig.host->probe_fails = true;
    rig.runner->restore(drive());
    rig.settle();
    EXPECT_EQ(rig.phase(),
              "Failed The restore VM stopped: no reason given. The previous copy on the drive is kept. Tap RESTORE to "
              "run it again.");
  }
  {
    // A failing detached adopts nothing; a failing cancel is ignored.
    Rig rig;
    rig.host->detached_fails = true;
    rig.host->cancel_fails = true;
    rig.runner->start();
    // Stopping does not retire the runner: the restore below still runs to its end.
    rig.runner->stop();
    rig.settle();
    EXPECT_EQ(rig.host->resumes.load(), 0);
    rig.host->set_script({{}, RozidarExit{0, kPass}, true});
    rig.host->set_probes({probe_of({drive()})});
    rig.runner->restore(drive());
    ASSERT_TRUE(eventually([&] { return rig.host->replayed(); }));
    // The error from the host's cancel must not reach the caller or change the result. No
    // exit_on_cancel is set, so the run still ends with the script's pass.
    rig.runner->cancel();
    rig.settle();
    EXPECT_EQ(rig.phase(), "Finished 1A2B-3C4D pass");
  }
}

}  // namespace
