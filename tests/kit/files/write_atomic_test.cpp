/*
 * Checks write_atomic against real files, reading the target back after each successful write.
 * Each test works in its own TempFolder, so the tests share no files; the temporary name they look
 * for is the target's path with ".tmp" appended. Covered are fresh and repeated writes,
 * permissions, failures and several threads writing one path.
 */
#include "kit/files/write_atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit_error.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vesk::kit;
using testing_support::TempFolder;
using testing_support::put;
using testing_support::slurp;
namespace fs = std::filesystem;


TEST(WriteAtomic, CreatesMissingFoldersAndLeavesNoTemporary) {
  TempFolder tmp;
  const fs::path target = tmp / "a/b/c/outbox.json";
  write_atomic(target, "[]");
  EXPECT_EQ(slurp(target), "[]");
  EXPECT_FALSE(fs::exists(tmp / "a/b/c/outbox.json.tmp"));

  write_atomic(target, "[1]");
  EXPECT_EQ(slurp(target), "[1]");
}

TEST(WriteAtomic, ReusesALeftoverTemporaryFile) {
  TempFolder tmp;
  const fs::path target = tmp / "prefs";
  put(target, "old");
  // The leftover is longer than the new content, so a write that reused the file without
  // truncating it would leave a tail behind "new".
  put(tmp / "prefs.tmp", "a much longer half-written leftover");
  write_atomic(target, "new");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(tmp / "prefs.tmp"));
}

// An exact mode holds under the process's mask and over a leftover temporary file; without one the mask rules.
TEST(WriteAtomic, AnExactModeHoldsWhateverTheMask) {
  TempFolder tmp;
  // The mask belongs to the whole process, so the old one is kept and put back before the
  // assertions, which may return early.
  const mode_t mask = ::umask(022);
  put(tmp / "secret.tmp", "leftover");
  fs::permissions(tmp / "secret.tmp", fs::perms(0666));
  write_atomic(tmp / "secret", "s", 0600);
  write_atomic(tmp / "plain", "p");
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "plain").c_str(), &st), 0);
  // With no mode given, 0666 less the mask 022 leaves 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteAtomic, FailureNamesTheTargetAndKeepsTheOldContent) {
  TempFolder tmp;
  put(tmp / "plain", "not a folder");
  struct Case {
    // In the first case a parent folder would have to be created beneath a regular file; in the
    // second the parent itself is that file.
    fs::path target;
  } cases[] = {{tmp / "plain/inner/x.json"}, {tmp / "plain/x.json"}};
  for (const auto& c : cases) {
    try {
      write_atomic(c.target, "data");
      ADD_FAILURE() << "wrote " << c.target;
    } catch (const KitError& e) {
      const auto* io = std::get_if<KitError::Io>(&e.value);
      ASSERT_NE(io, nullptr) << e.display();
      EXPECT_EQ(io->detail.rfind(c.target.string() + ": ", 0), 0u) << io->detail;
      // Two characters are the ": ", so a reason must follow it.
      EXPECT_GT(io->detail.size(), c.target.string().size() + 2);
    }
  }
  EXPECT_EQ(slurp(tmp / "plain"), "not a folder");

  // A rename that cannot replace its target: a folder stands at the path.
  fs::create_directories(tmp / "dir/child");
  EXPECT_THROW(write_atomic(tmp / "dir", "x"), KitError);
  EXPECT_TRUE(fs::is_directory(tmp / "dir/child"));
}

TEST(WriteAtomic, WritersOfOnePathNeverMix) {
  TempFolder tmp;
  const fs::path target = tmp / "shared.json";
  constexpr int kThreads = 4, kRounds = 15;
  std::vector<std::string> contents;
  // Thread 0 writes 100000 times 'a', thread 3 100003 times 'd': both a mixture and a wrong length
  // match no entry.
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(100'000 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // An exception leaving a thread's function would end the process, so failures are counted
        // here and checked after the joins.
        try {
          write_atomic(target, contents[t]);
        } catch (const KitError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final = slurp(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end()) << "mixed content";
}

}  // namespace
