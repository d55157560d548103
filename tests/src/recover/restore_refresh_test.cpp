// A refresh against the loopback feed (tests/peers/http_peer.py serving the feed folder with
// ranged answers): the download's resumption, retries and limits, the swap, and a held copy
// that is not whole being fetched again. The image is 3 MiB here; KESTRIN_BIG_IMAGE_TESTS=1
// runs the drop-and-resume case on a 256 MiB image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <iostream>
#include <future>
#include <thread>
#include <utility>

#include "kit/json/value.h"
#include "src/model/calendar.h"
#include "src/recover/refresh_lock.h"
#include "src/recover/restore_download.h"
#include "src/recover/restore_refresh.h"
#include "tests/src/recover/restore_image_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/file_faults.h"
#include "tests/support/http_peer.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace recover = kestrin::recover;
namespace ri = kestrin::recover::restore_image;
using recover::ImageArch;
using recover::RecoverError;
using recover::RefreshOutcome;
using recover::RefreshProgress;
using recover::RestoreImageDownload;
using recover_test::Feed;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `refresh_arch`, directly or through RestoreImageDownload, against a loopback feed and
// checks what is left in the cache. A refresh checks the feed, downloads into `partial` under the
// image's digest, hashes the file and swaps it into `current`. The Refresh fixture holds the
// offered feed, its peer, the recorded events and hooks that replace the pauses or step in between
// the swap's two renames. Helpers such as `partial` and `expect_clean_install` follow `feed_` and
// `image_`, so a test that offers another image must set both before it uses them. Later tests add
// a second process to try the lock and the race.
constexpr std::int64_t kSize = 3 * 1024 * 1024;

std::string key() { return recover_test::Keys::get().verify_key_b64(); }

using testing_support::slurp;

// Every entry under `folder` with its size, one a line: what a failed expectation about the cache saw.
std::string listing(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  // The error-code forms make a missing folder come out as an empty listing, so a failing
  // expectation can print it without throwing in turn.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    // Folders and other entries without a file size are listed as 0.
    const auto size = it->is_regular_file(size_ec) ? fs::file_size(it->path(), size_ec) : 0;
    out += fs::relative(it->path(), folder).string() + " " + std::to_string(size) + "\n";
  }
  return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: an empty string is found at every position and the
  // loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Event {
  RefreshProgress progress;
  // Taken when the callback runs; the throttling test measures the gaps between events with it.
  Clock::time_point at;
};

// One feed folder, its peer and a storage folder; the image's route is the test's script,
// with @IMG@ standing for the image file's path.
class Refresh : public ::testing::Test {
 protected:
  void serve(const std::string& image_script, std::int64_t size = kSize, const std::string& pointer_file = "current.json") {
    image_ = dir_.path() / "feed" / "image.img";
    fs::create_directories(image_.parent_path());
    // The image is written only when there is no feed yet or the size changes. A second call with
    // the same size therefore offers the same image again, and tests that want a fresh first image
    // set `feed_` to an empty Feed beforehand.
    if (feed_.sha256.empty() || size != feed_.bytes) feed_ = Feed::make(recover_test::write_image(image_, size, 7), size);
    start(image_script, pointer_file);
  }
  void start(const std::string& image_script, const std::string& pointer_file = "current.json") {
    // The small files are rewritten from `feed_` at each start, so a changed feed takes effect
    // only after this call.
    feed_.write_to(dir_.path() / "feed");
    const std::string routes = "{" + feed_.small_routes(dir_.path() / "feed", pointer_file) + ",\n\"/feed/" +
                               feed_.image_name + "\": " + replace_all(image_script, "@IMG@", image_.string()) + "}";
    peer_.reset();
    // A new peer starts with an empty request log, so `image_ranges` counts from the latest start.
    peer_ = std::make_unique<kestrin_test::HttpPeer>(
        kestrin_test::HttpPeer::Routes{recover_test::write_routes(dir_.path(), routes)});
  }
  std::string base() const { return peer_->base() + "/feed/"; }
  fs::path storage() const { return dir_.path() / "storage"; }
  fs::path cache() const { return ri::cache_dir(storage(), ImageArch::Amd64); }
  // The name is the signed digest, so bytes kept for one image cannot be resumed for another; the
  // path changes as soon as `feed_` does.
  fs::path partial() const { return cache() / "partial" / (feed_.sha256 + ".img"); }

  RefreshOutcome refresh(std::optional<std::string> pubkey = recover_test::owner_pubkey()) {
    // Events belong to the latest refresh alone, whereas `download_waits_` keeps growing over a
    // whole test.
    events_.clear();
    return ri::refresh_arch(
        storage(), pubkey, base(), key(), ImageArch::Amd64,
        [this](const RefreshProgress& p) { events_.push_back({p, Clock::now()}); }, hooks_);
  }
  // A first image refreshed and held, then a second one, 2026.12.2, offered by the feed; the second's file.
  fs::path hold_one_and_offer_another() {
    serve(R"({"range_file": "@IMG@"})");
    EXPECT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value)) << "the first image";
    const fs::path second = dir_.path() / "second.img";
    // Both images have the same date, so it is the version, 2026.12.2 against 2026.12.1, that
    // makes this one newer.
    feed_ = Feed::make(recover_test::write_image(second, kSize, 8), kSize, "2026.12.2");
    // From here on the image route and `expect_clean_install` mean the second image, while
    // `current` still holds the first.
    image_ = second;
    start(R"({"range_file": "@IMG@"})");
    return second;
  }
  std::string refresh_error() {
    // Turns a refusal into its screen text; "ok" covers Updated and Unchanged alike.
    try {
      refresh();
      return "ok";
    } catch (const RecoverError& e) {
      return e.display();
    }
  }
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events_) {
      // Picks one kind of event out of the recording and keeps the order, so front and back are
      // its first and last.
      if (auto* p = std::get_if<T>(&e.progress.value)) out.push_back(*p);
    }
    return out;
  }
  // The "Range" header of each request for the image, "" when none was sent.
  std::vector<std::string> image_ranges() const {
    // One entry for each request, so the size also tells how often the image was asked for,
    // resumed attempts included.
    std::vector<std::string> out;
    const auto log = vesk::kit::json::parse(recover_test::peer_log(peer_->base()));
    for (const auto& request : *log.if_array()) {
      if (*request.find("path")->if_string() != "/feed/" + feed_.image_name) continue;
      std::string range;
      for (const auto& header : *request.find("headers")->if_array()) {
        // An entry stays empty when the request asked for the whole image, which is how a fresh
        // start is told from a resumed one.
        if (*(*header.if_array())[0].if_string() == "Range") range = *(*header.if_array())[1].if_string();
      }
      out.push_back(range);
    }
    return out;
  }
  void expect_clean_install() const {
    // Compares bytes with the offered image, so it also fails when an older whole copy was left in
    // place.
    EXPECT_EQ(slurp(cache() / "current" / "restore.img"), slurp(image_));
    EXPECT_FALSE(fs::exists(cache() / "incoming"));
    EXPECT_FALSE(fs::exists(cache() / "previous"));
    // The folder has to exist and be empty: a file left here would be taken for an unfinished
    // download later.
    EXPECT_TRUE(fs::is_empty(cache() / "partial"));
    for (const char* name : {"pointer.json", "pointer.json.sig", "manifest.json", "manifest.json.sig",
                             "manifest.json.nostr.json"}) {
      EXPECT_TRUE(fs::is_regular_file(cache() / "current" / name)) << name;
    }
    // The held pointer must be the feed's exact bytes, as its signature is checked over them again
    // at every read.
    EXPECT_EQ(slurp(cache() / "current" / "pointer.json"), feed_.pointer);
  }
  // Puts the first `bytes` bytes of the offered image where an interrupted download would have
  // left them; call it after `serve`, which sets the image and the digest in the name.
  void keep_partial(std::int64_t bytes) {
    fs::create_directories(cache() / "partial");
    fs::copy_file(image_, partial(), fs::copy_options::overwrite_existing);
    fs::resize_file(partial(), static_cast<std::uintmax_t>(bytes));
  }

  testing_support::TempFolder dir_;
  Feed feed_;
  fs::path image_;
  std::unique_ptr<kestrin_test::HttpPeer> peer_;
  std::vector<Event> events_;
  std::vector<std::int64_t> download_waits_;
  // The first hook swallows the pauses of the small fetches, the second records those of the
  // download, and the third, run between the swap's steps, starts out unset. None of them sleeps,
  // so waits of a minute cost nothing.
  ri::RefreshHooks hooks_{[](std::int64_t) {}, [this](std::int64_t ms) { download_waits_.push_back(ms); }, {}};
};

TEST_F(Refresh, DownloadsVerifiesAndSwapsInThenStaysUnchanged) {
  serve(R"({"range_file": "@IMG@"})");
  const RefreshOutcome first = refresh();
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(first.value));
  const auto& updated = std::get<RefreshOutcome::Updated>(first.value).pointer;
  EXPECT_EQ(updated.bytes, kSize);
  EXPECT_EQ(updated.sha256, feed_.sha256);
  expect_clean_install();
  ASSERT_FALSE(events_.empty());
  EXPECT_TRUE(std::holds_alternative<RefreshProgress::Checking>(events_.front().progress.value));
  const auto downloading = events_of<RefreshProgress::Downloading>();
  ASSERT_GE(downloading.size(), 2u);
  // The closing event reports everything done, with the rate and the resume offset both back at 0.
  EXPECT_EQ(downloading.back(), (RefreshProgress::Downloading{kSize, kSize, 0, 0}));
  for (const auto& d : downloading) EXPECT_LE(d.done, d.total);
  const auto verifying = events_of<RefreshProgress::Verifying>();
  // 3 MiB is 48 chunks of 65,536 bytes, and one event with 0 done comes before the first chunk,
  // which makes 49.
  ASSERT_EQ(verifying.size(), static_cast<std::size_t>(kSize / 65'536 + 1));
  EXPECT_EQ(verifying.front(), (RefreshProgress::Verifying{0, kSize}));
  EXPECT_EQ(verifying.back(), (RefreshProgress::Verifying{kSize, kSize}));
  // A single request without a range: the image came in one go.
  EXPECT_EQ(image_ranges(), std::vector<std::string>{""});

  const RefreshOutcome second = refresh();
  EXPECT_EQ(second, (RefreshOutcome{RefreshOutcome::Unchanged{updated}}));
  // The one event is Checking: the held digest already matches the feed, so nothing is downloaded
  // or hashed.
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(image_ranges().size(), 1u);
}

TEST_F(Refresh, AHeldImageThatIsNotWholeIsFetchedAgain) {
  serve(R"({"range_file": "@IMG@"})");
  refresh();
  const std::vector<std::function<void(const fs::path&)>> damages = {
      [](const fs::path& img) { fs::resize_file(img, kSize - 1); },
      [](const fs::path& img) { fs::remove(img); },
      [](const fs::path& img) {
        fs::remove(img);
        fs::create_directory(img);
      },
  };
  // Starts at 1 for the download above. The peer stays the same through the loop, so its log adds
  // up.
  std::size_t downloads = 1;
  for (const auto& damage : damages) {
    damage(cache() / "current" / "restore.img");
    // A copy with a broken image is not held any more, and that is why the refresh below downloads
    // instead of answering Unchanged.
    EXPECT_FALSE(recover::restore_image::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64));
    EXPECT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
    EXPECT_EQ(image_ranges().size(), ++downloads);
    expect_clean_install();
  }
  // A flipped byte is found by the re-check, which removes the image; the next refresh downloads.
  recover_test::flip_byte(cache() / "current" / "restore.img", 1000);
  // The size is unchanged, so the damage shows only when the file is hashed; the failed check
  // deletes the image, and its absence sets off the next download.
  EXPECT_THROW(ri::verify_cached(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64, nullptr),
               RecoverError);
  EXPECT_FALSE(fs::exists(cache() / "current" / "restore.img"));
  EXPECT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  expect_clean_install();
}


TEST_F(Refresh, ADroppedTransferResumesWithARange) {
  // Cut off the 64 KiB boundaries: every byte that came before the drop is kept.
  serve(R"([{"range_file": "@IMG@", "drop_after": 1000003}, {"range_file": "@IMG@"}])");
  // The first request ends after 1,000,003 bytes, which is 15 chunks of 65,536 and 16,963 bytes
  // more. Those last bytes must reach the file too, or the resume offset checked below would be
  // lower.
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  const auto retrying = events_of<RefreshProgress::Retrying>();
  ASSERT_EQ(retrying.size(), 1u);
  // An attempt that brought bytes is followed by the short pause of 2 seconds; one that brought
  // none waits at least 4.
  EXPECT_EQ(retrying[0].in_secs, 2);
  EXPECT_EQ(retrying[0].total, kSize);
  const std::int64_t kept = retrying[0].done;
  EXPECT_EQ(kept, 1000003);
  EXPECT_EQ(download_waits_, std::vector<std::int64_t>{2000});
  // The second request asks from the first byte that is missing, with an open end.
  EXPECT_EQ(image_ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
  bool resumed = false;
  // A resumed attempt carries its starting offset in its events; one such event is enough.
  for (const auto& d : events_of<RefreshProgress::Downloading>()) resumed |= d.resumed_from == kept;
  EXPECT_TRUE(resumed);
  expect_clean_install();
}

TEST_F(Refresh, ABigImageDroppedAt100MiBResumes) {
  // Writing and hashing 256 MiB is slow, so the case runs on request only.
  if (!std::getenv("KESTRIN_BIG_IMAGE_TESTS")) GTEST_SKIP() << "set KESTRIN_BIG_IMAGE_TESTS=1 for the 256 MiB image";
  serve(R"([{"range_file": "@IMG@", "drop_after": 104857600}, {"range_file": "@IMG@"}])", 256 * 1024 * 1024);
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  const auto retrying = events_of<RefreshProgress::Retrying>();
  ASSERT_EQ(retrying.size(), 1u);
  // The offset comes from the retry event, so this holds however many bytes had arrived when the
  // connection dropped.
  EXPECT_EQ(image_ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(retrying[0].done) + "-"}));
  expect_clean_install();
}

TEST_F(Refresh, AWrongContentRangeIsRetried) {
  // Three attempts: the first stops at 1 MiB, the second answers with a range that was not asked
  // for, the third completes. Bytes from the second would land at the wrong offset, so it has to
  // count as a failure.
  serve(R"([{"range_file": "@IMG@", "drop_after": 1048576},
            {"range_file": "@IMG@", "content_range": "bytes 0-9/10"},
            {"range_file": "@IMG@"}])");
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  const auto retrying = events_of<RefreshProgress::Retrying>();
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(retrying[1].reason, "media.vesk.app answered 206");
  EXPECT_EQ(retrying[1].in_secs, 4);  // no progress in that attempt
  // 2000 ms follow the attempt that made progress, and 4000 ms the one that made none.
  EXPECT_EQ(download_waits_, (std::vector<std::int64_t>{2000, 4000}));
  expect_clean_install();
}

TEST_F(Refresh, AServerIgnoringRangeStartsOver) {
  serve(R"({"range_file": "@IMG@", "ignore_range": true})");
  // 1000 bytes are kept, so the request asks from offset 1000, but the server sends the image from
  // its first byte.
  keep_partial(1000);
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  EXPECT_EQ(image_ranges(), std::vector<std::string>{"bytes=1000-"});
  // The kept bytes have to be dropped: appending a whole image behind them would give a file 1000
  // bytes too long.
  for (const auto& d : events_of<RefreshProgress::Downloading>()) EXPECT_EQ(d.resumed_from, 0);
  expect_clean_install();
}

TEST_F(Refresh, AnEndlessBodyIsCutAtTheSignedSize) {
  serve(R"({"endless": true})");
  EXPECT_EQ(refresh_error(),
            "The downloaded restore image is larger than its signed size. Keep the copy you have; it downloads again "
            "from the start next time.");
  // An oversized download cannot be continued into a good one, so it is deleted and the next
  // refresh starts at 0.
  EXPECT_FALSE(fs::exists(partial()));
  // Holds for each event, so not even the last one before the cut reports more than the signed
  // size.
  for (const auto& d : events_of<RefreshProgress::Downloading>()) EXPECT_LE(d.done, d.total);
  EXPECT_FALSE(fs::exists(cache() / "current"));
}

TEST_F(Refresh, A416WithBytesKeptMeansNothingMoreCame) {
  serve(R"({"status": 416})");
  // Below the signed size of 3,145,728 bytes, so the refresh has to ask for the rest and meets the
  // 416.
  keep_partial(2'500'000);
  // The text drops the fraction: 2,500,000 bytes are shown as 2 MB.
  EXPECT_EQ(refresh_error(), "media.vesk.app sent no more of the image. 2 MB are kept; it resumes next time.");
  EXPECT_EQ(fs::file_size(partial()), 2'500'000u);
}

TEST_F(Refresh, EveryAttemptFailingBacksOffThenGivesUp) {
  serve(R"({"status": 503})");
  EXPECT_EQ(refresh_error(),
            "The download keeps failing (media.vesk.app answered 503). 0 MB are kept; it resumes from there next time.");
  // Without progress the pause doubles from 4 seconds and stops at 60: 4, 8, 16, 32, then 60 in
  // place of 64. Seven pauses lie between eight requests, four minutes in all if they were slept.
  EXPECT_EQ(download_waits_, (std::vector<std::int64_t>{4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_EQ(image_ranges().size(), 8u);
}

TEST_F(Refresh, A404EndsAtOnce) {
  serve(R"({"status": 404})");
  EXPECT_EQ(refresh_error(), "The restore image is no longer on media.vesk.app. Tap Fetch now again in a few minutes.");
  // Unlike a 503, a missing image will not come back within a retry, so no pause is taken.
  EXPECT_TRUE(download_waits_.empty());
}

TEST_F(Refresh, PartialFilesBeforeTheFirstRequest) {
  serve(R"({"range_file": "@IMG@"})");
  // Longer than the signed size: deleted, then fetched whole.
  keep_partial(0);
  // A whole image with one byte appended is the smallest file that is too long, and it has the
  // right name for this feed.
  fs::copy_file(image_, partial(), fs::copy_options::overwrite_existing);
  { std::ofstream(partial(), std::ios::app) << "x"; }
  // Left by another image: deleted.
  testing_support::put(cache() / "partial" / (std::string(64, '0') + ".img"), "old");
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  // A missing range shows that the oversized file was dropped and not continued.
  EXPECT_EQ(image_ranges(), std::vector<std::string>{""});
  expect_clean_install();
  // Exactly the signed size: hashed without a request.
  fs::remove_all(cache() / "current");
  // The copy in `current` was removed first, as the refresh would otherwise answer Unchanged and
  // not look at the kept file.
  keep_partial(kSize);
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  // Still the one request from before: a file of full size goes straight to hashing.
  EXPECT_EQ(image_ranges().size(), 1u);
  expect_clean_install();
}

TEST_F(Refresh, ADigestMismatchDeletesTheDownloadAndKeepsTheHeldCopy) {
  serve(R"({"range_file": "@IMG@"})");
  refresh();
  const std::string held_before = slurp(cache() / "current" / "pointer.json");
  // A new pointer names another digest for an image of the same size.
  const fs::path other = dir_.path() / "other.img";
  // Only `feed_` changes here. `image_` still names the first file, so the new pointer is served
  // with the old bytes, and as the sizes agree nothing but the digest can give it away.
  feed_ = Feed::make(recover_test::write_image(other, kSize, 99), kSize, "2026.12.2");
  start(R"({"range_file": "@IMG@"})");  // still serves the first image's bytes
  EXPECT_EQ(refresh_error(),
            "The downloaded restore image does not match its signature. Keep the copy you have; it downloads again "
            "from the start next time.");
  // Kept bytes with a wrong digest would fail again on every later refresh, so they must go.
  EXPECT_TRUE(fs::is_empty(cache() / "partial"));
  // The held copy is left alone because the swap begins only after the download has been verified.
  EXPECT_EQ(slurp(cache() / "current" / "pointer.json"), held_before);
  EXPECT_TRUE(ri::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64));
}

TEST_F(Refresh, CoSignatureRules) {
  serve(R"({"range_file": "@IMG@"})");
  {
    try {
      // Nothing is held yet and there is no owner key, so the new image's co-signature cannot be
      // checked.
      refresh(std::nullopt);
      FAIL();
    } catch (const RecoverError& e) {
      EXPECT_EQ(e.display(), "Sign in to Kestrin once so it can check Orik's co-signature on the restore image.");
    }
  }
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  // The same image, now listed without its co-signature, is still Unchanged.
  feed_ = feed_.without_cosign();
  start(R"({"range_file": "@IMG@"})");
  // The held copy was co-signed when it came in, and its digest still matches the pointer, so a
  // co-signature missing from the feed does not matter.
  EXPECT_TRUE(std::holds_alternative<RefreshOutcome::Unchanged>(refresh().value));
  // A new image without one waits for it.
  fs::remove_all(cache() / "current");
  // With `current` gone there is no held copy to fall back on, so the missing co-signature now
  // stops the refresh.
  try {
    refresh();
    FAIL();
  } catch (const RecoverError& e) {
    EXPECT_TRUE(std::holds_alternative<RecoverError::AwaitingCosign>(e.value));
  }
}

// A media host replaying an older feed, still validly signed and co-signed, never replaces the image held, nor
// one held before and since lost: the newest pointer accepted is kept beside the cache.
TEST_F(Refresh, AReplayedOlderFeedIsRefused) {
  const std::string older_image_text =
      "The restore image feed offers an older image than the one you have. Keep the copy you have.";
  // Publishes a properly signed and co-signed image of that version and date on a new peer, so the
  // request count below starts at zero for each offer.
  const auto offer = [&](const std::string& version, const std::string& published_at, std::uint32_t seed) {
    image_ = dir_.path() / ("image-" + version + ".img");
    feed_ = Feed::make(recover_test::write_image(image_, kSize, seed), kSize, version, published_at);
    start(R"({"range_file": "@IMG@"})");
  };
  offer("2026.11.3", "2026-11-20T09:00:00Z", 3);
  // Kept aside because the next offer points `image_` at another file.
  const fs::path newer_image = image_;
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  const auto expect_held_newer = [&] {
    const auto held = ri::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64);
    // An ASSERT inside a lambda leaves the lambda only; the test itself goes on after a failure
    // here.
    ASSERT_TRUE(held);
    EXPECT_EQ(held->version, "2026.11.3");
    const auto cached = ri::verify_cached(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64, nullptr);
    ASSERT_TRUE(cached);
    EXPECT_EQ(slurp(cached->file), slurp(newer_image));
  };

  offer("2026.01.1", "2026-01-01T09:00:00Z", 1);
  EXPECT_EQ(refresh_error(), older_image_text);
  expect_held_newer();
  // The order is checked on the small signed files, before a single byte of the image is asked
  // for.
  EXPECT_TRUE(image_ranges().empty()) << "nothing is downloaded";
  EXPECT_TRUE(fs::is_empty(cache() / "partial"));

  // The held copy lost: the newest pointer accepted still stands against the replay.
  fs::remove_all(cache() / "current");
  // With no held copy left, the refusal can come only from the separate record of the newest
  // accepted pointer, which the removal of `current` did not touch.
  EXPECT_EQ(refresh_error(), older_image_text);
  EXPECT_FALSE(fs::exists(cache() / "current"));
  EXPECT_TRUE(image_ranges().empty());

  // The same date and a lower version is older too; a later one goes through.
  offer("2026.11.2", "2026-11-20T09:00:00Z", 2);
  // 2026.11.2 and 2026.11.3 carry the same date, so the version's last field decides.
  EXPECT_EQ(refresh_error(), older_image_text);
  offer("2026.12.1", "2026-12-01T09:00:00Z", 4);
  const RefreshOutcome newer = refresh();
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(newer.value));
  EXPECT_EQ(std::get<RefreshOutcome::Updated>(newer.value).pointer.version, "2026.12.1");
  expect_clean_install();
  EXPECT_TRUE(std::holds_alternative<RefreshOutcome::Unchanged>(refresh().value));
}

// A kept newest pointer that does not check (damaged, or signed by another key) counts as none.
TEST_F(Refresh, ANewestPointerThatDoesNotCheckIsIgnored) {
  serve(R"({"range_file": "@IMG@"})");
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  const fs::path kept = ri::newest_accepted_file(storage(), ImageArch::Amd64);
  // Makes sure that a valid record exists at first; the checks below would prove nothing if it
  // were missing anyway.
  ASSERT_TRUE(ri::newest_accepted(storage(), key(), ImageArch::Amd64));
  const std::string record = slurp(kept);
  std::string forged = record;
  // Changes nine characters of the signed text and leaves the signature, so the record now claims
  // a far later version that its signature does not cover.
  forged.replace(forged.find("2026.12.1"), 9, "2099.12.1");
  // Three ways to be unusable: a signature that no longer fits, JSON cut off, and JSON of the
  // wrong shape.
  for (const std::string& text : {forged, std::string("{"), std::string("[]")}) {
    testing_support::put(kept, text);
    EXPECT_FALSE(ri::newest_accepted(storage(), key(), ImageArch::Amd64)) << text;
    fs::remove_all(cache() / "current");
    // If the forged 2099 version counted, the feed's 2026.12.1 would be refused as older.
    EXPECT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value)) << text;
  }
}

// What only the feed key signs decides nothing: a pointer re-dated (or re-versioned) over a held image never
// becomes the newest accepted, and an old co-signed image re-dated as new is refused by its co-signed version.
TEST_F(Refresh, OnlyWhatTheOwnerCoSignedDecidesWhichImageIsNewer) {
  const std::string older_image_text =
      "The restore image feed offers an older image than the one you have. Keep the copy you have.";
  struct Step {
    // The version and date that the owner's co-signature covers, as opposed to those which
    // `re_signed` puts into the pointer alone.
    std::string version, published_at;  // the co-signed image offered (its manifest's version)
    std::optional<std::pair<std::string, std::string>> re_signed;  // the pointer's date and version, feed key only
    bool with_cosign;
    bool lose_held;        // the held copy is gone before this step
    std::string expected;  // "Updated", "Unchanged" or the refusal's text
    std::string held_after;
  };
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first two sequences the middle step re-signs the held image's pointer with a far date
  // or version. It has to pass as Unchanged and leave no trace, or the genuine 2026.12.1 after it
  // would be refused. In the third an old image gets a new date, and its co-signed version
  // 2026.01.1 still loses to 2026.11.3, even with the held copy lost.
  const std::vector<Sequence> sequences = {
      {"lock-out by a far date over the held image",
       {{"2026.11.3", "2026-11-20T09:00:00Z", {}, true, false, "Updated", "2026.11.3"},
        {"2026.11.3", "2026-11-20T09:00:00Z", {{"2099-01-01T00:00:00Z", "2026.11.3"}}, false, false, "Unchanged",
         "2026.11.3"},
        {"2026.12.1", "2026-12-01T09:00:00Z", {}, true, false, "Updated", "2026.12.1"}}},
      {"lock-out by a far version over the held image, the held copy then lost",
       {{"2026.11.3", "2026-11-20T09:00:00Z", {}, true, false, "Updated", "2026.11.3"},
        {"2026.11.3", "2026-11-20T09:00:00Z", {{"2026-11-20T09:00:00Z", "9999.1.1"}}, false, false, "Unchanged",
         "2026.11.3"},
        {"2026.12.1", "2026-12-01T09:00:00Z", {}, true, true, "Updated", "2026.12.1"}}},
      {"roll-back by a new date on an old co-signed image",
       {{"2026.11.3", "2026-11-20T09:00:00Z", {}, true, false, "Updated", "2026.11.3"},
        {"2026.01.1", "2026-01-01T09:00:00Z", {{"2026-12-20T00:00:00Z", "2026.01.1"}}, true, false, older_image_text,
         "2026.11.3"},
        {"2026.01.1", "2026-01-01T09:00:00Z", {{"2026-12-20T00:00:00Z", "2026.01.1"}}, true, true, older_image_text,
         ""}}},
      {"a co-signed image of the same version dated far ahead is kept but never recorded",
       {{"2026.11.3", "2099-01-01T00:00:00Z", {}, true, false, "Updated", "2026.11.3"},
        {"2026.11.3", "2026-11-21T09:00:00Z", {}, true, true, "Updated", "2026.11.3"}}},
  };
  // A different seed for each new image gives it different bytes, hence another digest.
  std::uint32_t seed = 10;
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // Clears the record of the newest accepted pointer too, so one sequence cannot influence the
    // next.
    fs::remove_all(storage());
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const fs::path held_image = cache() / "current" / "restore.img";
      // A step with the same version and date reuses the feed of the step before. Making it again
      // with another seed would change the digest, and the expected Unchanged could not come
      // about.
      const bool same_as_held = i > 0 && step.version == sequence.steps[i - 1].version &&
                                step.published_at == sequence.steps[i - 1].published_at;
      if (!same_as_held) {
        image_ = dir_.path() / ("image-" + std::to_string(seed) + ".img");
        feed_ = Feed::make(recover_test::write_image(image_, kSize, seed++), kSize, step.version, step.published_at);
      }
      Feed offered = feed_;
      if (step.re_signed) offered = feed_.re_signed(step.re_signed->first, step.re_signed->second, step.with_cosign);
      // `start` publishes whatever is in `feed_`, so the re-signed feed takes its place for that
      // call. The second swap puts the co-signed original back for a later step that reuses it.
      std::swap(offered, feed_);
      start(R"({"range_file": "@IMG@"})");
      std::swap(offered, feed_);
      // Removes the held copy but not the newest-accepted record, which is then all that stands
      // against an older offer.
      if (step.lose_held) fs::remove_all(cache() / "current");
      std::string outcome;
      try {
        const RefreshOutcome result = refresh();
        outcome = std::holds_alternative<RefreshOutcome::Updated>(result.value) ? "Updated" : "Unchanged";
      } catch (const RecoverError& e) {
        outcome = e.display();
      }
      EXPECT_EQ(outcome, step.expected);
      const auto held = ri::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64);
      // An empty string stands for nothing held, as after the last step of the roll-back sequence.
      EXPECT_EQ(held ? held->version : "", step.held_after);
      const auto cached = ri::verify_cached(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64, nullptr);
      EXPECT_EQ(cached ? cached->pointer.version : "", step.held_after);
      const auto newest = ri::newest_accepted(storage(), key(), ImageArch::Amd64);
      // There may be no record at all: in the last sequence the first image, dated 2099, is
      // installed and yet not recorded.
      if (newest) {
        EXPECT_NE(newest->published_at, "2099-01-01T00:00:00Z") << "a date a day past the clock is never recorded";
        EXPECT_NE(newest->version, "9999.1.1") << "a version only the feed key signed is never recorded";
      }
    }
  }
}

TEST(RestoreImageOrder, OlderByVersionThenByDateFieldByField) {
  // The pointers differ in version and date alone, which are the two things the order looks at.
  const auto p = [](std::string version, std::string published_at) {
    return recover::RestorePointer{std::move(version), "i.img", "m.json", std::string(64, 'a'), std::move(published_at), 0, {}};
  };
  struct Row {
    recover::RestorePointer offered, have;
    bool older;
  };
  // Fields compare as numbers, so 9 comes before 10 and 01 equals 1. A missing field counts as 0,
  // which makes 2026.1 equal to 2026.01.0 and older than 2026.1.1. The rows with 23 digits are
  // beyond a 64-bit integer and must still be told apart.
  const Row rows[] = {
      {p("2026.01.1", "2026-01-01T00:00:00Z"), p("2026.11.3", "2026-11-20T00:00:00Z"), true},
      {p("2026.11.3", "2026-11-20T00:00:00Z"), p("2026.01.1", "2026-01-01T00:00:00Z"), false},
      {p("1.0", "2026-12-01T00:00:00Z"), p("9.0", "2026-11-01T00:00:00Z"), true},  // the co-signed version decides
      {p("9.0", "2026-11-01T00:00:00Z"), p("1.0", "2026-12-01T00:00:00Z"), false},
      {p("2026.1.1", "2026-11-01T00:00:00Z"), p("2026.1.1", "2026-11-20T00:00:00Z"), true},  // the date breaks ties
      {p("2026.1.1", "2026-11-01T00:00:00Z"), p("2026.1.1", "2099-01-01T00:00:00Z"), false},  // not a far date
      {p("2026.1.1", "2026-12-16T09:00:00Z"), p("2026.1.1", "2026-12-17T09:00:00Z"), true},  // within the day
      {p("2026.1.1", "2026-12-16T09:00:00Z"), p("2026.1.1", "2026-12-17T11:00:00Z"), false},  // past it
      {p("2026.9.1", "2026-11-20T00:00:00Z"), p("2026.10.1", "2026-11-20T00:00:00Z"), true},  // numbers, not text
      {p("2026.10.1", ""), p("2026.9.1", "2026-11-20T00:00:00Z"), false},
      {p("2026.01.1", ""), p("2026.1.2", ""), true},
      {p("2026.1", ""), p("2026.01.0", ""), false},  // equal
      {p("2026.1", ""), p("2026.1.1", ""), true},
      {p("2026.1.1", "not a date"), p("2026.1.1", "2026-11-20T00:00:00Z"), false},
      {p("2026.1.1b", ""), p("2026.1.1c", ""), true},
      {p("99999999999999999999999", ""), p("99999999999999999999998", ""), false},
  };
  for (const auto& row : rows) {
    // A fixed clock keeps the rows stable. With 10:00 on 16 December as now, a held date of 09:00
    // on the 17th is 23 hours ahead and counts; 11:00 is 25 hours ahead, more than a day, and is
    // left out of the comparison.
    const std::int64_t now = *recover::parse_iso_ms("2026-12-16T10:00:00Z");
    EXPECT_EQ(ri::older_than(row.offered, row.have, now), row.older)
        << row.offered.version << " " << row.offered.published_at << " vs " << row.have.version << " "
        << row.have.published_at;
  }
}

TEST_F(Refresh, AReadDuringTheSwapSeesTheNewCopy) {
  hold_one_and_offer_another();
  // Declared outside the hook on purpose. The future of std::async waits in its destructor until
  // the task ends, so a local one would keep the hook, and with it the swap, waiting for a reader
  // that waits for the swap.
  std::future<std::optional<recover::RestorePointer>> read;
  hooks_.between_swap_steps = [&] {
    read = std::async(std::launch::async,
                      [&] { return ri::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64); });
    // The reader must wait for the swap to finish rather than put the old copy back.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  };
  const RefreshOutcome outcome = refresh();
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(outcome.value));
  // Collected after the refresh has returned, when the reader can get on.
  const auto seen = read.get();
  ASSERT_TRUE(seen);
  // The reader started while the old copy was set aside, and still it must not answer with
  // 2026.12.1.
  EXPECT_EQ(seen->version, "2026.12.2");
  expect_clean_install();
}

// The swap fails after the new image was downloaded and verified: the download is kept, so the next refresh only
// hashes it again.
TEST_F(Refresh, AnInstallThatFailsKeepsTheVerifiedDownload) {
  const fs::path second = hold_one_and_offer_another();
  hooks_.between_swap_steps = [&] {
    // Something took the place of the held copy that was set aside: the new one cannot go there.
    fs::create_directories(cache() / "current");
    // The file inside matters: a rename may replace an empty folder, but not one with something in
    // it.
    testing_support::put(cache() / "current" / "in the way", "x");
  };
  EXPECT_EQ(refresh_error(), "Could not store the new restore image. Keep the copy you have.");
  // The image had already left `partial` for the swap, so the failed install has to move it back
  // there under its digest.
  EXPECT_EQ(slurp(partial()), slurp(second)) << listing(cache());
  EXPECT_FALSE(fs::exists(cache() / "incoming"));
  EXPECT_EQ(image_ranges().size(), 1u);

  // Clears both obstacles, the hook and the folder in the way, so that the second refresh can
  // install.
  hooks_.between_swap_steps = nullptr;
  fs::remove_all(cache() / "current");
  const RefreshOutcome outcome = refresh();
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(outcome.value));
  EXPECT_EQ(std::get<RefreshOutcome::Updated>(outcome.value).pointer.version, "2026.12.2");
  // Still one request on the same peer: the kept file has the full size and is only hashed again.
  EXPECT_EQ(image_ranges().size(), 1u) << "not fetched again";
  expect_clean_install();
}

// A refresh puts a new copy in place while the held one is being hashed: the path handed out holds the bytes of
// the pointer handed out with it.
TEST_F(Refresh, AVerifyRacingARefreshHandsOutTheCopyItHashed) {
  const fs::path second = hold_one_and_offer_another();

  class RefreshOnFirstBytes final : public recover::RestoreBytes {
   public:
    explicit RefreshOnFirstBytes(std::function<void()> refresh) : refresh_(std::move(refresh)) {}
    void bytes(std::int64_t) override {
      // The exchange sets the flag and returns its old value, so the refresh runs on the first
      // report alone and later reports, from a repeated hashing too, pass straight through.
      if (std::exchange(refreshed_, true)) return;
      refresh_();
    }

   private:
    std::function<void()> refresh_;
    bool refreshed_ = false;
  };
  // The refresh runs to its end inside the hashing callback, so the new copy is in place before
  // the verify reads on.
  RefreshOnFirstBytes racing([&] { ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value)); });
  const auto cached = ri::verify_cached(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64, &racing);
  ASSERT_TRUE(cached);
  // The verify began with 2026.12.1. As that copy was replaced under it, it has to hand out the
  // new pointer together with the new bytes, not a mix of the two.
  EXPECT_EQ(cached->pointer.version, "2026.12.2");
  EXPECT_EQ(cached->pointer.sha256, feed_.sha256);
  EXPECT_EQ(slurp(cached->file), slurp(second));
}

TEST_F(Refresh, ThrottledEventsComeAtMostEvery250Ms) {
  // The size differs from the default, and the throttled route stretches the transfer so that
  // several intervals pass during it.
  serve(R"({"range_file": "@IMG@", "throttle_bps": 1048576})", 1536 * 1024);
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  std::vector<Event> downloading;
  for (const auto& e : events_) {
    if (std::holds_alternative<RefreshProgress::Downloading>(e.progress.value)) downloading.push_back(e);
  }
  // The final event comes when the transfer ends, however short the time since the one before, so
  // it is left out of the gap check.
  downloading.pop_back();  // the closing one
  ASSERT_GE(downloading.size(), 3u);
  for (std::size_t i = 1; i < downloading.size(); ++i) {
    EXPECT_GT(downloading[i].at - downloading[i - 1].at, std::chrono::milliseconds(250)) << i;
  }
  // At the first event there is no earlier measurement to work out a rate from.
  EXPECT_EQ(std::get<RefreshProgress::Downloading>(downloading.front().progress.value).bytes_per_sec, 0);
  EXPECT_GT(std::get<RefreshProgress::Downloading>(downloading.back().progress.value).bytes_per_sec, 0);
}

// Fails once the transfer has started, as a shell's job record that went away would.
class FailingSink final : public recover::ImageJobSink {
 public:
  void begin(std::string, std::string) override {}
  void progress(std::optional<float>, std::string line) override {
    // Throws on lines that end in " MB", so the steps before the transfer pass and the failure
    // falls into the middle of it.
    if (fail && line.ends_with(" MB")) throw std::runtime_error("job record gone");
  }
  void end(bool, std::string) override {}
  bool fail = true;
};

TEST_F(Refresh, ASinkFailingDuringATransferEndsTheRunAndTheNextOneProceeds) {
  serve(R"({"range_file": "@IMG@", "throttle_bps": 4194304})");
  // Goes through `refresh_arch` as in real use, but with the fixture's hooks, so pauses are
  // recorded and not slept.
  RestoreImageDownload download([this](const fs::path& storage_dir, const std::optional<std::string>& pubkey,
                                       const std::string& base, const std::string& verify_key, ImageArch arch,
                                       const ri::Progress& progress) {
    return ri::refresh_arch(storage_dir, pubkey, base, verify_key, arch, progress, hooks_);
  });
  FailingSink sink;
  // The sink's own exception must reach the caller; it is not turned into a RecoverError or
  // swallowed.
  EXPECT_THROW(download.run_arch(storage().string(), recover_test::owner_pubkey(), base(), key(), ImageArch::Amd64, &sink),
               std::runtime_error);
  const recover::DownloadState state = download.state();
  const auto* failed = std::get_if<recover::DownloadState::Failed>(&state.value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "job record gone");
  // If the flag stayed set after the exception, the object would turn away the run below.
  EXPECT_FALSE(download.running());
  sink.fail = false;
  // The same object runs again and must get as far as an outcome, with no lock left behind by the
  // failed run.
  const auto result = download.run_arch(storage().string(), recover_test::owner_pubkey(), base(), key(), ImageArch::Amd64, &sink);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<RefreshOutcome>(*result));
  expect_clean_install();
}

// ---- one refresh of a cache at a time, across processes

constexpr char kLockRole[] = "KESTRIN_REFRESH_LOCK_CACHE";

// The second process: holds the cache folder's refresh lock until its input ends.
TEST(RefreshLockChild, Holds) {
  const char* cache = std::getenv(kLockRole);
  // In an ordinary test run the variable is not set and this case is skipped; it does its work
  // only in a process started for it.
  if (cache == nullptr) GTEST_SKIP() << "the second process of the refresh lock tests";
  // Returns at once either way, with the lock or without it, and the line printed next tells the
  // parent which.
  const auto lock = ri::RefreshLock::try_take(cache);
  std::printf("refresh: held %d\n", lock ? 1 : 0);
  // Output to a pipe is buffered, so without the flush the parent would wait for a line that is
  // still in here.
  std::fflush(stdout);
  char rest[8];
  // Blocks until the parent closes the input. The lock lives in the local above, so it is held for
  // exactly that long.
  while (::read(0, rest, sizeof rest) > 0) {
  }
}

// Whether a second refresh of the cache, through the exported download (a second object, so its own run lock) and
// directly, is turned away now, leaving the held copy as it is.
void expect_turned_away(const fs::path& storage, const std::string& base, const ri::RefreshHooks& hooks) {
  RestoreImageDownload other([&](const fs::path& storage_dir, const std::optional<std::string>& pubkey,
                                 const std::string& feed, const std::string& verify_key, ImageArch arch,
                                 const ri::Progress& progress) {
    return ri::refresh_arch(storage_dir, pubkey, feed, verify_key, arch, progress, hooks);
  });
  // The exported path reports a busy cache as an empty result, while the direct call below throws
  // RefreshBusy.
  EXPECT_FALSE(other.run_arch(storage.string(), recover_test::owner_pubkey(), base, key(), ImageArch::Amd64, nullptr));
  EXPECT_THROW(ri::refresh_arch(storage, recover_test::owner_pubkey(), base, key(), ImageArch::Amd64,
                                [](const RefreshProgress&) {}, hooks),
               ri::RefreshBusy);
}

// The first refresh stopped at each of its steps while a second one, of another thread or another process,
// tries the same cache: the second is turned away and touches nothing; the first installs the new image whole.
TEST_F(Refresh, ASecondRefreshOfTheCacheIsTurnedAwayAtEveryStepOfTheFirst) {
  struct Stop {
    const char* name;
    const char* script;
    // Chooses which hook the second refresh is started from.
    bool at_swap;  // else at the pause before the download's second attempt
  };
  const Stop stops[] = {
      {"during the download", R"([{"range_file": "@IMG@", "drop_after": 1000003}, {"range_file": "@IMG@"}])", false},
      {"between the swap's steps", R"({"range_file": "@IMG@"})", true},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    fs::remove_all(storage());
    // An empty digest makes `serve` write the first image again. Otherwise the second round would
    // begin with the 2026.12.2 feed left over from the first.
    feed_ = Feed{};
    hooks_.between_swap_steps = nullptr;
    hold_one_and_offer_another();
    // Replaces the route set up by the helper, as the first case needs a dropped transfer to get a
    // pause at all.
    start(stop.script);
    int tried = 0;
    const auto second_tries = [&] {
      ++tried;
      std::thread other([&] { expect_turned_away(storage(), base(), hooks_); });
      // Waiting for the thread here keeps the first refresh at its step until the second has been
      // turned away.
      other.join();
    };
    if (stop.at_swap) {
      hooks_.between_swap_steps = second_tries;
    } else {
      hooks_.download_wait = [&](std::int64_t) { second_tries(); };
    }
    const RefreshOutcome outcome = refresh();
    // Shows that the hook did run, and just once; without this a step that was not reached would
    // pass unnoticed.
    EXPECT_EQ(tried, 1);
    ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(outcome.value));
    expect_clean_install();
    // The other lambda refers to locals of this round, so it must not stay in the hook beyond it.
    hooks_.download_wait = [this](std::int64_t ms) { download_waits_.push_back(ms); };
  }

  // Another process holds the lock: this one is turned away, the held copy stands; once it is gone, a refresh runs.
  fs::remove_all(storage());
  feed_ = Feed{};
  // Still holds the lambda of the last round, whose locals are gone, and the refreshes below would
  // call it.
  hooks_.between_swap_steps = nullptr;
  hold_one_and_offer_another();
  kestrin_test::ChildOptions options;
  options.env = {std::string(kLockRole) + "=" + cache().string()};
  // Starts this same test program again, limited to the one case that takes the lock.
  kestrin_test::ChildProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RefreshLockChild.Holds"},
                                   options);
  std::string said;
  // The child is a test program and prints lines of its own first, so lines are skipped up to the
  // marker, with 100 as a limit.
  for (int lines = 0; lines < 100 && !said.starts_with("refresh:"); ++lines) {
    const auto line = child.read_line(std::chrono::seconds(30));
    if (!line) break;
    said = *line;
  }
  // The child has to own the lock before anything is tried here; a 0 would mean that it did not
  // get it.
  ASSERT_EQ(said, "refresh: held 1");
  expect_turned_away(storage(), base(), hooks_);
  const auto still = ri::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->version, "2026.12.1");
  // The child leaves its read loop when its input ends and gives the lock up, so the refresh below
  // finds the cache free.
  EXPECT_TRUE(child.finish(std::chrono::seconds(20)).exited_with(0));
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(refresh().value));
  expect_clean_install();
}

// A newer image installed while this refresh downloads an older one (by a process that did not take the lock):
// the check just before the swap refuses the older one, and the newer stays held.
TEST_F(Refresh, AnOlderImageNeverReplacesOneInstalledDuringTheDownload) {
  // A second storage folder where the newer image is installed in the normal way, to be copied
  // over later as another process would have left it.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  image_ = dir_.path() / "newer.img";
  feed_ = Feed::make(recover_test::write_image(image_, kSize, 4), kSize, "2026.12.1", "2026-12-01T09:00:00Z");
  start(R"({"range_file": "@IMG@"})");
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome::Updated>(
      ri::refresh_arch(elsewhere, recover_test::owner_pubkey(), base(), key(), ImageArch::Amd64,
                       [](const RefreshProgress&) {}, hooks_)
          .value));
  const fs::path newer_cache = ri::cache_dir(elsewhere, ImageArch::Amd64);

  image_ = dir_.path() / "older.img";
  feed_ = Feed::make(recover_test::write_image(image_, kSize, 3), kSize, "2026.11.3", "2026-11-20T09:00:00Z");
  // The drop is there for its pause: the hook that runs in it is the moment when the newer copy
  // appears.
  start(R"([{"range_file": "@IMG@", "drop_after": 1000003}, {"range_file": "@IMG@"}])");
  // Puts both the held copy and the newest-accepted record in place, which is the state a complete
  // install leaves behind.
  hooks_.download_wait = [&](std::int64_t) {
    fs::copy(newer_cache / "current", cache() / "current", fs::copy_options::recursive);
    fs::copy_file(ri::newest_accepted_file(elsewhere, ImageArch::Amd64),
                  ri::newest_accepted_file(storage(), ImageArch::Amd64), fs::copy_options::overwrite_existing);
  };
  // At the start nothing was held, so the first check let 2026.11.3 through; the refusal comes
  // from the check made after the download.
  EXPECT_EQ(refresh_error(),
            "The restore image feed offers an older image than the one you have. Keep the copy you have.");
  const auto held = ri::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64);
  ASSERT_TRUE(held) << listing(cache());
  EXPECT_EQ(held->version, "2026.12.1");
  EXPECT_EQ(slurp(cache() / "current" / "restore.img"), slurp(dir_.path() / "newer.img"));
  EXPECT_FALSE(fs::exists(cache() / "incoming"));
  // The older image must not have been recorded either, or the record would fall back behind the
  // copy that is held.
  EXPECT_EQ(ri::newest_accepted(storage(), key(), ImageArch::Amd64)->version, "2026.12.1");
}

// ---- the restore image cache under every change of its folder

constexpr char kRaceRole[] = "KESTRIN_REFRESH_RACE_BASE";
// The test's keys are made per process: the second process is handed the first's.
constexpr char kRaceVerifyKey[] = "KESTRIN_REFRESH_RACE_VERIFY_KEY";
constexpr char kRaceOwner[] = "KESTRIN_REFRESH_RACE_OWNER";

std::string said_of(const std::optional<RestoreImageDownload::Result>& result) {
  // An empty result means the run was turned away. The words returned here are matched literally
  // by the race test's allowed set, so both must change together.
  if (!result) return "none";
  if (const auto* error = std::get_if<RecoverError>(&*result)) return "failed " + error->display();
  const auto& outcome = std::get<RefreshOutcome>(*result);
  return std::holds_alternative<RefreshOutcome::Updated>(outcome.value) ? "updated" : "unchanged";
}

// Stands outside the fixture because the child process has none; its hooks skip the pauses and
// leave the swap alone.
RestoreImageDownload::RefreshFn real_refresh() {
  return [](const fs::path& storage_dir, const std::optional<std::string>& pubkey,
                                 const std::string& feed, const std::string& verify_key, ImageArch arch,
                                 const ri::Progress& progress) {
    return ri::refresh_arch(storage_dir, pubkey, feed, verify_key, arch, progress,
                            ri::RefreshHooks{[](std::int64_t) {}, [](std::int64_t) {}, {}});
  };
}

// The second process of the race: for each storage folder read from its input, one refresh through its own
// download object, answered "refresh: <what it said>".
TEST(RefreshRaceChild, Refreshes) {
  const char* base = std::getenv(kRaceRole);
  if (base == nullptr) GTEST_SKIP() << "the second process of the refresh race";
  // The parent sets all three variables together; a std::string must not be built from a null
  // pointer, so none of them may be missing once the base is there.
  const std::string verify_key = std::getenv(kRaceVerifyKey);
  const std::string owner = std::getenv(kRaceOwner);
  RestoreImageDownload download(real_refresh());
  std::string storage;
  // Ends when the parent closes the input; the limit is far above the 20 rounds that are sent.
  for (int lines = 0; lines < 100 && std::getline(std::cin, storage); ++lines) {
    const auto result = download.run_arch(storage, owner, base, verify_key, ImageArch::Amd64, nullptr);
    std::printf("refresh: %s\n", said_of(result).c_str());
    std::fflush(stdout);
  }
}

// Two processes refreshing one fresh storage folder at once, 20 rounds: each is turned away, fails with the busy
// words, or installs; one installs, and the held copy is whole with no working file left.
TEST_F(Refresh, TwoProcessesRefreshingOneFolderAtOnceLeaveOneWholeCopy) {
  // A smaller image than usual, as it is downloaded and hashed anew in every round.
  serve(R"({"range_file": "@IMG@"})", 512 * 1024);
  kestrin_test::ChildOptions options;
  options.env = {std::string(kRaceRole) + "=" + base(), std::string(kRaceVerifyKey) + "=" + key(),
                 std::string(kRaceOwner) + "=" + recover_test::owner_pubkey()};
  kestrin_test::ChildProcess child(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RefreshRaceChild.Refreshes"}, options);
  RestoreImageDownload download(real_refresh());
  // Which of these each process says depends on timing, so any of them is accepted as long as one
  // process installs.
  const std::set<std::string> allowed{
      "none", "updated", "unchanged",
      "failed Another refresh of the restore image is running. Keep the copy you have."};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path storage = dir_.path() / ("race" + std::to_string(round));
    // Made before the child hears of it, so both processes find the folder there.
    fs::create_directories(storage);
    // The child begins as soon as it reads this line, while the run below starts here, so the two
    // overlap.
    child.write(storage.string() + "\n");
    const std::string mine =
        said_of(download.run_arch(storage.string(), recover_test::owner_pubkey(), base(), key(), ImageArch::Amd64,
                                  nullptr));
    std::string theirs;
    // Reads past the test program's own output to the child's answer, which also keeps the rounds
    // in step: the next one starts after both are done.
    for (int lines = 0; lines < 100 && !theirs.starts_with("refresh: "); ++lines) {
      const auto line = child.read_line(std::chrono::seconds(60));
      if (!line) break;
      theirs = *line;
    }
    ASSERT_TRUE(theirs.starts_with("refresh: ")) << theirs;
    // Cuts off the marker "refresh: ", which is 9 characters long.
    theirs = theirs.substr(9);
    EXPECT_TRUE(allowed.count(mine)) << mine;
    EXPECT_TRUE(allowed.count(theirs)) << theirs;
    // A round in which both were turned away or failed would leave the folder without an image.
    EXPECT_TRUE(mine == "updated" || theirs == "updated") << mine << " / " << theirs;
    const fs::path cache = ri::cache_dir(storage, ImageArch::Amd64);
    const auto held = ri::held(storage, recover_test::owner_pubkey(), key(), ImageArch::Amd64);
    ASSERT_TRUE(held) << listing(cache);
    EXPECT_EQ(slurp(cache / "current" / "restore.img"), slurp(image_));
    EXPECT_FALSE(fs::exists(cache / "incoming"));
    EXPECT_FALSE(fs::exists(cache / "previous"));
    EXPECT_TRUE(fs::is_empty(cache / "partial")) << listing(cache);
  }
  EXPECT_TRUE(child.finish(std::chrono::seconds(30)).exited_with(0));
}

// One download object living across its storage folder deleted and made again, a relative storage folder with a
// chdir during the download, and the cache folder's flush failing: each run leaves one whole held copy where the
// folder was named, and nothing anywhere else.
TEST_F(Refresh, TheCacheHoldsUnderEveryChangeOfItsFolder) {
  const auto run = [&](RestoreImageDownload& download, const std::string& storage) {
    return said_of(download.run_arch(storage, recover_test::owner_pubkey(), base(), key(), ImageArch::Amd64,
                                     nullptr));
  };
  // One object serves all three parts. It reads `hooks_` at each run, so hooks changed between
  // runs take effect.
  RestoreImageDownload download([this](const fs::path& storage_dir, const std::optional<std::string>& pubkey,
                                       const std::string& feed, const std::string& verify_key, ImageArch arch,
                                       const ri::Progress& progress) {
    return ri::refresh_arch(storage_dir, pubkey, feed, verify_key, arch, progress, hooks_);
  });
  {
    SCOPED_TRACE("folder deleted and made again");
    serve(R"({"range_file": "@IMG@"})", 512 * 1024);
    fs::create_directories(storage());
    EXPECT_EQ(run(download, storage().string()), "updated");
    // Takes the cache and everything beside it away under a living object, so nothing it keeps
    // from the first run may stand in for the folder on disk.
    fs::remove_all(storage());
    fs::create_directories(storage());
    EXPECT_EQ(run(download, storage().string()), "updated");
    expect_clean_install();
  }
  {
    SCOPED_TRACE("relative path then chdir");
    fs::remove_all(storage());
    const fs::path decoy = dir_.path() / "decoy";
    fs::create_directories(decoy);
    const fs::path before = fs::current_path();
    // From here the relative name "storage" means the fixture's own storage folder.
    fs::current_path(dir_.path());
    start(R"([{"range_file": "@IMG@", "drop_after": 100003}, {"range_file": "@IMG@"}])");
    // The transfer drops after 100,003 bytes, and in the pause the working directory moves to the
    // decoy. A path resolved again after that would put files there.
    hooks_.download_wait = [&](std::int64_t) { fs::current_path(decoy); };
    const std::string said = run(download, storage().filename().string());
    // The working directory belongs to the whole process, so it is put back before any check that
    // could leave the test.
    fs::current_path(before);
    hooks_.download_wait = [this](std::int64_t ms) { download_waits_.push_back(ms); };
    EXPECT_EQ(said, "updated");
    expect_clean_install();
    EXPECT_TRUE(fs::is_empty(decoy)) << listing(decoy);
  }
  {
    SCOPED_TRACE("folder flush failure");
    fs::remove_all(storage());
    feed_ = Feed{};
    const fs::path second = hold_one_and_offer_another();
    {
      // Fails the flush of the cache folder itself, matched by the end of its path, and lasts to
      // the end of this block so that the later run can succeed.
      const testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/" + cache().filename().string(),
                                                 EIO);
      (void)run(download, storage().string());
      // Without a flush that really failed, the checks below would say nothing about this case.
      EXPECT_GE(failing.failed(), 1);
    }
    // Whichever copy is held is whole, and no working folder is left beside it.
    const auto held = ri::held(storage(), recover_test::owner_pubkey(), key(), ImageArch::Amd64);
    ASSERT_TRUE(held) << listing(cache());
    // The test does not fix which copy survives; if it is the new one, its bytes must be complete.
    if (held->version == "2026.12.2") {
      EXPECT_EQ(slurp(cache() / "current" / "restore.img"), slurp(second));
    }
    EXPECT_FALSE(fs::exists(cache() / "incoming"));
    EXPECT_FALSE(fs::exists(cache() / "previous"));
    const std::string again = run(download, storage().string());
    // Unchanged is right if the new copy was already in place, Updated if the old one had stayed;
    // either way the second image must be held in the end.
    EXPECT_TRUE(again == "updated" || again == "unchanged") << again;
    expect_clean_install();
  }
}

}  // namespace
