// The session cache: frames saved once and in order, preferences, and the pruning of per-session files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "src/clock.h"
#include "src/store/cache.h"
#include "tests/support/failing_read.h"
#include "tests/support/temp_folder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

// Exercises the session cache on real files in a temporary folder: saving and loading the state,
// preferences, and the removal of files kept per session. entry and frame build the smallest
// useful state, touch makes a file of a chosen age, and inode shows whether a file was replaced.
// Each test makes its own folder and cache, and many look at the disk directly as well as asking
// the cache, since the file names and the files left behind are part of what is checked.
SessionEntry entry(std::string name, int64_t generation) {
  SessionEntry e;
  e.name = std::move(name);
  e.created = "c";
  e.generation = generation;
  return e;
}

StateFrame frame(std::vector<SessionEntry> sessions, int64_t ts = 1) {
  StateFrame f;
  f.ts = ts;
  f.sessions = std::move(sessions);
  return f;
}

// Writes a short file and then moves its modification time back by age_ms. The order matters, as
// writing afterwards would make the file new again.
void touch(const fs::path& p, int64_t age_ms) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::milliseconds(age_ms));
}

// A save that puts a new file in place of the old one shows up as a different number. The struct
// starts zeroed, so a missing file gives 0.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(KestrinCache, EmptyFolderSeedsNothing) {
  TempFolder dir;
  // The folder "files" does not exist yet, so the constructor has to create both it and the
  // "cache" folder inside.
  KestrinCache cache((dir / "files").string());
  EXPECT_TRUE(fs::is_directory(dir / "files" / "cache"));
  EXPECT_FALSE(cache.load_state());
  for (const char* key : {"prefs", "selected", "panes"}) EXPECT_FALSE(cache.read_pref(key)) << key;
}

TEST(KestrinCache, SameFrameIsWrittenOnceAndLoadsWithTsZero) {
  TempFolder dir;
  KestrinCache cache(dir.path().string());
  cache.save_state(frame({entry("claude1", 1)}, 100));
  const auto file = dir / "cache" / "state.json";
  const ino_t first = inode(file);
  // The frame's time does not count as a change. An equal inode shows that the second save did not
  // replace the file, and the time 100 from the first save loads as 0.
  cache.save_state(frame({entry("claude1", 1)}, 999));  // differs only in ts
  EXPECT_EQ(inode(file), first);
  auto loaded = cache.load_state();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ts, 0);
}

TEST(KestrinCache, StateFileThatIsNoFrameSeedsNothingAndIsReplaced) {
  // Arrays, a cut-off object, sessions of the wrong type and a bare number: some are valid JSON,
  // but none is accepted as a saved frame.
  for (const char* text : {"[]", "[\"state\",0,[]]", "{", R"({"sessions":{}})", "7"}) {
    TempFolder dir;
    KestrinCache cache(dir.path().string());
    std::ofstream(dir / "cache" / "state.json") << text;
    EXPECT_FALSE(cache.load_state()) << text;
    // Contents that cannot be parsed do not block the next save, unlike a preference file that
    // cannot be read from disk, which is left alone.
    cache.save_state(frame({entry("claude1", 1)}));
    auto loaded = cache.load_state();
    ASSERT_TRUE(loaded) << text;
    EXPECT_EQ(loaded->sessions.at(0).name, "claude1") << text;
  }
}

TEST(KestrinCache, AnOlderSaveArrivingLaterIsDropped) {
  TempFolder dir;
  KestrinCache cache(dir.path().string());
  // The numbers give the order of the frames, and the saves then arrive the other way round. Save
  // two is written first, so save one is older than what is on disk and must not replace it.
  const uint64_t one = cache.next_save_number();
  const uint64_t two = cache.next_save_number();
  cache.save_state(frame({entry("frame2", 1)}), two);
  cache.save_state(frame({entry("frame1", 1)}), one);
  ASSERT_TRUE(cache.load_state());
  EXPECT_EQ(cache.load_state()->sessions.at(0).name, "frame2");
}

TEST(KestrinCache, PreferencesRoundTripAndRemove) {
  TempFolder dir;
  KestrinCache cache(dir.path().string());
  // The key becomes part of a file name, and the space in it turns into an underscore.
  cache.write_pref("my key", std::string("v"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "pref-my_key.txt"));
  cache.write_pref("selected", std::string("claude3"));
  EXPECT_EQ(cache.read_pref("selected"), std::optional<std::string>("claude3"));
  // Writing no value deletes the file, so a later read finds nothing rather than an empty string.
  cache.write_pref("selected", std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "cache" / "pref-selected.txt"));
  EXPECT_FALSE(cache.read_pref("selected"));
}

// A preference file that is there but fails to read on disk seeds nothing and is never written over, so the
// stored value is there for the next start; the other preferences are written as ever.
TEST(KestrinCache, APreferenceThatCannotBeReadIsNeverReplaced) {
  using testing_support::FailingRead;
  for (const FailingRead kind : {FailingRead::Folder, FailingRead::Eio}) {
    SCOPED_TRACE(testing_support::name_of(kind));
    TempFolder dir;
    KestrinCache cache(dir.path().string());
    const auto prefs = dir / "cache" / "pref-prefs.txt";
    testing_support::make_failing_read(prefs, kind);
    EXPECT_FALSE(cache.read_pref("prefs"));
    EXPECT_FALSE(cache.read_pref("selected"));  // missing: an ordinary empty start
    // Neither a new value nor a removal may touch the unreadable file. Otherwise a passing disk
    // error would cost the user the stored preference.
    cache.write_pref("prefs", std::string(R"({"sort":"name"})"));
    cache.write_pref("prefs", std::nullopt);
    cache.write_pref("selected", std::string("claude3"));
    // symlink_status looks at the entry itself and does not follow a link, so the two checks
    // together show that the folder or the link put there is still in place.
    EXPECT_EQ(fs::is_directory(fs::symlink_status(prefs)), kind == FailingRead::Folder);
    EXPECT_EQ(fs::is_symlink(prefs), kind == FailingRead::Eio);
    EXPECT_EQ(cache.read_pref("selected"), std::optional<std::string>("claude3"));
    const auto entry = cache.files().read_entry("pref-prefs.txt");
    // The failed flag is what separates a file that is there but cannot be read from one that does
    // not exist. Both give no text, but only the first must be protected from writes.
    EXPECT_TRUE(entry.failed);
    EXPECT_FALSE(entry.text);
    EXPECT_FALSE(cache.files().read_entry("pref-none.txt").failed);
  }
}

// Opening the cache already removes the chat and terminal files whose names carry no "~g"
// generation, even brand-new ones. The file with the "react-" prefix has no generation either and
// stays.
TEST(KestrinCache, NewRemovesSessionFilesWithoutInstance) {
  TempFolder dir;
  fs::create_directories(dir / "cache");
  touch(dir / "cache" / "chat-claude3.json", 0);
  touch(dir / "cache" / "term-claude3.txt", 0);
  touch(dir / "cache" / "react-claude3.json", 0);
  KestrinCache cache(dir.path().string());
  EXPECT_FALSE(fs::exists(dir / "cache" / "chat-claude3.json"));
  EXPECT_FALSE(fs::exists(dir / "cache" / "term-claude3.txt"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "react-claude3.json"));
}

TEST(KestrinCache, PruneRows) {
  constexpr int64_t kDay = 86'400'000;
  struct Row {
    const char* file;
    int64_t age_ms;
    bool stays;
  };
  // A listed name with another generation goes at once, whatever its age, while an unlisted name
  // is kept for a day. The two rows near that limit stand a minute to either side, so the time the
  // test takes does not change their result.
  const Row rows[] = {
      {"chat-claude3~g6.json", 0, false},         // replaced instance
      {"chat-claude3~g7.json", 3 * kDay, true},   // listed instance, however old
      {"term-claude9~g1.txt", kDay + 60'000, false},  // unlisted, older than a day
      {"term-claude8~g1.txt", kDay - 60'000, true},   // unlisted, younger
      {"chat-a_b~g7.json", 0, true},              // "a.b" of g7 shares the safe name
      {"chat-a_b~g3.json", 0, true},              // "a_b" of g3
      {"chat-a_b~g1.json", 0, false},
      {"notes.txt", 3 * kDay, true},
  };
  TempFolder dir;
  KestrinCache cache(dir.path().string());
  for (const auto& r : rows) touch(dir / "cache" / r.file, r.age_ms);
  // "a.b" and "a_b" share one file name, so the files of both generations, 7 and 3, must survive.
  // Only generation 1, which neither session has, is removed.
  cache.prune(frame({entry("claude3", 7), entry("a.b", 7), entry("a_b", 3)}), now_ms());
  for (const auto& r : rows) EXPECT_EQ(fs::exists(dir / "cache" / r.file), r.stays) << r.file;

  // An empty list removes nothing.
  touch(dir / "cache" / "chat-old~g1.json", 5 * kDay);
  cache.prune(frame({}), now_ms());
  EXPECT_TRUE(fs::exists(dir / "cache" / "chat-old~g1.json"));
}

TEST(KestrinCache, StaleBoundaryIsExclusive) {
  constexpr int64_t kDay = 86'400'000;
  TempFolder dir;
  KestrinCache cache(dir.path().string());
  touch(dir / "cache" / "chat-x~g1.json", 0);
  touch(dir / "cache" / "chat-y~g1.json", 0);
  // Reads the time back from the file, because the limit is tested to the millisecond and has to
  // be counted from what the disk stored.
  const auto mx = *cache.files().modified_ms("chat-x~g1.json");
  // The session is not listed, so only age decides. At exactly 86,400,000 ms the file stays, and
  // one millisecond later it goes.
  cache.prune(frame({entry("other", 1)}), mx + kDay);
  EXPECT_TRUE(fs::exists(dir / "cache" / "chat-x~g1.json"));
  cache.prune(frame({entry("other", 1)}), mx + kDay + 1);
  EXPECT_FALSE(fs::exists(dir / "cache" / "chat-x~g1.json"));
}

}  // namespace
}  // namespace kestrin
