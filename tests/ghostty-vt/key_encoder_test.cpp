// Keys as the program asked for them: legacy bytes (xterm's), modifyOtherKeys levels 1 and 2,
// and the kitty keyboard protocol's flags with their per-screen stack and query.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ghostty-vt/ghostty_vt.h"

namespace ghostty_vt {
namespace {

// Masks to be combined, as in C | S. In the reports wanted below the modifier field is one more
// than the sum of Shift 1, Alt 2 and Ctrl 4, so Ctrl alone reads 5 and Ctrl with Shift reads 6.
constexpr uint16_t S = mods::kShift, C = mods::kCtrl, A = mods::kAlt;
constexpr auto kPress = KeyAction::Press, kRepeat = KeyAction::Repeat, kRelease = KeyAction::Release;

// Relies on Key listing the letters in a row from KeyA: letter('c') is KeyA + 2. It takes lower
// case only, since 'A' would land 32 places before KeyA.
Key letter(char c) { return static_cast<Key>(static_cast<int>(Key::KeyA) + (c - 'a')); }
// Names the key, not the character typed: the Ctrl+@ case passes digit('2') with the text "@".
Key digit(char c) { return static_cast<Key>(static_cast<int>(Key::Digit0) + (c - '0')); }
// Counts from 1, so function(3) is F1 + 2.
Key function(int n) { return static_cast<Key>(static_cast<int>(Key::F1) + n - 1); }

// The pane's unshifted code point: the text's one character, A to Z lowered (ASCII here).
char32_t unshifted_of(std::string_view text) {
  // Text that is not one byte long gives 0, the empty text and the Chinese character among it. The
  // o umlaut is the exception: its two bytes give U+00F6, which is the 246 wanted in the "kitty 24
  // o umlaut" case.
  if (text.size() != 1) return text == "\xc3\xb6" ? U'\u00f6' : 0;
  const char c = text[0];
  // "A" gives 65 - 65 + 97 = 97, the key code that the kitty cases want for Shift+a. Only letters
  // are lowered: "@" and "~" come back as they are, although Shift produced them. The cast keeps a
  // byte above 0x7f from turning negative where char is signed.
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : static_cast<unsigned char>(c);
}

// One key press and the bytes it must send. An empty `program` leaves the terminal in its initial
// modes, and an empty `want` means that the key sends nothing.
struct Case {
  const char* what;
  std::string program;  // output that set the modes
  Key key;
  uint16_t mods;
  // Only a view, so it must point at something that outlives the table; the rows use string
  // literals.
  std::string_view text;
  // Owns its bytes and knows their length, so it can hold the NUL that Ctrl+Space sends.
  std::string want;
  // Last and defaulted, so that only rows about a repeat or a release need to name it.
  KeyAction action = kPress;
};

// Makes a new terminal and encoder for every case, so modes set by one row cannot reach the next.
// The program's output has to be written before the key is encoded: the encoder has seen nothing
// itself and can learn the modes only from the terminal passed to it.
std::string encoded(const Case& c) {
  auto t = Terminal::create(80, 24, 100).first;
  auto k = KeyEncoder::create().first;
  t->write({reinterpret_cast<const uint8_t*>(c.program.data()), c.program.size()});
  return k->encode(*t, c.key, c.action, c.mods, c.text, unshifted_of(c.text));
}

TEST(KeyEncoder, BytesAsTheProgramAskedForThem) {
  // Built by count, because a std::string made from the literal "\0" would be empty and the NUL
  // cases would then expect no bytes.
  const std::string nul(1, '\0');
  // The second parameter is the level. A key reported under these modes reads CSI 27 ; modifiers ;
  // character ~, so Ctrl+1 at level 1 is 27;5;49, where 49 is the character "1".
  const std::string mok1 = "\x1b[>4;1m", mok2 = "\x1b[>4;2m";
  // CSI > flags u pushes kitty flags, which add up: 3 is 1 + 2, 10 is 2 + 8 and 24 is 8 + 16. The
  // reports read key ; modifiers : event ; text, with event 2 for a repeat and 3 for a release.
  // Ctrl+a released under 3 is thus 97;5:3, and Shift+a under 24 is 97;2;65. Literals such as
  // "\x1b" "a" are split because a hex escape takes in every hex digit after it, and a, c, D and E
  // are hex digits.
  const std::vector<Case> cases = {
      // Legacy: nothing asked for.
      {"Ctrl+[", "", Key::BracketLeft, C, "[", "\x1b"},
      {"Ctrl+I", "", letter('i'), C, "i", "\t"},
      {"Ctrl+J", "", letter('j'), C, "j", "\n"},
      {"Ctrl+M", "", letter('m'), C, "m", "\r"},
      {"Ctrl+A", "", letter('a'), C, "a", "\x01"},
      {"Ctrl+Shift+A", "", letter('a'), C | S, "A", "\x01"},
      {"Ctrl+Space", "", Key::Space, C, " ", nul},
      {"Ctrl+@", "", digit('2'), C | S, "@", nul},
      {"Ctrl+\\", "", Key::Backslash, C, "\\", "\x1c"},
      {"Ctrl+]", "", Key::BracketRight, C, "]", "\x1d"},
      {"Ctrl+^", "", digit('6'), C | S, "^", "\x1e"},
      {"Ctrl+_", "", Key::Minus, C | S, "_", "\x1f"},
      {"Ctrl+?", "", Key::Slash, C | S, "?", "\x7f"},
      {"Ctrl+1 has no control byte", "", digit('1'), C, "1", "1"},
      {"Ctrl+2", "", digit('2'), C, "2", nul},
      {"Ctrl+3", "", digit('3'), C, "3", "\x1b"},
      {"Ctrl+4", "", digit('4'), C, "4", "\x1c"},
      {"Ctrl+5", "", digit('5'), C, "5", "\x1d"},
      {"Ctrl+6", "", digit('6'), C, "6", "\x1e"},
      {"Ctrl+7", "", digit('7'), C, "7", "\x1f"},
      {"Ctrl+8", "", digit('8'), C, "8", "\x7f"},
      {"Ctrl+9 has no control byte", "", digit('9'), C, "9", "9"},
      {"Ctrl+/", "", Key::Slash, C, "/", "\x1f"},
      {"Ctrl+Alt+3", "", digit('3'), C | A, "3", "\x1b\x1b"},
      {"Ctrl+Shift+`", "", Key::Backquote, C | S, "~", "\x1e"},
      {"Enter", "", Key::Enter, 0, "\r", "\r"},
      {"Shift+Enter", "", Key::Enter, S, "\r", "\r"},
      {"Ctrl+Enter", "", Key::Enter, C, "\r", "\r"},
      {"Ctrl+Tab", "", Key::Tab, C, "\t", "\t"},
      {"Shift+Tab", "", Key::Tab, S, "", "\x1b[Z"},
      {"Backspace", "", Key::Backspace, 0, "", "\x7f"},
      {"Shift+Backspace", "", Key::Backspace, S, "", "\x7f"},
      {"Ctrl+Backspace", "", Key::Backspace, C, "", "\x08"},
      {"Ctrl+Shift+Backspace", "", Key::Backspace, C | S, "", "\x08"},
      {"Ctrl+Shift+Tab", "", Key::Tab, C | S, "", "\x1b[Z"},
      {"Shift+Escape", "", Key::Escape, S, "", "\x1b"},
      {"Alt+a", "", letter('a'), A, "a", "\x1b" "a"},
      {"Alt+o umlaut", "", Key::Quote, A, "\xc3\xb6", "\x1b\xc3\xb6"},
      {"Alt+a Chinese character", "", letter('a'), A, "\xe4\xb8\xad", "\x1b\xe4\xb8\xad"},
      {"Ctrl+Alt+a", "", letter('a'), C | A, "a", "\x1b\x01"},
      {"Alt+Enter", "", Key::Enter, A, "\r", "\x1b\r"},
      {"Ctrl+Up", "", Key::ArrowUp, C, "", "\x1b[1;5A"},
      {"Up", "", Key::ArrowUp, 0, "", "\x1b[A"},
      {"Up in cursor-key mode", "\x1b[?1h", Key::ArrowUp, 0, "", "\x1bOA"},
      {"a released", "", letter('a'), 0, "a", "", kRelease},
      {"a repeated", "", letter('a'), 0, "a", "a", kRepeat},
      // modifyOtherKeys 1: only keys with no legacy form change.
      {"level 1 Ctrl+a", mok1, letter('a'), C, "a", "\x01"},
      {"level 1 Ctrl+1", mok1, digit('1'), C, "1", "\x1b[27;5;49~"},
      {"level 1 Ctrl+6", mok1, digit('6'), C, "6", "\x1e"},
      {"level 1 Ctrl+Enter", mok1, Key::Enter, C, "\r", "\x1b[27;5;13~"},
      {"level 1 Shift+Enter", mok1, Key::Enter, S, "\r", "\x1b[27;2;13~"},
      {"level 1 Ctrl+Shift+A", mok1, letter('a'), C | S, "A", "\x1b[27;6;65~"},
      {"level 1 Alt+a", mok1, letter('a'), A, "a", "\x1b" "a"},
      {"level 1 Shift+Tab", mok1, Key::Tab, S, "", "\x1b[Z"},
      {"level 1 a", mok1, letter('a'), 0, "a", "a"},
      // modifyOtherKeys 2: every modified key but Shift with text.
      {"level 2 Ctrl+a", mok2, letter('a'), C, "a", "\x1b[27;5;97~"},
      {"level 2 Alt+a", mok2, letter('a'), A, "a", "\x1b[27;3;97~"},
      {"level 2 Shift+Tab", mok2, Key::Tab, S, "", "\x1b[27;2;9~"},
      {"level 2 Ctrl+Backspace", mok2, Key::Backspace, C, "", "\x1b[27;5;127~"},
      {"level 2 Shift+a", mok2, letter('a'), S, "A", "A"},
      {"level 2 Enter", mok2, Key::Enter, 0, "\r", "\r"},
      {"level 2 then CSI > 4 m", mok2 + "\x1b[>4m", letter('a'), C, "a", "\x01"},
      {"level 2 then level 0", mok2 + "\x1b[>4;0m", letter('a'), C, "a", "\x01"},
      {"level 2 then CSI > 4 n", mok2 + "\x1b[>4n", letter('a'), C, "a", "\x01"},
      {"level 2 then CSI > 1 n", mok2 + "\x1b[>1n", letter('a'), C, "a", "\x1b[27;5;97~"},
      {"level 2 then a full reset", mok2 + "\x1b" "c", letter('a'), C, "a", "\x01"},
      // kitty: disambiguate (1).
      {"kitty 1 Escape", "\x1b[>1u", Key::Escape, 0, "", "\x1b[27u"},
      {"kitty 1 Ctrl+a", "\x1b[>1u", letter('a'), C, "a", "\x1b[97;5u"},
      {"kitty 1 Ctrl+Shift+a", "\x1b[>1u", letter('a'), C | S, "A", "\x1b[97;6u"},
      {"kitty 1 Alt+a", "\x1b[>1u", letter('a'), A, "a", "\x1b[97;3u"},
      {"kitty 1 a", "\x1b[>1u", letter('a'), 0, "a", "a"},
      {"kitty 1 Shift+a", "\x1b[>1u", letter('a'), S, "A", "A"},
      {"kitty 1 Enter", "\x1b[>1u", Key::Enter, 0, "\r", "\r"},
      {"kitty 1 Shift+Enter", "\x1b[>1u", Key::Enter, S, "\r", "\x1b[13;2u"},
      {"kitty 1 Ctrl+Up", "\x1b[>1u", Key::ArrowUp, C, "", "\x1b[1;5A"},
      {"kitty 1 Up", "\x1b[>1u", Key::ArrowUp, 0, "", "\x1b[A"},
      {"kitty 1 Ctrl+F3", "\x1b[>1u", function(3), C, "", "\x1b[13;5~"},
      {"kitty 1 Ctrl+a released", "\x1b[>1u", letter('a'), C, "a", "", kRelease},
      // kitty: event types (2).
      {"kitty 3 Ctrl+a released", "\x1b[>3u", letter('a'), C, "a", "\x1b[97;5:3u", kRelease},
      {"kitty 3 Escape repeated", "\x1b[>3u", Key::Escape, 0, "", "\x1b[27;1:2u", kRepeat},
      {"kitty 3 a released", "\x1b[>3u", letter('a'), 0, "a", "", kRelease},
      {"kitty 3 Up released", "\x1b[>3u", Key::ArrowUp, 0, "", "\x1b[1;1:3A", kRelease},
      {"kitty 3 Delete released", "\x1b[>3u", Key::Delete, 0, "", "\x1b[3;1:3~", kRelease},
      // kitty: all keys as escape codes (8) and associated text (16).
      {"kitty 8 a", "\x1b[>8u", letter('a'), 0, "a", "\x1b[97u"},
      {"kitty 8 Shift+a", "\x1b[>8u", letter('a'), S, "A", "\x1b[97;2u"},
      {"kitty 8 Enter", "\x1b[>8u", Key::Enter, 0, "\r", "\x1b[13u"},
      {"kitty 8 Up", "\x1b[>8u", Key::ArrowUp, 0, "", "\x1b[A"},
      {"kitty 10 a released", "\x1b[>10u", letter('a'), 0, "a", "\x1b[97;1:3u", kRelease},
      {"kitty 24 a", "\x1b[>24u", letter('a'), 0, "a", "\x1b[97;;97u"},
      {"kitty 24 Shift+a", "\x1b[>24u", letter('a'), S, "A", "\x1b[97;2;65u"},
      {"kitty 24 Enter", "\x1b[>24u", Key::Enter, 0, "\r", "\x1b[13u"},
      {"kitty 24 Ctrl+a", "\x1b[>24u", letter('a'), C, "a", "\x1b[97;5u"},
      {"kitty 24 Ctrl+Shift+a", "\x1b[>24u", letter('a'), C | S, "A", "\x1b[97;6u"},
      {"kitty 24 o umlaut", "\x1b[>24u", Key::Quote, 0, "\xc3\xb6", "\x1b[246;;246u"},
      {"kitty 16 alone changes nothing", "\x1b[>16u", letter('a'), 0, "a", "a"},
      // The flags follow the stack, the screen and a reset.
      {"kitty popped", "\x1b[>1u\x1b[<u", Key::Escape, 0, "", "\x1b"},
      {"kitty set by CSI =", "\x1b[=1;1u", Key::Escape, 0, "", "\x1b[27u"},
      {"kitty on the main screen only", "\x1b[>1u\x1b[?1049h", Key::Escape, 0, "", "\x1b"},
      {"kitty back on the main screen", "\x1b[>1u\x1b[?1049h\x1b[>8u\x1b[?1049l", Key::Escape, 0, "", "\x1b[27u"},
      {"kitty after a full reset", "\x1b[>1u\x1b" "c", Key::Escape, 0, "", "\x1b"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and `what` tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(encoded(c), c.want) << c.what;
}

// CSI ? u asks for the flags in force and is answered with CSI ? flags u. After pushes of 1 and 8,
// popping one leaves 1, and popping two, or more than were pushed, leaves 0. Each screen keeps its
// own stack: with 1 pushed on the main screen and 8 on the alternate one, asking on each in turn
// gives 1, then 8.
TEST(KeyEncoder, KittyFlagsAreQueriedPerScreen) {
  // CSI = flags ; mode u changes the current flags: mode 1 sets them, 2 adds and 3 removes. So 5,
  // then adding 2, then removing 1 gives 5, 7, 6. A push of 255 reads back as 31, the sum of the
  // five flags 1, 2, 4, 8 and 16.
  const struct {
    std::string program;
    std::string reply;
  } cases[] = {
      {"\x1b[?u", "\x1b[?0u"},
      {"\x1b[>1u\x1b[?u", "\x1b[?1u"},
      {"\x1b[>1u\x1b[>8u\x1b[<u\x1b[?u", "\x1b[?1u"},
      {"\x1b[>1u\x1b[>8u\x1b[<2u\x1b[?u", "\x1b[?0u"},
      {"\x1b[>1u\x1b[<5u\x1b[?u", "\x1b[?0u"},
      {"\x1b[=5;1u\x1b[=2;2u\x1b[=1;3u\x1b[?u", "\x1b[?6u"},
      {"\x1b[>255u\x1b[?u", "\x1b[?31u"},
      {"\x1b[>1u\x1b[?1049h\x1b[?u", "\x1b[?0u"},
      {"\x1b[>1u\x1b[?1049h\x1b[>8u\x1b[?1049l\x1b[?u\x1b[?1049h\x1b[?u", "\x1b[?1u\x1b[?8u"},
      {"\x1b[>1u\x1b" "c\x1b[?u", "\x1b[?0u"},
      // in order with libvterm's own replies
      {"\x1b[5n\x1b[>3u\x1b[?u\x1b[6n", "\x1b[0n\x1b[?3u\x1b[1;1R"},
  };
  for (const auto& c : cases) {
    auto t = Terminal::create(80, 24, 100).first;
    t->write({reinterpret_cast<const uint8_t*>(c.program.data()), c.program.size()});
    // All replies to one program are compared as a single string, so their order counts too. The
    // message leaves out the leading ESC; substr(1) needs a program that is not empty.
    EXPECT_EQ(t->take_replies(), c.reply) << c.program.substr(1);
  }
  // The shell's hard reset forgets the flags too.
  auto t = Terminal::create(80, 24, 100).first;
  const std::string push = "\x1b[>1u", query = "\x1b[?u";
  t->write({reinterpret_cast<const uint8_t*>(push.data()), push.size()});
  // Called directly, where the table's last reset case writes ESC c as program output. If the
  // pushed flag survived, the query below would be answered with 1.
  t->reset();
  t->write({reinterpret_cast<const uint8_t*>(query.data()), query.size()});
  EXPECT_EQ(t->take_replies(), "\x1b[?0u");
}

}  // namespace
}  // namespace ghostty_vt
