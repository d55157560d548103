/*
 * Checks how bytes from the guest become control events, console lines and drive fault texts. Both
 * splitters append what they complete to a vector the caller owns, so results build up over
 * several feeds until the test clears them. Between feeds they keep the unfinished tail, and drop
 * it once it outgrows the limit given at construction. Control events are turned into short
 * strings first, so that table rows can be compared as plain text.
 */
#include "main/guest_lines.h"

#include <gtest/gtest.h>

namespace {

using namespace vesk::rozidar_vm;

// The text after "line " is kept as it is, so leftover spaces show in a comparison. An event of
// some further kind would make the last std::get throw and fail the test.
std::string describe(const control::Event& event) {
  if (std::holds_alternative<control::Ready>(event)) return "ready";
  if (auto* exit = std::get_if<control::Exit>(&event)) return "exit " + std::to_string(exit->code);
  return "line " + std::get<control::Line>(event).text;
}

// Feeds everything at once to a fresh splitter, so bytes after the last line feed give no entry in
// the result.
std::vector<std::string> control_events(std::string_view bytes, std::size_t limit = ControlLines::default_limit) {
  ControlLines lines(limit);
  std::vector<control::Event> events;
  lines.feed(bytes, events);
  std::vector<std::string> described;
  for (const auto& event : events) described.push_back(describe(event));
  return described;
}

TEST(RozidarGuestLines, ControlWordsAndLines) {
  struct Row {
    std::string_view bytes;
    std::vector<std::string> expected;
  };
  // Carriage returns around a line are dropped but spaces are not, so "VESK-READY " is an ordinary
  // line. An exit word followed by a space is an exit even when its number is unreadable or
  // outside 0 to 255, and then gives 70. Each invalid byte becomes one three-byte replacement
  // character.
  const Row rows[] = {
      {"VESK-READY\n", {"ready"}},
      {"VESK-READY\r\n", {"ready"}},
      {"\r\rVESK-READY\r\r\n", {"ready"}},
      {"VESK-READY \n", {"line VESK-READY "}},
      {"VESK-EXIT 3\n", {"exit 3"}},
      {"VESK-EXIT    7  \n", {"exit 7"}},
      {"VESK-EXIT \t+7\t\n", {"exit 7"}},
      {"VESK-EXIT three\n", {"exit 70"}},
      {"VESK-EXIT\n", {"line VESK-EXIT"}},
      {"VESK-EXIT 255\n", {"exit 255"}},
      {"VESK-EXIT 256\n", {"exit 70"}},  // outside what a process can end with
      {"VESK-EXIT -1\n", {"exit 70"}},
      {"VESK-EXIT 2147483648\n", {"exit 70"}},
      {"VESK-EXIT 0\n", {"exit 0"}},
      {"a\nb\r\nunfinished", {"line a", "line b"}},
      {"\n", {"line "}},
      {"bad \xff\xfe\n", {"line bad \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {" spaced \n", {"line  spaced "}},
  };
  for (const auto& row : rows) EXPECT_EQ(control_events(row.bytes), row.expected) << row.bytes;
}

TEST(RozidarGuestLines, AControlLineWaitsForItsEndAcrossReads) {
  ControlLines lines;
  std::vector<control::Event> events;
  lines.feed("VESK-RE", events);
  lines.feed("ADY", events);
  EXPECT_TRUE(events.empty());
  // The line feed completes the word begun two feeds earlier; the x opens the next line and gives
  // no event yet.
  lines.feed("\nx", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(describe(events[0]), "ready");
}

TEST(RozidarGuestLines, AnEndlessControlLineIsDroppedPastTheLimit) {
  ControlLines lines(16);
  std::vector<control::Event> events;
  lines.feed(std::string(10, 'a'), events);
  lines.feed(std::string(10, 'b'), events);  // 20 bytes without LF: dropped
  lines.feed("tail\n", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(describe(events[0]), "line tail");
  // feed appends, so without this the earlier "tail" would still be the first event.
  events.clear();
  lines.feed(std::string(16, 'c') + "\n", events);  // at the limit the line is kept
  EXPECT_EQ(describe(events.at(0)), "line " + std::string(16, 'c'));
}

TEST(RozidarGuestLines, ConsoleLinesAreNotTrimmedAndTheirTailIsCapped) {
  ConsoleLines console(8);
  std::vector<std::string> lines;
  console.feed(" one\r\ntwo", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{" one\r"}));
  console.feed(std::string(7, 'x'), lines);  // "two" + 7 bytes: past 8, dropped
  console.feed("end\n", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{" one\r", "end"}));
}

TEST(RozidarGuestLines, DriveFaults) {
  struct Row {
    std::string line;
    std::optional<std::string> fault;
  };
  // After trimming, 150 + 46 + 4 characters make the 200 that are kept, hence four y in the
  // expected text. The last row counts characters, not bytes: 13 + 187 is 200, though its first
  // letter takes two bytes.
  const std::string padded = "   " + std::string(150, 'x') + " Buffer I/O error on dev vda, logical block 9 " +
                             std::string(150, 'y') + "  \t\r";
  const Row rows[] = {
      {"[  12.3] Buffer I/O error on dev vda, logical block 42", "[  12.3] Buffer I/O error on dev vda, logical block 42"},
      {"  EXT4-fs error: Detected aborted journal\r", "EXT4-fs error: Detected aborted journal"},
      {"blk_update_request: I/O error, dev vdb, sector 0", "blk_update_request: I/O error, dev vdb, sector 0"},
      {"BTRFS: IO failure", "BTRFS: IO failure"},
      {"EXT4-fs (vda1): Remounting filesystem read-only", "EXT4-fs (vda1): Remounting filesystem read-only"},
      {"I/O error, dev sda", std::nullopt},
      {"io failure", std::nullopt},
      {"all well", std::nullopt},
      {padded, std::string(150, 'x') + " Buffer I/O error on dev vda, logical block 9 " + std::string(4, 'y')},
      {"\xC3\xA9 IO failure " + std::string(300, 'z'), "\xC3\xA9 IO failure " + std::string(187, 'z')},
  };
  for (const auto& row : rows) EXPECT_EQ(drive_fault(row.line), row.fault) << row.line;
}

}  // namespace
