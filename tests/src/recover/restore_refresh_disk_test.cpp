// A restore refresh as a shell runs it (the exported RestoreImageDownload on the current instance's feed, served
// from 127.0.0.1) while the disk refuses a flush: the image's own (at the download's end, or at the install of a
// download kept from before) or the cache folder's at either step of the swap. Each refresh that meets a refused
// flush fails with "Could not store the new restore image", keeps the held image whole in `current` and leaves no
// `previous`; only bytes the disk confirmed are kept for the next refresh, which then swaps the new image in.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "src/api/instance.h"
#include "src/recover/restore_download.h"
#include "src/recover/restore_image.h"
#include "tests/src/recover/restore_image_fixtures.h"
#include "tests/support/ffi_support.h"
#include "tests/support/file_faults.h"
#include "tests/support/http_peer.h"
#include "tests/support/temp_folder.h"

namespace restore_refresh_disk {
namespace {

namespace fs = std::filesystem;
namespace recover = kestrin::recover;
namespace ri = kestrin::recover::restore_image;
using recover::DownloadResult;
using recover::ImageArch;
using recover_test::Feed;

constexpr std::int64_t kSize = 128 * 1024;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The current instance's disaster-recovery base on a loopback peer, serving two images (2026.10.1 and 2026.11.1,
// each with its manifest and co-signature) and the pointer of the one published now.
class RestoreDisk : public ::testing::Test {
 protected:
  RestoreDisk() {
    std::string routes = "{";
    for (std::size_t i = 0; i < 2; ++i) {
      const fs::path folder = dir_ / ("feed-" + std::to_string(i));
      fs::create_directories(folder);
      images_[i] = folder / "image.img";
      feeds_[i] =
          Feed::make(recover_test::write_image(images_[i], kSize, 3 + i), kSize, i == 0 ? "2026.10.1" : "2026.11.1",
                     i == 0 ? "2026-10-01T10:00:00Z" : "2026-11-01T10:00:00Z");
      feeds_[i].write_to(folder);
      const std::string entries = replace_all(feeds_[i].small_routes(folder), "\"/feed/", "\"/dr/restore-image/");
      // The pointer's two routes serve the files `publish` writes.
      for (std::size_t at = 0, end; at < entries.size(); at = end + 2) {
        end = std::min(entries.find(",\n", at), entries.size());
        const std::string entry = entries.substr(at, end - at);
        if (entry.find("current.json") == std::string::npos) routes += entry + ",\n";
      }
      routes +=
          "\"/dr/restore-image/" + feeds_[i].image_name + "\": {\"range_file\": \"" + images_[i].string() + "\"},\n";
    }
    routes += "\"/dr/restore-image/current.json\": {\"file\": \"" + (dir_ / "current.json").string() + "\"},\n";
    routes += "\"/dr/restore-image/current.json.sig\": {\"file\": \"" + (dir_ / "current.json.sig").string() + "\"}}";
    peer_ = std::make_unique<kestrin_test::HttpPeer>(
        kestrin_test::HttpPeer::Routes{recover_test::write_routes(dir_.path(), routes)});
    kestrin::InstanceManifest instance = kestrin::instance_default();
    instance.api = "https://api.restore-disk.example";  // another instance than the built-in one, with its own key
    instance.dr_base = peer_->base() + "/dr/";
    instance.dr_key = recover_test::Keys::get().verify_key_b64();
    kestrin::instance_select(instance);
  }
  ~RestoreDisk() override { kestrin::instance_select(kestrin::instance_default()); }

  // Publishes the feed's image `i` (0: 2026.10.1, 1: 2026.11.1) as its current one.
  void publish(std::size_t i) {
    testing_support::put(dir_ / "current.json", feeds_[i].pointer);
    testing_support::put(dir_ / "current.json.sig", feeds_[i].pointer_sig);
    published_ = i;
  }

  // One refresh of the Amd64 image through the exported download: "updated <version>", "unchanged <version>" or
  // the error's screen line.
  std::string run() {
    auto st = kestrin_test::fresh_status();
    void* download = kestrin_ffi_kestrin_core_fn_constructor_restoreimagedownload_shared(&st);
    const auto result = kestrin_test::decoded<std::optional<DownloadResult>>(
        kestrin_ffi_kestrin_core_fn_method_restoreimagedownload_run(
            download, kestrin_test::buffer_of(storage().string()),
            kestrin_test::encoded(std::optional<std::string>(recover_test::owner_pubkey())),
            kestrin_test::encoded(ImageArch::Amd64), kestrin_test::encoded(std::optional<std::uint64_t>()), &st));
    if (st.code != 0) return "call failed: " + kestrin_test::fault_text(st);
    if (!result) return "turned away";
    if (result->error) return result->error->display();
    if (const auto* updated = std::get_if<recover::RefreshOutcome::Updated>(&result->outcome->value)) {
      return "updated " + updated->pointer.version;
    }
    return "unchanged " + std::get<recover::RefreshOutcome::Unchanged>(result->outcome->value).pointer.version;
  }

  // The held copy's version, once its image hashes to its signed digest; what went wrong otherwise.
  std::string held() const {
    try {
      const auto cached = ri::verify_cached(storage(), recover_test::owner_pubkey(),
                                            recover_test::Keys::get().verify_key_b64(), ImageArch::Amd64, nullptr);
      return cached ? cached->pointer.version : "nothing held";
    } catch (const recover::RecoverError& e) {
      return e.display();
    }
  }

  fs::path storage() const { return dir_ / "storage"; }
  fs::path cache() const { return ri::cache_dir(storage(), ImageArch::Amd64); }
  fs::path partial() const { return cache() / "partial" / (feeds_[published_].sha256 + ".img"); }

  testing_support::TempFolder dir_;
  Feed feeds_[2];
  fs::path images_[2];
  std::size_t published_ = 0;
  std::unique_ptr<kestrin_test::HttpPeer> peer_;
};

TEST_F(RestoreDisk, ARefusedFlushOfTheNewImageKeepsTheHeldOne) {
  const std::string not_stored = "Could not store the new restore image. Keep the copy you have.";
  struct Row {
    const char* name;
    testing_support::FileCall call;
    const char* path_end;  // of the flush that fails; none: no fault
    int pass_first;        // such flushes that succeed before the first that fails
    bool download_kept;    // the new image was downloaded whole by an earlier refresh
    std::string said;
    bool partial_kept;  // the verified download stays for the next refresh
  };
  const Row rows[] = {
      {"no fault", testing_support::FileCall::Fsync, nullptr, 0, false, "updated 2026.11.1", false},
      {"EIO on every flush of the image", testing_support::FileCall::Fsync, ".img", 0, false,
       "Could not store the new restore image (" + std::string(std::strerror(EIO)) + "). Keep the copy you have.",
       false},
      {"EIO on the image's flush at the install", testing_support::FileCall::Fsync, ".img", 0, true, not_stored, false},
      {"EIO on the cache folder's flush as the held copy is set aside", testing_support::FileCall::Fsync,
       "/restore-image", 1, false, not_stored, true},
      {"EIO on the cache folder's flush as the new copy goes in", testing_support::FileCall::Fsync, "/restore-image", 2,
       false, not_stored, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(storage());
    fs::create_directories(storage());
    publish(0);
    ASSERT_EQ(run(), "updated 2026.10.1");
    publish(1);
    if (row.download_kept) {
      fs::create_directories(partial().parent_path());
      fs::copy_file(images_[1], partial());
    }
    {
      std::optional<testing_support::FailingCall> failing;
      if (row.path_end != nullptr) failing.emplace(row.call, row.path_end, EIO, row.pass_first);
      EXPECT_EQ(run(), row.said);
      if (failing) {
        EXPECT_GE(failing->failed(), 1);
      }
    }
    const bool failed = row.path_end != nullptr;
    EXPECT_EQ(held(), failed ? "2026.10.1" : "2026.11.1");
    EXPECT_FALSE(fs::exists(cache() / "previous"));
    EXPECT_FALSE(fs::exists(cache() / "incoming"));
    EXPECT_EQ(fs::exists(partial()), row.partial_kept);
    if (!failed) continue;
    // The disk takes flushes again: the next refresh swaps the new image in, fetching only what was not kept.
    EXPECT_EQ(run(), "updated 2026.11.1");
    EXPECT_EQ(held(), "2026.11.1");
    EXPECT_FALSE(fs::exists(cache() / "previous"));
  }
}

}  // namespace
}  // namespace restore_refresh_disk
