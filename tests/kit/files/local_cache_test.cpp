/*
 * Checks a cache that keeps each entry as a file named by its key in a "cache" folder, and the
 * helpers that build and split keys. Reading is lenient: a bad key, a missing entry, text that is
 * not UTF-8 or an unusable folder all read as nothing. Writing is strict and throws, with
 * InvalidInput for a bad key and Io when the folder cannot be used. The tests place or inspect
 * files directly beside the cache to show what really reached the disk. The key helpers are pure
 * string functions, tested with tables.
 */
#include "kit/files/local_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kit/kit_error.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vesk::kit;
using testing_support::TempFolder;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Does not make the parent folder and does not report a failed open, so the folder has to exist
// before the call.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sorted, because directory iteration has no fixed order and two listings are compared.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalCache, RefusesBadKeysBeforeTouchingAnyFile) {
  TempFolder tmp;
  LocalCache cache(tmp.path());
  put(tmp / "cache/.x", "hidden");
  // Taken after the hidden file is in place, so the last check shows that no refused key added or
  // removed anything, ".x" included.
  const auto before = tree(tmp.path());
  struct Case {
    std::string key, detail;
  } cases[] = {
      {"", R"(bad cache key "")"},
      {".x", R"(bad cache key ".x")"},
      {"../escape", R"(bad cache key "../escape")"},
      {"a/b", R"(bad cache key "a/b")"},
      {"a\\b", R"(bad cache key "a\\b")"},
      {"a\0b"s, R"(bad cache key "a\0b")"},
      {"\"q\n/", R"(bad cache key "\"q\n/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(cache.read(c.key), std::nullopt);
    EXPECT_EQ(cache.modified_ms(c.key), std::nullopt);
    // The plus signs turn both lambdas into the same function pointer type, which the braced list
    // needs.
    for (auto write : {+[](LocalCache& lc, const std::string& k) { lc.write(k, "v"); },
                       +[](LocalCache& lc, const std::string& k) { lc.write_if_changed(k, "v"); }}) {
      try {
        write(cache, c.key);
        ADD_FAILURE() << "accepted";
      } catch (const KitError& e) {
        EXPECT_EQ(e.value, KitError::Value{KitError::InvalidInput{c.detail}});
      }
    }
    EXPECT_THROW(cache.path(c.key), KitError);
    // Removing a bad key is silent, unlike path and the writes, which throw.
    cache.remove(c.key);
  }
  EXPECT_EQ(tree(tmp.path()), before);
}

TEST(LocalCache, StoresUnderTheKeyItself) {
  TempFolder tmp;
  LocalCache cache(tmp.path());
  // A key that ends in ".tmp" can be stored and read, although keys() leaves it out.
  for (std::string key : {"state.json", "with space", "Café ünï", "ends.tmp"}) {
    cache.write(key, "text of " + key);
    EXPECT_TRUE(fs::is_regular_file(tmp / ("cache/" + key))) << key;
    EXPECT_EQ(cache.read(key), "text of " + key);
  }
  EXPECT_EQ(cache.read("never"), std::nullopt);
  cache.remove("never");
  cache.remove("state.json");
  EXPECT_EQ(cache.read("state.json"), std::nullopt);
}

TEST(LocalCache, WriteIfChangedLeavesEqualTextAlone) {
  TempFolder tmp;
  LocalCache cache(tmp.path());
  cache.write("prefs", "same");
  // A day back, so that any rewrite shows as a different time however coarse the file system's
  // clock is.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(tmp / "cache/prefs", past);

  EXPECT_FALSE(cache.write_if_changed("prefs", "same"));
  EXPECT_EQ(fs::last_write_time(tmp / "cache/prefs"), past);

  EXPECT_TRUE(cache.write_if_changed("prefs", "other"));
  EXPECT_EQ(cache.read("prefs"), "other");
  EXPECT_NE(fs::last_write_time(tmp / "cache/prefs"), past);
}

TEST(LocalCache, NonUtf8EntryReadsAsNothingAndIsRewritten) {
  TempFolder tmp;
  LocalCache cache(tmp.path());
  put(tmp / "cache/bad", "\xff\xfe");
  EXPECT_EQ(cache.read("bad"), std::nullopt);
  // The bytes are the same as those on disk, but the entry reads as nothing, so it counts as
  // changed and is written.
  EXPECT_TRUE(cache.write_if_changed("bad", "\xff\xfe"));
  // The first two bytes of a three-byte character: a cut sequence is refused as well.
  put(tmp / "cache/half", "\xe2\x82");
  EXPECT_EQ(cache.read("half"), std::nullopt);
}

TEST(LocalCache, KeysAreSortedAndSkipTemporaryFiles) {
  TempFolder tmp;
  LocalCache cache(tmp.path());
  for (std::string key : {"a.txt", "a", "B", "x.tmp"}) cache.write(key, "v");
  put(tmp / "cache/.dot", "stray");
  fs::create_directory(tmp / "cache/sub");
  put(tmp / "cache/stale.tmp", "leftover");
  // The order is by byte value: "." before "B" before "a". Both ".tmp" names are left out, the one
  // written through the cache included, while the stray dot file and the folder are listed.
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{".dot", "B", "a", "a.txt", "sub"}));
}

TEST(LocalCache, ModifiedMs) {
  TempFolder tmp;
  LocalCache cache(tmp.path());
  cache.write("k", "v");
  const auto file = tmp / "cache/k";
  const auto at = [&](int64_t ms) {
    // Rounds down to whole seconds, since the nanoseconds in a timespec may not be negative. For
    // -5000 this gives -5 with no remainder; -1 would give -1 second and 999 ms.
    const int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const timespec when{static_cast<time_t>(sec), static_cast<long>((ms - sec * 1000) * 1'000'000)};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  at(1'700'000'000'123);
  EXPECT_EQ(cache.modified_ms("k"), 1'700'000'000'123);
  at(-5'000);
  // A time before 1970 reads as nothing, the same as a missing entry.
  EXPECT_EQ(cache.modified_ms("k"), std::nullopt);
  EXPECT_EQ(cache.modified_ms("missing"), std::nullopt);
}

TEST(LocalCache, UnusableFolderReadsNothingAndFailsWrites) {
  TempFolder tmp;
  put(tmp / "files", "a plain file where the folder should be");
  // Building the cache over a plain file does not throw; only the write reports the problem.
  LocalCache cache(tmp / "files");
  EXPECT_EQ(cache.read("k"), std::nullopt);
  EXPECT_TRUE(cache.keys().empty());
  try {
    cache.write("k", "v");
    ADD_FAILURE();
  } catch (const KitError& e) {
    const auto* io = std::get_if<KitError::Io>(&e.value);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->detail.rfind((tmp / "files/cache/k").string() + ": ", 0), 0u) << io->detail;
  }
}

// One underscore replaces each character, not each byte: the two Japanese characters take six
// bytes and give "__". Letters, digits, "_" and "-" in the table stay as they are.
TEST(CacheKeys, Safe) {
  struct Case {
    std::string in, out;
  } cases[] = {{"Café 1", "Caf__1"}, {"a.b~c", "a_b_c"}, {"a~b", "a_b"}, {"x_y-Z9", "x_y-Z9"},
               {"", ""},           {"🙂", "_"},         {"日本", "__"}};
  for (const auto& c : cases) EXPECT_EQ(cache::safe(c.in), c.out) << c.in;
}

TEST(CacheKeys, InstanceKeyRoundTrip) {
  EXPECT_EQ(cache::instance_key("p", "build 7", "x.y", "json"), "p-build_7~x_y.json");
  const auto key = cache::instance_key("p", "a~b", "c", "txt");
  EXPECT_EQ(key, "p-a_b~c.txt");
  // What comes back is the replaced form "a_b", not the original "a~b".
  EXPECT_EQ(cache::parse_instance_key(key, "p", "txt"), std::pair("a_b"s, "c"s));
}

TEST(CacheKeys, ParseInstanceKey) {
  using Parts = std::optional<std::pair<std::string, std::string>>;
  // The split is at the last "~", so "a~b~c" gives "a~b" and "c". The second part may be empty but
  // the first may not, and both the prefix with its dash and the dot before the extension must be
  // there.
  struct Case {
    std::string key;
    Parts parts;
  } cases[] = {
      {"p-a~.txt", std::pair("a"s, ""s)},
      {"p-a~b~c.txt", std::pair("a~b"s, "c"s)},
      {"p-~c.txt", std::nullopt},
      {"p-abc.txt", std::nullopt},
      {"q-a~c.txt", std::nullopt},
      {"p-a~c.json", std::nullopt},
      {"p-a~ctxt", std::nullopt},
      {"pa~c.txt", std::nullopt},
      {"p-", std::nullopt},
      {"p", std::nullopt},
      {"p-.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::parse_instance_key(c.key, "p", "txt"), c.parts) << c.key;
}

}  // namespace
