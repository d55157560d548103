// The opened folder: one per folder in the process whatever path names it, its lock nesting in a thread and
// holding off the others, its file steps through the descriptor, and a write that fails when the folder cannot be
// flushed.
#include "kit/files/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kit/files/write_atomic.h"
#include "kit/kit_error.h"
#include "tests/support/file_faults.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vesk::kit;
using testing_support::TempFolder;
namespace fs = std::filesystem;

TEST(Folder, EverySpellingOfOneFolderIsOneObject) {
  TempFolder tmp;
  fs::create_directories(tmp / "a" / "b");
  fs::create_directory_symlink(tmp / "a", tmp / "link");
  const auto plain = Folder::open(tmp / "a");
  const fs::path spellings[] = {tmp / "a", tmp / "link", tmp.path() / "a" / "b" / "..", tmp.path() / "." / "a"};
  for (const auto& spelling : spellings) EXPECT_EQ(Folder::open(spelling), plain) << spelling;
  EXPECT_NE(Folder::open(tmp / "a" / "b"), plain);
  EXPECT_EQ(plain->path(), tmp / "a");

  // Renamed while open: the object follows the folder, and a new folder at the old path is another one.
  fs::rename(tmp / "a", tmp / "moved");
  fs::create_directories(tmp / "a");
  EXPECT_EQ(Folder::open(tmp / "moved"), plain);
  EXPECT_NE(Folder::open(tmp / "a"), plain);
  plain->write_atomic("x", "through the descriptor", std::nullopt, "x");
  EXPECT_EQ(testing_support::slurp(tmp / "moved" / "x"), "through the descriptor");
}

TEST(Folder, AMissingFolderIsMadeOnlyWhenAsked) {
  TempFolder tmp;
  int error = 0;
  EXPECT_EQ(Folder::try_open(tmp / "p" / "q", 0700, error, false), nullptr);
  EXPECT_EQ(error, ENOENT);
  const mode_t mask = ::umask(022);
  const auto made = Folder::try_open(tmp / "p" / "q", 0700, error);
  ::umask(mask);
  ASSERT_NE(made, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "p" / "q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  testing_support::put(tmp / "file", "");
  try {
    Folder::open(tmp / "file" / "inner");
    ADD_FAILURE() << "opened a folder below a file";
  } catch (const KitError& e) {
    const auto* io = std::get_if<KitError::Io>(&e.value);
    ASSERT_NE(io, nullptr) << e.display();
    EXPECT_EQ(io->detail.rfind((tmp / "file" / "inner").string() + ": ", 0), 0u) << io->detail;
  }
}

TEST(Folder, TheLockNestsInAThreadAndHoldsOffTheOthers) {
  TempFolder tmp;
  const auto folder = Folder::open(tmp.path());
  std::atomic<bool> held{false}, released{false}, overlapped{false};
  std::thread holder([&] {
    const Folder::Lock outer = folder->lock();
    const Folder::Lock inner = folder->lock();  // would never return if the holds did not nest
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
  });
  while (!held) std::this_thread::yield();
  {
    const Folder::Lock mine = Folder::open(tmp.path())->lock();
    overlapped = !released;
  }
  holder.join();
  EXPECT_FALSE(overlapped);
  // A lock file apart from the folder's lock: a second taker, of this process too, finds it held.
  const auto first = folder->try_take("turn.lock");
  ASSERT_TRUE(first);
  EXPECT_FALSE(folder->try_take("turn.lock"));
  const Folder::Lock alongside = folder->lock();
}

// A write whose folder cannot be flushed may be gone after a power cut: it fails, as a file flush that fails does.
TEST(Folder, AWriteWhoseFolderCannotBeFlushedFails) {
  TempFolder tmp;
  const fs::path target = tmp / "held" / "state.json";
  write_atomic(target, "old");
  const testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/held", EIO);
  try {
    write_atomic(target, "new");
    ADD_FAILURE() << "reported success";
  } catch (const KitError& e) {
    const auto* io = std::get_if<KitError::Io>(&e.value);
    ASSERT_NE(io, nullptr) << e.display();
    EXPECT_EQ(io->detail, target.string() + ": " + std::strerror(EIO));
  }
  EXPECT_EQ(failing.failed(), 1);
}

// A removal whose folder flush was refused has happened all the same: its retry, through another object of the
// folder once the first was let go, finds nothing to remove, and reports it done only once the folder is flushed.
// A power cut then keeps the removal.
TEST(Folder, ARefusedFlushStaysRefusedUntilOneSucceeds) {
  TempFolder tmp;
  fs::create_directories(tmp / "held");
  testing_support::put(tmp / "held" / "a", "kept before");
  testing_support::PowerCut power(tmp.path().string());
  FolderId id;
  {
    const testing_support::FailingCall failing(testing_support::FileCall::Fsync, "/held", EIO);
    const auto first = Folder::open(tmp / "held");
    id = first->id();
    EXPECT_EQ(first->remove("a"), EIO);
    EXPECT_EQ(first->remove("a"), EIO) << "still refused";
    EXPECT_EQ(first->settle(), EIO);
  }
  EXPECT_TRUE(flush_owed(id));
  EXPECT_EQ(Folder::open(tmp / "held")->remove("a"), ENOENT);
  EXPECT_FALSE(flush_owed(id));
  EXPECT_EQ(Folder::open(tmp / "held")->settle(), 0);
  power.cut();
  EXPECT_FALSE(fs::exists(tmp / "held" / "a"));
}

}  // namespace
