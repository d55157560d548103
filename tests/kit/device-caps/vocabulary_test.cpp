/*
 * Pins the fixed vocabulary of device capabilities: the form of an id, hex output, the tag readers
 * of an event, the table of functions, and the families that a list of capability strings opens.
 * Several tests walk a local array of rows and compare what the library returns with literal
 * values, so a changed word, flag or order shows up as a failing row. The function tests treat
 * function::table() as the source and check that lookups, refusals and derived flags agree with
 * it.
 */
#include <gtest/gtest.h>

#include "kit/device-caps/device_caps.h"
#include "kit/device-caps/function.h"
#include "tests/kit/device-caps/helpers.h"

namespace vesk::kit::device_caps {
namespace {

using testing::outcome;

// The rows with 64 and 65 characters fix the upper length limit and the empty one the lower.
// Letters of both cases, digits and hyphens pass; underscore, dot and space do not. The last two
// rows hold the UTF-8 bytes of an accented letter, so a check that takes bytes above 0x7f for
// letters fails here.
TEST(DeviceCapsVocabulary, IdentifierForm) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"a", true},
      {std::string(64, 'a'), true},
      {"0-9-A", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"\xC3\xA9", false},
  };
  for (const auto& row : rows) EXPECT_EQ(valid_id(row.text), row.valid) << "\"" << row.text << "\"";
}

TEST(DeviceCapsVocabulary, HexAndRefusals) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0x10};
  // Two lower-case digits per byte, with leading zeros kept: 0x00 gives "00", not "0".
  EXPECT_EQ(hex(bytes), "00ab10");
  EXPECT_EQ(hex({}), "");
  const Refusal empty("bad_frame", "");
  EXPECT_EQ(empty.code, "bad_frame");
  EXPECT_EQ(empty.message, "");
}

TEST(DeviceCapsVocabulary, TagReaders) {
  VerifiedEvent e;
  // The lone {"d"} has a name but no value. tag and tag1 pass over it to {"d", "x"}, and
  // tag_values leaves it out and takes just the second element of {"d", "y", "z"}.
  e.tags = {{"d"}, {"d", "x"}, {"d", "y", "z"}, {"D", "w"}};
  ASSERT_NE(e.tag("d"), nullptr);
  EXPECT_EQ(*e.tag("d"), (std::vector<std::string>{"d", "x"}));
  EXPECT_EQ(e.tag1("d"), "x");
  EXPECT_EQ(e.tag_values("d"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(e.tag1("D"), "w");
  // Drops {"D", "w"}, so the next check shows that the remaining lower-case tags do not answer for
  // the upper-case name.
  e.tags.pop_back();
  EXPECT_EQ(e.tag1("D"), std::nullopt);
  EXPECT_EQ(e.tag("missing"), nullptr);
  EXPECT_TRUE(e.tag_values("missing").empty());
}

TEST(DeviceCapsFunctionTable, RowsAsTheTableGivesThem) {
  struct Row {
    std::string_view name, action_line, family;
    ResKind res_kind;
    std::string_view tier;
    bool acts, offered;
  };
  using R = ResKind;
  // The order counts too, because row i is compared with table entry i.
  const Row rows[] = {
      {"device.files.search", "Look for files by name", "files", R::FolderSearch, "R0", false, true},
      {"device.link.open", "Open this link", "link", R::Url, "R0", true, true},
      {"device.clipboard.write", "Copy this text", "clipboard", R::Text, "R0", true, true},
      {"device.files.read", "Read this file", "files", R::Path, "R1", false, true},
      {"device.clipboard.read", "See what you have copied", "clipboard", R::Clipboard, "R1", false, true},
      {"device.recordings.fetch", "Fetch this recording", "recordings", R::Path, "R1", false, true},
      {"device.index.query", "Search what is on this device", "files", R::FolderSearch, "R0", false, false},
      {"device.files.write", "Save a new file", "files", R::Path, "R2", true, false},
      {"device.mail.search", "Look through your mail", "mail", R::Mail, "R1", false, false},
      {"device.mail.read", "Read this email", "mail", R::Mail, "R1", false, false},
      {"device.mail.draft", "Write a draft email (it is never sent)", "mail", R::Mail, "R2", true, false},
      {"device.screen.view", "See your screen while this task runs", "screen", R::Screen, "R3", false, false},
      {"device.input.control", "Use your mouse and keyboard while this task runs", "input", R::Screen, "R3", true,
       false},
  };
  const auto table = function::table();
  // Must stop the test on a mismatch: with a longer table the loop below would read past the end
  // of rows.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& want = rows[i];
    const Function& got = table[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.action_line, want.action_line);
    EXPECT_EQ(as_str(got.family), want.family);
    EXPECT_EQ(got.res_kind, want.res_kind);
    EXPECT_EQ(as_str(got.tier), want.tier);
    EXPECT_EQ(got.acts, want.acts);
    EXPECT_EQ(got.offered, want.offered);
    // Compares addresses: a lookup has to return the table's own entry, not an equal copy.
    EXPECT_EQ(function::function(want.name), &got);
  }
}

TEST(DeviceCapsFunctionTable, LookupsAndWords) {
  // Names match whole and exactly; another case, a trailing space or a mere prefix finds nothing.
  EXPECT_EQ(function::function("Device.files.read"), nullptr);
  EXPECT_EQ(function::function("device.files.read "), nullptr);
  EXPECT_EQ(function::function("device.files"), nullptr);

  EXPECT_EQ(outcome(function::offered("device.files.read")), "pass");
  // A known row with offered false is refused with a different code than a name the table does not
  // hold.
  EXPECT_EQ(outcome(function::offered("device.files.write")),
            "not_in_this_release: device.files.write is reserved, not offered yet");
  EXPECT_EQ(outcome(function::offered("device.nope")), "unknown_function: device.nope is not a device function");

  EXPECT_EQ(parse_family("recordings"), Family::recordings);
  EXPECT_EQ(parse_family("Files"), std::nullopt);
  EXPECT_EQ(parse_tier("R3"), Tier::R3);
  EXPECT_EQ(parse_tier("r1"), std::nullopt);
  EXPECT_EQ(parse_tier(" R1"), std::nullopt);
}

// Being read-only is not enough: device.clipboard.read has acts false and is still absent. Being
// offered is not required either, since device.index.query is in the list with offered false.
TEST(DeviceCapsFunctionTable, AlwaysAllowedExactlyForFourRows) {
  std::vector<std::string_view> allowed;
  for (const auto& f : function::table())
    if (f.always_allowed()) allowed.push_back(f.name);
  EXPECT_EQ(allowed, (std::vector<std::string_view>{"device.files.search", "device.files.read",
                                                      "device.recordings.fetch", "device.index.query"}));
}

TEST(DeviceCapsFunctionTable, CeilingAllows) {
  struct Row {
    std::vector<std::string> caps;
    std::vector<Family> allowed;
  };
  using enum Family;
  // Without an exact "device.request" nothing is allowed. With it alone, the default is files,
  // clipboard and link. A readable family entry replaces that default instead of adding to it, so
  // recordings stands alone in the second row. An unreadable one such as "Files" is passed over,
  // which leaves the default in force.
  const Row rows[] = {
      {{"device.request"}, {files, clipboard, link}},
      {{"device.request", "device.family:recordings"}, {recordings}},
      {{"device.family:files"}, {}},
      {{"device.request", "device.family:nope"}, {files, clipboard, link}},
      {{"device.request", "device.family:Files"}, {files, clipboard, link}},
      {{"device.family:mail", "device.request", "device.family:link"}, {link, mail}},
      {{"device.request "}, {}},
      {{}, {}},
  };
  for (const auto& row : rows) {
    std::vector<Family> got;
    // The result follows this order, not the order of the capabilities: mail is named before link
    // in one row, yet {link, mail} is expected.
    for (Family f : {files, clipboard, link, recordings, mail, screen, input})
      if (function::ceiling_allows(row.caps, f)) got.push_back(f);
    std::string caps;
    for (const auto& c : row.caps) caps += "[" + c + "]";
    EXPECT_EQ(got, row.allowed) << caps;
  }
}

}  // namespace
}  // namespace vesk::kit::device_caps
