// The held restore image: reading it (the image must be whole), re-hashing it, healing an
// interrupted swap, and the small feed fetch's retries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/recover/restore_image.h"
#include "tests/src/recover/restore_image_fixtures.h"
#include "tests/support/failing_read.h"
#include "tests/support/http_peer.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace recover = kestrin::recover;
namespace ri = kestrin::recover::restore_image;
using recover::ImageArch;
using recover::RecoverError;
using recover_test::Feed;

namespace {

// Builds one held Amd64 copy on disk for each fixture test, harms it in one chosen way, and checks
// what the two readers make of it. `held` answers with a pointer or nothing, while `verify_cached`
// also hashes the image and throws a RecoverError whose text the tests compare. Both read the
// `current` folder that SetUp fills, so a test changes that folder and then asks again. The last
// two tests need no held copy: one looks at the `partial` folder, the other drives `fetch_small`
// against a loopback peer.
constexpr std::int64_t kSize = 300'000;
// Said when a needed piece is missing or the image has the wrong size, while a whole image with
// the wrong digest gets the mismatch text below.
const std::string kDamaged =
    "The restore image on this device is damaged. Connect to Wi-Fi and open Recover again to fetch a fresh copy.";
const std::string kMismatch =
    "The restore image on this device does not match its signature. Connect to Wi-Fi and open Recover again to fetch a "
    "fresh copy.";

std::string key() { return recover_test::Keys::get().verify_key_b64(); }
// Typed as an optional because the readers take the owner's key that way; no key stands for a
// signed-out user.
std::optional<std::string> me() { return recover_test::owner_pubkey(); }

class CountingBytes final : public recover::RestoreBytes {
 public:
  // Gets a running total, not the size of the last chunk: the first test expects the last value to
  // be the whole image size.
  void bytes(std::int64_t done) override { seen.push_back(done); }
  std::vector<std::int64_t> seen;
};

class HeldCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.path() / "image.img";
    // The image has to be written first, because its digest goes into the signed pointer and
    // manifest.
    feed_ = Feed::make(recover_test::write_image(image_, kSize, 1), kSize);
    current_ = ri::cache_dir(storage(), ImageArch::Amd64) / "current";
    feed_.hold_in(current_, image_);
  }
  fs::path storage() const { return dir_.path() / "storage"; }
  // Gives "ok" whenever nothing is thrown, so it covers both a verified copy and no copy at all. A
  // test that must tell the two apart looks at the return value of `verify_cached` itself.
  std::string verify_error() {
    try {
      ri::verify_cached(storage(), me(), key(), ImageArch::Amd64, nullptr);
      return "ok";
    } catch (const RecoverError& e) {
      return e.display();
    }
  }

  testing_support::TempFolder dir_;
  fs::path image_, current_;
  Feed feed_;
};

TEST_F(HeldCopy, AWholeCopyReadsAndHashes) {
  const auto held = ri::held(storage(), me(), key(), ImageArch::Amd64);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->bytes, kSize);
  EXPECT_EQ(held->sha256, feed_.sha256);
  CountingBytes counter;
  const auto cached = ri::verify_cached(storage(), me(), key(), ImageArch::Amd64, &counter);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->pointer, *held);
  EXPECT_EQ(cached->file, (current_ / "restore.img").string());
  ASSERT_FALSE(counter.seen.empty());
  // The image is read in 65,536-byte chunks. 300,000 is four of them (262,144) and a rest of
  // 37,856, so the closing total also shows that a short last chunk is counted.
  EXPECT_EQ(counter.seen.front(), 65'536);
  EXPECT_EQ(counter.seen.back(), kSize);
  // Other architectures have their own folders, and nothing is held there.
  EXPECT_FALSE(ri::held(storage(), me(), key(), ImageArch::Arm64));
  // The copy is whole, but without the owner's key its co-signature cannot be checked, so it does
  // not count as held.
  EXPECT_FALSE(ri::held(storage(), std::nullopt, key(), ImageArch::Amd64));
}

TEST_F(HeldCopy, AnImageThatIsNotWholeMeansNothingIsHeld) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Row> rows = {
      {"one byte short", [](const fs::path& img) { fs::resize_file(img, kSize - 1); }},
      {"one byte long", [](const fs::path& img) { fs::resize_file(img, kSize + 1); }},
      {"deleted", [](const fs::path& img) { fs::remove(img); }},
      {"a folder",
       [](const fs::path& img) {
         // The file has to go first, since a folder cannot be created where a regular file stands.
         fs::remove(img);
         fs::create_directory(img);
       }},
  };
  for (const auto& row : rows) {
    // The damage lasts on disk, so every row starts from a freshly written copy.
    fs::remove_all(current_);
    feed_.hold_in(current_, image_);
    row.damage(current_ / "restore.img");
    // The same damage shows in two ways: `held` quietly answers nothing, `verify_cached` throws
    // with words for the screen.
    EXPECT_FALSE(ri::held(storage(), me(), key(), ImageArch::Amd64)) << row.what;
    EXPECT_EQ(verify_error(), kDamaged) << row.what;
  }
}

// A file of the held copy that is there but fails to read on disk: no sign of damage, and nothing is removed.
TEST_F(HeldCopy, AFileThatCannotBeReadIsAFailureNotDamage) {
  using testing_support::FailingRead;
  const struct {
    const char* file;
    FailingRead kind;
    const char* words;
  } rows[] = {
      {"manifest.json", FailingRead::Eio, "Input/output error"},
      {"pointer.json.sig", FailingRead::Folder, "Is a directory"},
      {"manifest.json.sig", FailingRead::Eio, "Input/output error"},
  };
  for (const auto& row : rows) {
    fs::remove_all(current_);
    feed_.hold_in(current_, image_);
    testing_support::make_failing_read(current_ / row.file, row.kind);
    EXPECT_EQ(verify_error(),
              std::string("The restore image on this device could not be read (") + row.words + "). Try again.")
        << row.file;
    EXPECT_FALSE(ri::held(storage(), me(), key(), ImageArch::Amd64)) << row.file;
    // The image must outlive a read failure: if it were deleted here, a passing disk error would
    // cost a full download.
    EXPECT_TRUE(fs::is_regular_file(current_ / "restore.img")) << row.file;
  }
}

TEST_F(HeldCopy, AFlippedByteFailsTheHashAndTheImageGoes) {
  // The size stays right, so no size check can notice this; it takes the hash.
  recover_test::flip_byte(current_ / "restore.img", kSize / 2);
  EXPECT_EQ(verify_error(), kMismatch);
  EXPECT_FALSE(fs::exists(current_ / "restore.img"));
  EXPECT_FALSE(ri::held(storage(), me(), key(), ImageArch::Amd64));
  // The first verify deleted the image, so the second finds a piece missing and says damaged
  // instead of mismatch.
  EXPECT_EQ(verify_error(), kDamaged);
}

TEST_F(HeldCopy, MissingPiecesOfTheCopy) {
  // The pieces go one after another without being put back, so each expectation is for everything
  // removed so far. The lost manifest signature outranks the lost co-signature, and with the
  // pointer gone nothing counts as held.
  fs::remove(current_ / "manifest.json.nostr.json");
  EXPECT_EQ(verify_error(),
            "The restore image on this device has no co-signature from Orik. Connect to Wi-Fi and tap Fetch now.");
  EXPECT_FALSE(ri::held(storage(), me(), key(), ImageArch::Amd64));
  fs::remove(current_ / "manifest.json.sig");
  EXPECT_EQ(verify_error(), kDamaged);
  fs::remove(current_ / "pointer.json");
  EXPECT_EQ(verify_error(), "ok");  // nothing held: none, no error
  EXPECT_FALSE(ri::verify_cached(storage(), me(), key(), ImageArch::Amd64, nullptr));
}

TEST_F(HeldCopy, AReadPutsAnInterruptedSwapBack) {
  const fs::path cache = current_.parent_path();
  // This is how the folder looks when a swap stops after the held copy was set aside and before
  // the new one went in.
  fs::rename(current_, cache / "previous");
  EXPECT_TRUE(ri::held(storage(), me(), key(), ImageArch::Amd64));
  // `held` is more than a lookup: it renames `previous` back to `current` on disk before it
  // answers.
  EXPECT_TRUE(fs::is_directory(current_));
  EXPECT_FALSE(fs::exists(cache / "previous"));
}

TEST_F(HeldCopy, APartialDownloadIsSeenOnlyWithBytes) {
  const fs::path partial = ri::cache_dir(storage(), ImageArch::Arm64) / "partial";
  EXPECT_FALSE(ri::has_partial(storage(), ImageArch::Arm64));
  fs::create_directories(partial);
  // An empty file has nothing to resume from, so it must not be shown as a started download.
  testing_support::put(partial / "a.img", "");
  EXPECT_FALSE(ri::has_partial(storage(), ImageArch::Arm64));
  testing_support::put(partial / "b.img", "x");
  EXPECT_TRUE(ri::has_partial(storage(), ImageArch::Arm64));
}

TEST(RestoreImageFetch, RetriesThreeTimesThenGivesUpAndA404AtOnce) {
  testing_support::TempFolder dir;
  const std::string routes = recover_test::write_routes(dir.path(), R"({
    "/feed/current.json": {"status": 503},
    "/feed/gone.json": {"status": 404}
  })");
  kestrin_test::HttpPeer peer(kestrin_test::HttpPeer::Routes{routes});
  std::vector<std::int64_t> waits;
  // Records the pause instead of sleeping, which spares the test the 9 seconds that 1500, 3000 and
  // 4500 ms add up to.
  const auto wait = [&](std::int64_t ms) { waits.push_back(ms); };
  try {
    ri::fetch_small(peer.base() + "/feed/", "current.json", wait);
    // FAIL returns from the test, so a fetch that unexpectedly succeeds does not run on into the
    // later checks.
    FAIL() << "no error";
  } catch (const RecoverError& e) {
    EXPECT_EQ(e.display(),
              "Could not reach media.vesk.app (media.vesk.app answered 503 for current.json). Check the internet "
              "connection; it will try again by itself.");
    EXPECT_TRUE(std::holds_alternative<RecoverError::Unreachable>(e.value));
  }
  // The pause grows by 1500 ms with every retry, and after the third the error goes to the caller.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1500, 3000, 4500}));
  waits.clear();
  try {
    ri::fetch_small(peer.base() + "/feed/", "gone.json", wait);
    FAIL() << "no error";
  } catch (const RecoverError& e) {
    EXPECT_EQ(e.display(), "media.vesk.app has no gone.json");
  }
  EXPECT_TRUE(waits.empty());
  // Nothing listening: the transport's words stand in the message.
  waits.clear();
  try {
    ri::fetch_small("http://127.0.0.1:9/feed/", "current.json", wait);
    FAIL() << "no error";
  } catch (const RecoverError& e) {
    // Just the start is compared, because the part in brackets is the transport's own wording.
    EXPECT_TRUE(e.display().starts_with("Could not reach media.vesk.app (")) << e.display();
  }
  EXPECT_EQ(waits.size(), 3u);
}

}  // namespace
