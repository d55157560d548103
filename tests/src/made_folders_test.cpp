// Every folder the library makes through the one folder mechanism is on the disk before anything goes into it: its
// name flushed in its parent, so a power cut right after the maker returned keeps it (and what was then flushed into
// it). A parent that refuses the flush fails the maker with the refusal and leaves no folder standing, so that the
// same call made again flushes it anew. (The device agent's state folder, made the same way, is in
// device_agent_disk_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "kit/files/folder.h"
#include "kit/files/write_atomic.h"
#include "kit/kit_error.h"
#include "src/recover/refresh_lock.h"
#include "tests/support/file_faults.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_folder.h"

namespace made_folders {

namespace fs = std::filesystem;
namespace ri = kestrin::recover::restore_image;
using vesk::kit::Folder;
using vesk::kit::KitError;

struct Maker {
  const char* name;
  // Makes `below` (missing, with its parent) by the library's own call; true when the call reported success.
  std::function<bool(const fs::path& below)> make;
  // Whether the library made it (false: the seam's control, a folder made around the mechanism).
  bool through_folder = true;
  // Whether the maker wrote "text" into `below`/file.
  bool wrote_file = false;
};

bool try_open(const fs::path& folder) {
  int error = 0;
  return Folder::try_open(folder, 0700, error) != nullptr;
}

bool written_into(const fs::path& folder) {
  try {
    vesk::kit::write_atomic(folder / "file", "text");
    return true;
  } catch (const KitError&) {
    return false;
  }
}

bool refresh_lock_taken(const fs::path& folder) {
  const auto held = ri::RefreshLock::try_take(folder);
  return held.has_value() && fs::is_directory(folder);
}

const Maker kMakers[] = {
    {"Folder::try_open (the device agent's state folder, a chat's or an outbox's folder)", try_open},
    {"write_atomic's missing parents", written_into, true, true},
    {"the restore cache, made by taking its refresh lock", refresh_lock_taken},
    {"control: std::filesystem::create_directories, around the mechanism",
     [](const fs::path& folder) { return fs::create_directories(folder); }, false},
};

// A power cut right after the maker returned: the folder and its parent are there, and so is a file the maker
// wrote into it; made around the mechanism, the cut takes the folder away (the seam sees what is not flushed).
TEST(MadeFolders, AFolderTheLibraryMadeLastsAPowerCut) {
  for (const Maker& maker : kMakers) {
    SCOPED_TRACE(maker.name);
    testing_support::TempFolder tmp;
    const fs::path root = tmp / "root";
    fs::create_directory(root);
    testing_support::PowerCut power(root.string());
    const fs::path made = root / "parent" / "made";
    ASSERT_TRUE(maker.make(made));
    power.cut();
    EXPECT_EQ(fs::is_directory(made), maker.through_folder);
    if (maker.wrote_file) {
      EXPECT_EQ(testing_support::slurp(made / "file"), "text");
    }
  }
}

// The parent refuses the flush of the new name (EIO on its fsync): the maker reports the refusal and no folder is
// left there; the same call with the disk well again makes it, and a power cut then keeps it.
TEST(MadeFolders, AParentThatRefusesTheFlushFailsTheMakerAndLeavesNoFolder) {
  for (const Maker& maker : kMakers) {
    if (!maker.through_folder) continue;
    SCOPED_TRACE(maker.name);
    testing_support::TempFolder tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(root / "refusing");
    const fs::path made = root / "refusing" / "made";
    {
      const testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/refusing", EIO);
      EXPECT_FALSE(maker.make(made));
      EXPECT_GE(failing.failed(), 1);
    }
    EXPECT_FALSE(fs::exists(made)) << "a folder whose name the disk refused was left standing";
    testing_support::PowerCut power(root.string());
    ASSERT_TRUE(maker.make(made));
    power.cut();
    EXPECT_TRUE(fs::is_directory(made));
  }
}

// The refusal's text: KitError::Io naming the folder (or, for write_atomic, the file it was asked to write) with
// the system's text, its error_number the errno.
TEST(MadeFolders, TheRefusalNamesTheFolder) {
  testing_support::TempFolder tmp;
  fs::create_directories(tmp / "refusing");
  const fs::path made = tmp / "refusing" / "made";
  const testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/refusing", EIO);
  int error = 0;
  EXPECT_EQ(Folder::try_open(made, 0700, error), nullptr);
  EXPECT_EQ(error, EIO);
  try {
    Folder::open(made);
    ADD_FAILURE() << "opened a folder whose name the disk refused";
  } catch (const KitError& e) {
    const auto* io = std::get_if<KitError::Io>(&e.value);
    ASSERT_NE(io, nullptr) << e.display();
    EXPECT_EQ(io->detail, made.string() + ": " + std::strerror(EIO));
    EXPECT_EQ(e.error_number, EIO);
  }
}

}  // namespace made_folders
