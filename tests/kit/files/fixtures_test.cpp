/*
 * Checks that fixtures are read by name from one folder, as text or as parsed JSON, and that each
 * kind of failure has its own error. Every test gets a fresh temporary folder with the fixture
 * root "fx" inside it, so a file can also be placed just outside the root. Tests lay out files
 * with put, call the reader, and use failure_of to turn a thrown KitError into a value that can be
 * compared. Bad names give InvalidInput, unreadable files give Io, and text that does not parse as
 * the wanted type gives Json.
 */
#include "kit/files/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vesk::kit;
using testing_support::TempFolder;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Makes the parent folders, since nothing else creates "fx". The stream is a temporary, so the
// file is closed when the statement ends and can be read on the next line.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A call that does not throw yields the "<no failure>" detail, which equals no expected error, so
// a missing refusal fails the comparison.
KitError::Value failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const KitError& e) {
    return e.value;
  }
  return KitError::Value{KitError::InvalidInput{"<no failure>"}};
}

class FixturesTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  // Built from tmp and then used by fixtures, so the three members must stay in this order.
  fs::path dir = tmp / "fx";
  Fixtures fixtures{dir};
};

TEST_F(FixturesTest, RefusesNamesThatLeaveTheFolderOrHide) {
  // Every refused name points at a file that exists, so only the refusal keeps it unread.
  put(tmp / "x", "outside");
  put(dir / "b", "b");
  put(dir / "a/b", "ab");
  put(dir / ".hidden", "hidden");
  put(dir / "a/x", "ax");
  const std::string absolute = (tmp / "x").string();
  struct Case {
    // The name is a std::string so that the case with a zero byte keeps what follows it; the
    // expected detail shows that byte escaped.
    std::string name, detail;
  } cases[] = {
      {"../x", R"(bad fixture name "../x")"},
      {"a/../b", R"(bad fixture name "a/../b")"},
      {absolute, "bad fixture name \"" + absolute + "\""},
      {"a//b", R"(bad fixture name "a//b")"},
      {"a/", R"(bad fixture name "a/")"},
      {".hidden", R"(bad fixture name ".hidden")"},
      {"a\\x", R"(bad fixture name "a\\x")"},
      {"a/x\0.txt"s, R"(bad fixture name "a/x\0.txt")"},
      {"", R"(bad fixture name "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { fixtures.text(c.name); }), KitError::Value{KitError::InvalidInput{c.detail}});
    EXPECT_EQ(failure_of([&] { fixtures.json<json::Value>(c.name); }),
              KitError::Value{KitError::InvalidInput{c.detail}});
  }
}

TEST_F(FixturesTest, ReadsFromSubFoldersExactly) {
  put(dir / "chat/x.json", "[]\n");
  put(dir / "a/b.json", "{\"k\":1}");
  put(dir / "a/.cfg", "dot");
  EXPECT_EQ(fixtures.text("chat/x.json"), "[]\n");
  EXPECT_EQ(fixtures.text("a/./b.json"), "{\"k\":1}");
  // A leading dot is accepted below a sub folder, while ".hidden" at the top is refused.
  EXPECT_EQ(fixtures.text("a/.cfg"), "dot");
  EXPECT_EQ(fixture_text(dir.string(), "chat/x.json"), "[]\n");
}

TEST_F(FixturesTest, UnreadableFilesAreIoErrorsNamingTheFixture) {
  // A lone 0xE9 byte is not valid UTF-8, so the file exists but cannot be returned as text.
  put(dir / "latin1.txt", "caf\xe9");
  fs::create_directories(dir / "folder");
  for (std::string name : {"missing.json", "latin1.txt", "folder"}) {
    auto error = failure_of([&] { fixtures.text(name); });
    const auto* io = std::get_if<KitError::Io>(&error);
    ASSERT_NE(io, nullptr) << name;
    EXPECT_EQ(io->detail.rfind("fixture " + name + ": ", 0), 0u) << io->detail;
    // Something must follow the prefix, so the reason is not lost.
    EXPECT_GT(io->detail.size(), ("fixture " + name + ": ").size());
  }
}

TEST_F(FixturesTest, JsonReadsTheRequestedTypeStrictly) {
  // Blank lines after the value are accepted; the "x" in the next file is not.
  put(dir / "ok.json", "{\"b\":2,\"a\":1}\n\n\n");
  put(dir / "trailing.json", "{\"a\":1} x");
  put(dir / "wrong.json", "{\"a\":\"one\"}");
  using Counts = std::map<std::string, int64_t>;
  EXPECT_EQ(fixtures.json<Counts>("ok.json"), (Counts{{"a", 1}, {"b", 2}}));

  auto trailing = failure_of([&] { fixtures.json<Counts>("trailing.json"); });
  const auto* json = std::get_if<KitError::Json>(&trailing);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->detail.rfind("fixture trailing.json: trailing characters", 0), 0u) << json->detail;

  auto wrong = failure_of([&] { fixtures.json<Counts>("wrong.json"); });
  ASSERT_NE(std::get_if<KitError::Json>(&wrong), nullptr);
  // A missing file stays an Io error even when JSON was asked for.
  auto absent = failure_of([&] { fixtures.json<Counts>("absent.json"); });
  EXPECT_NE(std::get_if<KitError::Io>(&absent), nullptr);
}

}  // namespace
