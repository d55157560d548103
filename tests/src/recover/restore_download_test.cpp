// The process's one restore image download, with the refresh injected: the order the shell
// sees, turning away a second run, observers that never turn a run away, and the pure rules.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "src/recover/restore_download.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace recover = kestrin::recover;
namespace job = kestrin::recover::restore_image_download;
using recover::DownloadState;
using recover::FetchVerdict;
using recover::ImageArch;
using recover::JobLine;
using recover::RecoverError;
using recover::RefreshOutcome;
using recover::RefreshProgress;
using recover::RestoreImageDownload;
using recover::RestorePointer;

namespace {

// Version is the one field that varies. The hash and date are empty, the size is 5 and there is no
// co-signature, which is enough here because the injected refresh hands the pointer straight back.
RestorePointer pointer(const std::string& version) { return RestorePointer{version, "i.img", "m.json", "", "", 5, {}}; }

// Records every sink call; the call numbered `fail_at` fails.
class RecordingSink final : public recover::ImageJobSink {
 public:
  // `fail_at` counts from zero: 0 fails the begin call, 1 the call after it. The default of -1
  // can't equal a vector size, so such a sink accepts everything.
  explicit RecordingSink(RestoreImageDownload* /*download*/ = nullptr, int fail_at = -1) : fail_at_(fail_at) {}
  void begin(std::string kind, std::string title) override { add("begin " + kind + " / " + title); }
  void progress(std::optional<float> fraction, std::string line) override {
    add("progress " + (fraction ? std::to_string(*fraction) : std::string("none")) + " " + line);
  }
  void end(bool done, std::string line) override { add(std::string("end ") + (done ? "true " : "false ") + line); }
  std::vector<std::string> calls;

 private:
  // The check runs before the push, so a failing call is not recorded and the size stays at
  // `fail_at`. Each later call therefore throws too, including the closing `end`, as if the record
  // had gone for good.
  void add(std::string call) {
    if (static_cast<int>(calls.size()) == fail_at_) throw std::runtime_error("the job record is gone");
    calls.push_back(std::move(call));
  }
  int fail_at_;
};

// Flattens a state to one string so that a failed expectation prints readably. The last branch
// takes whatever the others don't name and needs `message` and `kept`, so a new alternative
// without those members stops the build here.
std::string name_of(const DownloadState& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DownloadState::Idle>) return "Idle";
        else if constexpr (std::is_same_v<T, DownloadState::Busy>) return "Busy";
        else if constexpr (std::is_same_v<T, DownloadState::Done>) return "Done " + v.version + (v.updated ? " updated" : "");
        else if constexpr (std::is_same_v<T, DownloadState::AwaitingCosign>) return "AwaitingCosign";
        else return "Failed " + v.message + " kept " + std::to_string(v.kept);
      },
      s.value);
}

TEST(RestoreDownloadJob, TheOrderTheShellSees) {
  testing_support::TempFolder dir;
  std::vector<std::string> seen;
  // The refresh lambda is built before the download it wants to ask, so it captures this pointer
  // and reads it when called. It has to be set before the first `run_arch`.
  RestoreImageDownload* self = nullptr;
  RestoreImageDownload download([&](const fs::path&, const std::optional<std::string>&, const std::string& base,
                                    const std::string&, ImageArch, const recover::restore_image::Progress& progress) {
    // Asking for the state from inside the refresh shows that Busy is set before the refresh
    // starts, and that `state()` can be called while a run is in progress.
    seen.push_back("state " + name_of(self->state()) + " base " + base);
    // 2,500,000 of 5,000,000 bytes is the fraction 0.5, which `std::to_string` prints as 0.500000.
    // The text counts whole megabytes, so 2.5 becomes 2.
    progress(RefreshProgress{RefreshProgress::Downloading{2'500'000, 5'000'000, 10, 0}});
    seen.push_back("state " + name_of(self->state()));
    progress(RefreshProgress{RefreshProgress::Verifying{0, 0}});
    return RefreshOutcome{RefreshOutcome::Updated{pointer("7")}};
  });
  self = &download;
  EXPECT_EQ(name_of(download.state()), "Idle");
  RecordingSink sink;
  const auto result = download.run_arch(dir.path().string(), "ab", "http://feed/", "key", ImageArch::Amd64, &sink);
  ASSERT_TRUE(result);
  EXPECT_EQ(seen, (std::vector<std::string>{"state Busy base http://feed/", "state Busy"}));
  // The whole list is compared, so a repeated begin, an extra progress line or a missing end fails
  // as surely as wrong words. Verifying has no fraction, hence "none".
  EXPECT_EQ(sink.calls, (std::vector<std::string>{
                            "begin restore-image-download / Downloading the restore image",
                            "progress 0.500000 2 of 5 MB",
                            "progress none Checking the download against its signature\u2026",
                            "end true Downloaded and checked: image 7.",
                        }));
  // An Updated outcome sets the `updated` flag, while an Unchanged one gives plain "Done 1" in the
  // tests below. The arm64 state stays Idle because each kind of image keeps a state of its own.
  EXPECT_EQ(name_of(download.state()), "Done 7 updated");
  EXPECT_EQ(name_of(download.arm_state()), "Idle");
  EXPECT_FALSE(download.running());
  // With the run over, `await_result` hands out the stored outcome at once.
  EXPECT_EQ(download.await_result().outcome, (RefreshOutcome{RefreshOutcome::Updated{pointer("7")}}));
}

TEST(RestoreDownloadJob, ASecondRunIsTurnedAwayAndAwaitGetsTheRunningResult) {
  testing_support::TempFolder dir;
  // Two promises fix the interleaving without sleeps: `started` fires from inside the arm64
  // refresh, and `release` holds that refresh there until the test has looked around. The amd64
  // branch touches neither, so it can run any number of times, whereas a second arm64 run would
  // set `started` twice and throw.
  std::promise<void> started, release;
  auto released = release.get_future().share();
  RestoreImageDownload download([&](const fs::path&, const std::optional<std::string>&, const std::string&,
                                    const std::string&, ImageArch arch, const recover::restore_image::Progress&) -> RefreshOutcome {
    if (arch == ImageArch::Arm64) {
      started.set_value();
      released.wait();
      throw RecoverError::unreachable("gone");
    }
    return RefreshOutcome{RefreshOutcome::Unchanged{pointer("1")}};
  });
  // Before any run there is nothing to wait for, so this must return a failure instead of
  // blocking.
  EXPECT_EQ(download.await_result().error, RecoverError::failure("The download ended without a result."));
  // Finishes at once and leaves amd64 at "Done 1", the value the refused run further down must not
  // disturb.
  ASSERT_TRUE(download.run_arch(dir.path().string(), std::nullopt, "b", "k", ImageArch::Amd64, nullptr));
  auto arm = std::async(std::launch::async,
                        [&] { return download.run_arch(dir.path().string(), std::nullopt, "b", "k", ImageArch::Arm64, nullptr); });
  // Without this wait the checks below could run before the arm64 run has begun, and the amd64
  // call could get in first.
  started.get_future().wait();
  EXPECT_TRUE(download.running());
  RecordingSink turned_away;
  // The refused run is for amd64 while arm64 is busy, so the limit is one run for the whole
  // object, not one for each kind of image. The sink must not even see a begin, or the shell would
  // show a job that never ends.
  EXPECT_FALSE(download.run_arch(dir.path().string(), std::nullopt, "b", "k", ImageArch::Amd64, &turned_away));
  EXPECT_TRUE(turned_away.calls.empty());
  EXPECT_EQ(name_of(download.state()), "Done 1");
  auto awaited = std::async(std::launch::async, [&] { return download.await_result(); });
  // A slow machine can't break this expectation: the refresh is still held, so no result can
  // arrive however late the waiting thread starts.
  EXPECT_EQ(awaited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before either `get()`, since both threads depend on the held refresh finishing.
  release.set_value();
  EXPECT_EQ(awaited.get().error, RecoverError::unreachable("gone"));
  // Joins the run, so `running()` below is read after `run_arch` has returned. `get()` would
  // rethrow anything that escaped, so this also shows that a RecoverError from the refresh ends up
  // in the state and the result and does not leave `run_arch`.
  arm.get();
  EXPECT_EQ(name_of(download.arm_state()), "Failed gone kept 0");
  EXPECT_FALSE(download.running());
}

TEST(RestoreDownloadJob, ObserversNeverTurnARunAway) {
  testing_support::TempFolder dir;
  RestoreImageDownload download([](const fs::path&, const std::optional<std::string>&, const std::string&,
                                   const std::string&, ImageArch, const recover::restore_image::Progress&) {
    return RefreshOutcome{RefreshOutcome::Unchanged{pointer("1")}};
  });
  // Atomic because the test thread writes it while the observer reads it. The loop bound ends the
  // observer even if the flag is never seen.
  std::atomic<bool> stop{false};
  std::thread observer([&] {
    for (int i = 0; i < 1'000'000 && !stop; ++i) {
      (void)download.running();
      (void)download.await_result();
    }
  });
  int turned_away = 0;
  for (int i = 0; i < 2000; ++i) {
    // Runs follow one another on this thread, so no other run can be in the way. If `running()` or
    // `await_result()` briefly took the slot that marks a run, some of these calls would be
    // refused and counted.
    if (!download.run_arch(dir.path().string(), std::nullopt, "b", "k", ImageArch::Amd64, nullptr)) ++turned_away;
  }
  // Set before the join, which would otherwise last for the observer's full million rounds.
  stop = true;
  observer.join();
  EXPECT_EQ(turned_away, 0);
}

TEST(RestoreDownloadJob, AFailingSinkEndsTheRunFailedAndALaterRunProceeds) {
  testing_support::TempFolder dir;
  fs::create_directories(dir.path() / "restore-image" / "partial");
  // Five bytes left over from an earlier attempt, which the failed state must report as "kept 5".
  testing_support::put(dir.path() / "restore-image" / "partial" / "x.img", "12345");
  RestoreImageDownload download([](const fs::path&, const std::optional<std::string>&, const std::string&,
                                   const std::string&, ImageArch, const recover::restore_image::Progress& progress) {
    progress(RefreshProgress{RefreshProgress::Checking{}});
    return RefreshOutcome{RefreshOutcome::Unchanged{pointer("1")}};
  });
  RecordingSink failing(nullptr, 1);  // the first progress call fails
  // An exception that is not a RecoverError does reach the caller, but only after the state, the
  // running flag and the awaited result have been settled, as the next checks show.
  EXPECT_THROW(download.run_arch(dir.path().string(), std::nullopt, "b", "k", ImageArch::Amd64, &failing),
               std::runtime_error);
  EXPECT_EQ(name_of(download.state()), "Failed the job record is gone kept 5");
  EXPECT_FALSE(download.running());
  EXPECT_EQ(download.await_result().error, RecoverError::failure("the job record is gone"));
  // The slot was given back despite the exception, so a new run starts, and its success replaces
  // the Failed state.
  EXPECT_TRUE(download.run_arch(dir.path().string(), std::nullopt, "b", "k", ImageArch::Amd64, nullptr));
  EXPECT_EQ(name_of(download.state()), "Done 1");
}

TEST(RestoreDownloadJob, AwaitingCosignEndsTheJobDone) {
  testing_support::TempFolder dir;
  RestoreImageDownload download([](const fs::path&, const std::optional<std::string>&, const std::string&,
                                   const std::string&, ImageArch, const recover::restore_image::Progress&) -> RefreshOutcome {
    // The wait for a co-signature arrives as a thrown error, yet the job must end with true:
    // nothing went wrong and the held image stays usable.
    throw RecoverError{RecoverError::AwaitingCosign{}};
  });
  RecordingSink sink;
  download.run_arch(dir.path().string(), std::nullopt, "b", "k", ImageArch::Amd64Full, &sink);
  EXPECT_EQ(sink.calls.front(), "begin restore-image-download / Downloading the full-size restore image");
  EXPECT_EQ(sink.calls.back(), "end true A new image is waiting for your co-signature; the held one stays.");
  EXPECT_EQ(name_of(download.full_state()), "AwaitingCosign");
}

TEST(RestoreDownloadJob, JobLinesAndVerdicts) {
  struct Row {
    RefreshProgress p;
    std::optional<float> fraction;
    std::string line;
  };
  // Megabytes are millions of bytes rounded down, so 1,999,999 reads as 1. A total of 0 gives no
  // fraction, which avoids a division by zero, and 7 of 5 bytes is capped at 1.0. The fractions
  // are compared exactly, so the uneven one is written as the same float division.
  const std::vector<Row> rows = {
      {RefreshProgress{RefreshProgress::Checking{}}, std::nullopt, "Checking for a new image\u2026"},
      {RefreshProgress{RefreshProgress::Downloading{2'500'000, 5'000'000, 9, 1}}, 0.5f, "2 of 5 MB"},
      {RefreshProgress{RefreshProgress::Downloading{1'999'999, 5'000'000, 0, 0}}, 1'999'999.0f / 5'000'000.0f, "1 of 5 MB"},
      {RefreshProgress{RefreshProgress::Downloading{5, 0, 0, 0}}, std::nullopt, "0 of 0 MB"},
      {RefreshProgress{RefreshProgress::Downloading{7, 5, 0, 0}}, 1.0f, "0 of 0 MB"},
      {RefreshProgress{RefreshProgress::Retrying{250'000'000, 500'000'000, 30, "x"}}, 0.5f,
       "Connection dropped, resuming in 30 s (250 MB kept)"},
      {RefreshProgress{RefreshProgress::Verifying{0, 0}}, std::nullopt, "Checking the download against its signature\u2026"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const JobLine line = recover::restore_download_job_progress(rows[i].p);
    EXPECT_EQ(line.fraction, rows[i].fraction) << i;
    EXPECT_EQ(line.line, rows[i].line) << i;
  }
  // No error, or a wait for the co-signature, is Ok even with 9 against 1. An unreachable error is
  // retried while the first number is below the second: 2 of 3 retries, 3 of 3 fails. Untrusted
  // and plain failures are not retried even with room left.
  const RecoverError cosign{RecoverError::AwaitingCosign{}};
  EXPECT_EQ(recover::restore_fetch_verdict(std::nullopt, 9, 1), FetchVerdict::Ok);
  EXPECT_EQ(recover::restore_fetch_verdict(cosign, 9, 1), FetchVerdict::Ok);
  EXPECT_EQ(recover::restore_fetch_verdict(RecoverError::unreachable("x"), 2, 3), FetchVerdict::Retry);
  EXPECT_EQ(recover::restore_fetch_verdict(RecoverError::unreachable("x"), 3, 3), FetchVerdict::Failed);
  EXPECT_EQ(recover::restore_fetch_verdict(RecoverError::untrusted("x"), 0, 5), FetchVerdict::Failed);
  EXPECT_EQ(recover::restore_fetch_verdict(RecoverError::failure("x"), -1, 5), FetchVerdict::Failed);
}

}  // namespace
