/*
 * Checks the rules around message reactions: shortening a message to an excerpt, grouping
 * reactions by message, toggling one on tap, mapping a session state to an emoji and recognizing a
 * reaction line in a message. The tests are independent of one another, and most run a table of
 * inputs and expected results. Emoji are compared as whole UTF-8 strings, so a variant of the same
 * picture counts as a different reaction.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/text/unicode.h"
#include "src/model/reactions.h"

namespace kestrin::reactions {
namespace {

// Copied into std::string so that the tables can join them with text using +.
const std::string up(kThumbsUp), down(kThumbsDown), pin(kPin);
const std::string ellipsis = "\xE2\x80\xA6";

// Repeats the whole string, not a byte, so repeat(up, 200) keeps each emoji intact.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ExcerptRow {
  std::string in, out;
};

// The limit is 160 characters, the ellipsis included: 161 letters become 159 and the ellipsis.
// White space is collapsed before counting, so 150 letters, three newlines and nine letters shrink
// to exactly 160 and stay whole. A space left at the cut is removed, which makes that result one
// character shorter.
TEST(Reactions, Excerpt) {
  const std::string a160(160, 'a');
  const ExcerptRow rows[] = {
      {"", ""},
      {" \n\t\xE2\x80\x83 ", ""},
      {"  one\n\ntwo\tthree  ", "one two three"},
      {a160, a160},
      {std::string(161, 'a'), std::string(159, 'a') + ellipsis},
      {std::string(158, 'a') + " bcd", std::string(158, 'a') + ellipsis},  // the 159th character is a space
      {repeat(up, 200), repeat(up, 159) + ellipsis},
      {std::string(150, 'a') + "\n\n\n" + std::string(9, 'b'), std::string(150, 'a') + " " + std::string(9, 'b')},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(excerpt(row.in), row.out) << row.in;
    EXPECT_LE(vesk::kit::unicode::char_count(excerpt(row.in)), 160u);
  }
}

// Messages and their emoji appear in the order first seen, and the second thumbs-up on m1 is not
// listed again.
TEST(Reactions, Grouped) {
  const std::vector<ChatReaction> list = {{"m1", up, 1}, {"m2", pin, 2}, {"m1", down, 3}, {"m1", up, 4}};
  EXPECT_EQ(grouped_records(list), (std::vector<MessageReactions>{{"m1", {up, down}}, {"m2", {pin}}}));
  EXPECT_TRUE(grouped_records({}).empty());
}

struct ToggleRow {
  std::vector<std::string> current;
  std::string tapped;
  std::vector<std::string> out;
};

// Tapping an emoji that is present removes all its copies. Otherwise its opposite, if it has one,
// is removed and the tapped one goes to the end: {up, pin} with a tap on down gives {pin, down}.
// Emoji without an opposite leave the others alone, duplicates included.
TEST(Reactions, Toggled) {
  const ToggleRow rows[] = {
      {{up, pin}, down, {pin, down}},
      {{up}, up, {}},
      {{up, up}, up, {}},
      {{pin}, up, {pin, up}},
      {{}, pin, {pin}},
      {{pin, pin}, up, {pin, pin, up}},
      {{"x"}, "x", {}},
      {{up}, "x", {up, "x"}},
  };
  for (const auto& row : rows) EXPECT_EQ(toggled(row.current, row.tapped), row.out);
  EXPECT_EQ(opposite(up), down);
  EXPECT_EQ(opposite(down), up);
  EXPECT_EQ(opposite(pin), std::nullopt);
  EXPECT_EQ(opposite(up + "\xF0\x9F\x8F\xBB"), std::nullopt);  // with a skin tone it is another string
}

// States are matched exactly, so another case or a leading space gives no emoji, just like an
// absent state.
TEST(Reactions, Lifecycle) {
  EXPECT_EQ(lifecycle("working"), "\xE2\x8F\xB3");
  EXPECT_EQ(lifecycle("received"), "\xF0\x9F\x91\x80");
  for (auto s : {"idle", "Working", " working"}) EXPECT_EQ(lifecycle(std::string(s)), std::nullopt) << s;
  EXPECT_EQ(lifecycle(std::nullopt), std::nullopt);
}

// No turn means that the text is an ordinary message.
struct TurnRow {
  std::string text;
  std::optional<ReactionTurn> turn;
};

// The line must begin with a thumb followed by " on: " with its final space, though the quote
// itself may be empty. The quote ends at the first newline, and a "\r" is dropped only as part of
// "\r\n". A thumb on a later line, or a pin, does not count.
TEST(Reactions, TurnLine) {
  const TurnRow rows[] = {
      {up + " on: the quote", ReactionTurn{up, "the quote"}},
      {up + " on: first\nsecond", ReactionTurn{up, "first"}},
      {up + " on: first\r\nsecond", ReactionTurn{up, "first"}},
      {up + " on: bare\r", ReactionTurn{up, "bare\r"}},
      {down + " on: ", ReactionTurn{down, ""}},
      {up + " on:", std::nullopt},
      {up + "on: x", std::nullopt},
      {" " + up + " on: x", std::nullopt},
      {"hello\n" + up + " on: x", std::nullopt},
      {pin + " on: x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(turn_line(row.text), row.turn) << row.text;
}

// The order matters as well as the content: the pin stands between the thumbs.
TEST(Reactions, Picker) { EXPECT_EQ(picker(), (std::vector<std::string>{up, pin, down})); }

}  // namespace
}  // namespace kestrin::reactions
