#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "ghostty-vt/ghostty_vt.h"
#include "tests/ghostty-vt/terminal_text.h"
#include "tests/support/small_stack.h"

namespace ghostty_vt {

void PrintTo(const Cell& c, std::ostream* os) {
  *os << "{\"" << c.text << "\" w" << int(c.width) << (c.fg ? " fg" : "") << (c.bg ? " bg" : "") << "}";
}

namespace {

std::unique_ptr<Terminal> make(uint16_t cols, uint16_t rows) {
  auto [t, error] = Terminal::create(cols, rows, kScrollbackLimit);
  EXPECT_FALSE(error);
  return std::move(t);
}

using test::put;
using test::row_text;

// The text of viewport row y, trailing blanks trimmed.
std::string row_text(Terminal& t, uint16_t y) { return row_text(t.frame(true), y); }

TEST(Terminal, ZeroSizeIsMadeTwoByOne) {
  auto t = make(0, 0);
  EXPECT_EQ(t->cols(), 2);
  EXPECT_EQ(t->rows(), 1);
  const Frame f = t->frame(false);
  EXPECT_EQ(f.cells.size(), 2u);
}

// libvterm steps REP by the last glyph's width: with nothing printed yet or after a lone
// combining mark that width is 0 and the write would never return.
TEST(Terminal, RepeatNeverHangsAndRepeatsWhatHasAWidth) {
  struct Row {
    std::vector<std::string_view> writes;
    std::string want;  // row 0
  };
  const Row rows[] = {
      {{"\x1b[b", "ok"}, "ok"},
      {{"\x1b[", "3b", "ok"}, "ok"},
      {{"\xcc\x81\x1b[2b", "z"}, "z"},
      {{"x\r\n\xcc\x81\x1b[2b"}, "x"},
      {{"ab\x1b[2b"}, "abbb"},
      {{"ab\x1b[", "2", "b"}, "abbb"},
      {{"\xe4\xb8\xad\x1b[b"}, "\xe4\xb8\xad\xe4\xb8\xad"},
      {{"x\x1b[?1b", "y"}, "xy"},
      {{"a\xcc\x81\x1b[2b"}, "a\xcc\x81"},  // after a mark, as in xterm, nothing
      {{"\x1b]0;t\x07\x1b[b", "k"}, "k"},
      {{"\x1b[\xc3\xa9\x1b[b", "k"}, "\xef\xbf\xbdk"},  // the emulator shows the malformed byte
  };
  for (const auto& row : rows) {
    auto t = make(20, 3);
    for (auto w : row.writes) put(*t, w);
    EXPECT_EQ(row_text(*t, 0), row.want) << row.writes.front();
  }
}

TEST(Terminal, StatusReportRepliesAreTakenOnce) {
  auto t = make(80, 24);
  put(*t, "\x1b[6n");
  EXPECT_EQ(t->take_replies(), "\x1b[1;1R");
  EXPECT_EQ(t->take_replies(), "");
  put(*t, "\x1b[5n");
  t->reset();
  EXPECT_EQ(t->take_replies(), "");
}

TEST(Terminal, OnlyDirtyRowsAreReadUnlessFull) {
  auto t = make(20, 5);
  EXPECT_EQ(t->frame(false).changed_rows.size(), 5u);  // a new terminal draws everything
  EXPECT_TRUE(t->frame(false).changed_rows.empty());
  put(*t, "\x1b[3;1Hx");
  const Frame f = t->frame(false);
  EXPECT_EQ(f.changed_rows, (std::vector<uint16_t>{2}));
  EXPECT_EQ(f.row(2)[0].text, "x");
  EXPECT_EQ(f.row(0)[0], Cell{});  // unread rows hold default cells
  EXPECT_EQ(t->frame(true).changed_rows.size(), 5u);
}

TEST(Terminal, WideCharacterIsFollowedByASpacer) {
  auto t = make(20, 2);
  put(*t, "abc\xe4\xb8\xad!");
  const Frame f = t->frame(true);
  EXPECT_EQ(f.row(0)[3].text, "\xe4\xb8\xad");
  EXPECT_EQ(f.row(0)[3].width, 2);
  EXPECT_EQ(f.row(0)[4].width, 0);
  EXPECT_EQ(f.row(0)[4].text, "");
  EXPECT_EQ(f.row(0)[5].text, "!");
}

TEST(Terminal, CombiningMarksJoinTheirCell) {
  auto t = make(10, 1);
  put(*t, "e\xcc\x81x");
  const Frame f = t->frame(true);
  EXPECT_EQ(f.row(0)[0].text, "e\xcc\x81");
  EXPECT_EQ(f.row(0)[1].text, "x");
}

TEST(Terminal, PaletteAndColours) {
  const auto& p = palette();
  EXPECT_EQ(p[0], 0x45475Au);
  EXPECT_EQ(p[15], 0xBAC2DEu);
  EXPECT_EQ(p[16], 0x000000u);
  EXPECT_EQ(p[17], 0x00005Fu);
  EXPECT_EQ(p[231], 0xFFFFFFu);
  EXPECT_EQ(p[232], 0x080808u);
  EXPECT_EQ(p[255], 0xEEEEEEu);

  auto t = make(10, 1);
  put(*t, "a\x1b[31mb\x1b[38;5;196;48;5;17mc\x1b[38;2;1;2;3md\x1b[0;1;3;4;9;7me");
  const Frame f = t->frame(true);
  const auto row = f.row(0);
  EXPECT_FALSE(row[0].fg);
  EXPECT_FALSE(row[0].bg);
  EXPECT_EQ(row[1].fg, 0xF38BA8u);
  EXPECT_EQ(row[2].fg, p[196]);
  EXPECT_EQ(row[2].bg, 0x00005Fu);
  EXPECT_EQ(row[3].fg, 0x010203u);
  EXPECT_TRUE(row[4].bold && row[4].italic && row[4].underline && row[4].strikethrough && row[4].inverse);
  EXPECT_FALSE(row[4].fg);
  EXPECT_EQ(f.background, 0x1E1E2Eu);
  EXPECT_EQ(f.foreground, 0xCDD6F4u);
  EXPECT_EQ(f.cursor_color, 0xF5E0DCu);
}

TEST(Terminal, CursorFollowsTheModes) {
  auto t = make(10, 3);
  put(*t, "ab\r\nc");
  auto c = t->frame(false).cursor;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->x, 1);
  EXPECT_EQ(c->y, 1);
  EXPECT_TRUE(c->visible);
  EXPECT_EQ(c->style, CursorStyle::Block);
  put(*t, "\x1b[?25l\x1b[6 q");
  c = t->frame(false).cursor;
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->visible);
  EXPECT_EQ(c->style, CursorStyle::Bar);
  EXPECT_FALSE(c->blinking);
}

TEST(Terminal, SelectionTextSkipsUnselectedRowsAndTrims) {
  auto t = make(10, 3);
  put(*t, "hello\r\n\r\nxyz");
  ASSERT_FALSE(t->select(std::make_pair(Point{0, 0}, Point{9, 1})));
  EXPECT_EQ(t->selection_text(), "hello\n");
  // Reversed points select the same.
  ASSERT_FALSE(t->select(std::make_pair(Point{2, 2}, Point{1, 0})));
  EXPECT_EQ(t->selection_text(), "ello\n\nxyz");
  // A point outside the viewport is refused and the selection stays.
  EXPECT_EQ(t->select(std::make_pair(Point{0, 0}, Point{10, 0})), Error::OutOfRange);
  EXPECT_EQ(t->select(std::make_pair(Point{0, 3}, Point{0, 0})), Error::OutOfRange);
  EXPECT_EQ(t->selection_text(), "ello\n\nxyz");
  EXPECT_FALSE(t->select(std::nullopt));
  EXPECT_EQ(t->selection_text(), "");
}

TEST(Terminal, SelectionOfAWideCharacterCopiesItOnce) {
  auto t = make(10, 1);
  put(*t, "\xe4\xb8\xad\xe6\x96\x87");
  t->select(std::make_pair(Point{0, 0}, Point{3, 0}));
  EXPECT_EQ(t->selection_text(), "\xe4\xb8\xad\xe6\x96\x87");
}

// Lines 1 to 10,100, each ended by CR LF.
void numbered_lines(Terminal& t, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\r\n";
  put(t, out);
}

TEST(Terminal, ScrollbackKeepsTenThousandLines) {
  auto t = make(20, 24);
  numbered_lines(*t, 10100);
  EXPECT_EQ(t->scrollback_lines(), 10000u);
  t->scroll(-1000000);
  EXPECT_EQ(row_text(*t, 0), "78");
  EXPECT_FALSE(t->frame(true).cursor);
  t->scroll(1);
  EXPECT_EQ(row_text(*t, 0), "79");
  t->scroll(std::nullopt);
  EXPECT_EQ(row_text(*t, 0), "10078");
  EXPECT_TRUE(t->frame(true).cursor);
}

TEST(Terminal, OutputWhileScrolledBackLeavesTheViewportOnItsLines) {
  auto t = make(20, 5);
  numbered_lines(*t, 30);
  t->scroll(-10);
  const std::string top = row_text(*t, 0);
  t->select(std::make_pair(Point{0, 0}, Point{1, 0}));
  ASSERT_EQ(t->selection_text(), top);
  t->frame(false);
  put(*t, "more\r\nand more\r\n");
  const Frame f = t->frame(false);
  EXPECT_EQ(f.changed_rows.size(), 5u);  // the content below moved: everything is redrawn
  EXPECT_EQ(row_text(*t, 0), top);
  EXPECT_EQ(t->selection_text(), top);
}

TEST(Terminal, ScrollbackKeepsMarksWideCharactersAndStyles) {
  auto t = make(10, 2);
  put(*t, "e\xcc\x81\xe4\xb8\xad\x1b[1;31mx\x1b[0m\r\n1\r\n2\r\n");
  const Frame live = [&] {
    auto fresh = make(10, 2);
    put(*fresh, "e\xcc\x81\xe4\xb8\xad\x1b[1;31mx");
    return fresh->frame(true);
  }();
  t->scroll(-3);
  const Frame back = t->frame(true);
  for (size_t x = 0; x < 10; ++x) EXPECT_EQ(back.row(0)[x], live.row(0)[x]) << x;
  // Growing pulls the line back onto the screen unchanged.
  t->scroll(std::nullopt);
  t->resize(10, 5, 8, 16);
  const Frame grown = t->frame(true);
  for (size_t x = 0; x < 10; ++x) EXPECT_EQ(grown.row(0)[x], live.row(0)[x]) << x;
}

TEST(Terminal, ScrollingTheViewportRedrawsEveryRow) {
  auto t = make(10, 4);
  numbered_lines(*t, 10);
  t->frame(false);
  t->scroll(-2);
  EXPECT_EQ(t->frame(false).changed_rows.size(), 4u);
  EXPECT_TRUE(t->frame(false).changed_rows.empty());
  t->scroll(-100);
  t->scroll(-1);  // already at the top: nothing moves
  t->frame(false);
  t->scroll(-1);
  EXPECT_TRUE(t->frame(false).changed_rows.empty());
}

TEST(Terminal, ResetKeepsScrollbackAndTitle) {
  auto t = make(10, 3);
  put(*t, "\x1b]2;build\x07");
  numbered_lines(*t, 10);
  const size_t kept = t->scrollback_lines();
  t->reset();
  EXPECT_EQ(t->title(), "build");
  EXPECT_EQ(t->scrollback_lines(), kept);
  EXPECT_EQ(row_text(*t, 0), "");
}

TEST(Terminal, TitleIsLossyUtf8AndEmptyReadsAsNone) {
  auto t = make(10, 1);
  EXPECT_FALSE(t->title());
  put(*t, "\x1b]0;a\xff" "b\x1b\\");
  EXPECT_EQ(t->title(), "a\xef\xbf\xbd" "b");
  put(*t, "\x1b]2;\x07");
  EXPECT_FALSE(t->title());
}

TEST(Terminal, AStringSequenceCutAtEveryByteReadsTheSame) {
  const std::string stream =
      "ab\x1b]2;t\xc3\xa9tle\x07" "cd\x1b]0;x\x1b\\\x1bP+q\x1b\\" "e\xe4\xb8\xad\x1b[31mf\xf0\x9f\x98\x80" "e\xcc\x81\x1b[1;3H\x1b[2Kz";
  auto whole = make(20, 2);
  put(*whole, stream);
  const Frame expected = whole->frame(true);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    auto t = make(20, 2);
    put(*t, stream.substr(0, cut));
    put(*t, stream.substr(cut));
    EXPECT_EQ(t->title(), whole->title()) << "cut at " << cut;
    EXPECT_EQ(t->frame(true).cells, expected.cells) << "cut at " << cut;
  }
}

// Whole control sequences that need nothing of the wrapper go to the emulator in one piece; cut
// by a write's end they are read byte by byte. Both readings give the same screen, for sequences
// on either side of that line: colours whose indexes are attribute numbers, faint, blink and a
// leading zero, more parameters than the emulator keeps, sub-parameters, REP after them, C1
// controls in text, a long number; short sequences whose final byte lies within eight bytes of the '[' or
// just past them, with attributes to mend among them; DEC private modes alone, followed (autowrap) or not.
// A mark after a character the cursor waits to wrap after (on the right edge) joins it in the emulator
// only when one call gives it both: a mark that begins a write, or follows what the wrapper drops or does
// itself, joins it all the same; after a sequence the emulator reads, it gets a row of its own as in one
// write, and one that comes as an escape sequence waits for its final byte is part of that sequence.
TEST(Terminal, ControlSequencesReadTheSameWhereverAWriteEnds) {
  struct Case {
    const char* shape;
    uint16_t cols, rows;
    std::string stream;
  };
  const std::string mark = "\xcc\x81";
  const std::vector<Case> cases = {
      {"sequences the wrapper passes on or mends", 30, 3,
       "a\x1b[38;5;2;48;5;8mb\x1b[2mc\x1b[22;5md\x1b[005me\x1b[0m\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;31;32mf"
       "\x1b[b\x1b[0;38:2::10:20:30mg\x1b[3C\x1b[2bh\xc2\xb0\xc2\x85i\x1b[123456789C\x1b[48;2;1;2;3;8mj\x1b[2;3H"
       "k\x1b[Kl\x1b[1@\x1b[0m\x1b[2;4f\x1b[99999G\x1b[Xm\x1b[1234567890Cn\x1b[3;1H\x1b[98765432109Co\x1b[3;1H"
       "\x1b[0000000000002Cp\x1b[?1h\x1b[?7l\x1b[1;25Hqrstuvwxyz\x1b[?7h\x1b[2;1H\x1b[8ms\x1b[28m\x1b[2;5mt"
       "\x1b[1;1;1;1;2mu\x1b[1;1;1;1;1;2mv\x1b[1234567Hw\x1b[12345678Hx\x1b[?2004h\x1b[?25l"},
      {"a mark after text up to the edge", 2, 1, "[2;3" + mark},
      {"a mark after a region the wrapper ignores", 2, 1, "3r\x1b[2;r" + mark + "x"},
      {"a mark after a sequence the emulator reads", 2, 2, "ab\x1b[31m" + mark + "x"},
      {"a mark after a pen reset", 2, 2, "1m\x1b[m" + mark + "x"},
      {"a mark after malformed bytes on the edge", 2, 1, "w\xff\xad\xad" + mark + "x"},
      {"a mark inside an escape sequence", 2, 1, "2;3r\x1b" + mark + "7x"},
      {"a mark with the cursor on the edge, not waiting", 2, 2, "[2;3|\x1b[r3\x1b[2r" + mark + "x"},
      {"marks after a wide character", 3, 2, "a\xe4\xb8\x80" + mark + mark + "\x1b[bx"},
      {"a mark after REP to the edge", 3, 1, "a\x1b[2b" + mark + "\x1b[b"},
      {"a mark after a line-drawing character", 2, 1, "\x1b(0qq" + mark + "\x1b(Bx"},
      {"a mark on the edge without autowrap", 2, 1, "\x1b[?7labc" + mark + "\x1b[?7hd"},
  };
  for (const Case& c : cases) {
    auto whole = make(c.cols, c.rows);
    put(*whole, c.stream);
    const Frame expected = whole->frame(true);
    const auto same = [&](Terminal& t, const std::string& how) {
      const Frame f = t.frame(true);
      EXPECT_EQ(f.cells, expected.cells) << c.shape << ", " << how;
      ASSERT_TRUE(f.cursor && expected.cursor) << c.shape << ", " << how;
      EXPECT_EQ(std::pair(f.cursor->x, f.cursor->y), std::pair(expected.cursor->x, expected.cursor->y))
          << c.shape << ", " << how;
      EXPECT_EQ(f.cursor->visible, expected.cursor->visible) << c.shape << ", " << how;
      EXPECT_EQ(t.scrollback_lines(), whole->scrollback_lines()) << c.shape << ", " << how;
    };
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      auto t = make(c.cols, c.rows);
      put(*t, c.stream.substr(0, cut));
      put(*t, c.stream.substr(cut));
      same(*t, "cut at " + std::to_string(cut));
    }
    auto bytes = make(c.cols, c.rows);
    for (const char b : c.stream) put(*bytes, std::string_view(&b, 1));
    same(*bytes, "a byte at a time");
  }
  auto sequences = make(30, 3);
  put(*sequences, cases[0].stream);
  const Frame expected = sequences->frame(true);
  EXPECT_TRUE(expected.row(0)[2].faint);
  EXPECT_TRUE(row_text(expected, 0).ends_with("qrstuz")) << row_text(expected, 0);
  EXPECT_TRUE(expected.row(1)[0].invisible);
  EXPECT_TRUE(expected.row(1)[1].faint);
  EXPECT_TRUE(expected.row(1)[2].faint);
  EXPECT_FALSE(expected.cursor->visible);
  // The mark joins the character it follows, on the edge, wherever the write was cut.
  auto edge = make(2, 1);
  put(*edge, "[2;3");
  put(*edge, mark);
  EXPECT_EQ(edge->frame(true).row(0)[1].text, "3" + mark);
}

// A colourful redraw is read cell after cell, a palette SGR and a character at a time; whatever breaks
// that shape in the middle of a run (colours followed by attributes the wrapper mends, a fourth index
// digit, an empty index, sub-parameters, two characters or none, a control, a byte beside a digit's range
// or with a digit's low bits) reads as it does a byte at a time.
TEST(Terminal, CellsOfPaletteColoursReadTheSameAsByteByByte) {
  const auto cell = [](std::string_view sgr, std::string_view text) {
    return "\x1b[" + std::string(sgr) + "m" + std::string(text);
  };
  std::string stream;
  const std::vector<std::pair<std::string_view, std::string_view>> breaks = {
      {"38;5;2;2", "f"}, {"38;5;1000", "d"}, {"58;5;3", "u"},   {"38;5;", "e"},   {"48;5;7;1", "b"},
      {"38:5:3", "s"},   {"38;5;9", "tw"},   {"48;5;200", ""}, {"38;5;4", "\r"}, {"38;5;12", "\xc3\xa9"},
      {"38;5;3/", "p"},  {"48;5;9:", "c"},   {"38;5;\xb5", "h"}, {"48;5;2\xff", "g"},
  };
  for (const auto& [sgr, text] : breaks) {
    for (unsigned k = 0; k < 3; ++k) stream += cell("38;5;" + std::to_string(k * 90) + ";48;5;" + std::to_string(k), "x");
    stream += cell(sgr, text);
  }
  for (unsigned k = 0; k < 4; ++k) stream += cell("38;5;" + std::to_string(k) + ";48;5;1", "y");
  auto whole = make(40, 4);
  put(*whole, stream);
  const Frame expected = whole->frame(true);
  auto bytes = make(40, 4);
  for (const char c : stream) put(*bytes, std::string_view(&c, 1));
  EXPECT_EQ(bytes->frame(true).cells, expected.cells);
  EXPECT_TRUE(expected.row(0)[3].faint) << row_text(expected, 0);
}

// A write that ends inside a control sequence holds it back for the next write, as libvterm would keep
// it unread until its final byte; one with a control inside it is not waiting, since the control acts at once.
// Only short ones are held.
TEST(Terminal, AControlSequenceAWriteEndsInsideWaitsForItsFinalByte) {
  auto t = make(10, 3);
  put(*t, "ab\x1b[3");
  EXPECT_EQ(t->pending(), 3u);
  Frame f = t->frame(true);
  EXPECT_EQ(row_text(f, 0), "ab");
  ASSERT_TRUE(f.cursor);
  EXPECT_EQ(std::pair(int{f.cursor->x}, int{f.cursor->y}), std::pair(2, 0));
  put(*t, "1mc");
  EXPECT_EQ(t->pending(), 0u);
  f = t->frame(true);
  EXPECT_EQ(row_text(f, 0), "abc");
  EXPECT_TRUE(f.row(0)[2].fg && !f.row(0)[1].fg);

  put(*t, "\x1b[\n");
  EXPECT_EQ(t->pending(), 0u);
  f = t->frame(true);
  EXPECT_EQ(f.cursor->y, 1);

  // A long one is not held: a write is never looked through again for it.
  put(*t, "\x1b[" + std::string(300, '0'));
  EXPECT_EQ(t->pending(), 0u);
  put(*t, "1mx");
  EXPECT_EQ(row_text(t->frame(true), 1), "   x");
}

TEST(Terminal, AnOverlongUnterminatedStringIsNotHeldForever) {
  auto t = make(10, 1);
  put(*t, "\x1b]2;");
  put(*t, std::string(70 * 1024, 'x'));
  put(*t, "\x07ok");
  EXPECT_EQ(row_text(*t, 0), "ok");
}

TEST(Terminal, ResizeKeepsContentAndClampsTheViewport) {
  auto t = make(10, 4);
  numbered_lines(*t, 8);
  t->scroll(-3);
  t->resize(12, 8, 10, 20);
  EXPECT_EQ(t->cols(), 12);
  EXPECT_EQ(t->rows(), 8);
  EXPECT_EQ(t->frame(false).changed_rows.size(), 8u);
  // Growing pulled four lines back from the scrollback; the viewport keeps what is left.
  EXPECT_EQ(t->scrollback_lines(), 1u);
  EXPECT_EQ(row_text(*t, 0), "1");
  t->scroll(std::nullopt);
  EXPECT_EQ(row_text(*t, 0), "2");
  t->resize(0, 0, 0, 0);
  EXPECT_EQ(t->cols(), 2);
  EXPECT_EQ(t->rows(), 1);
}

// A string sequence cut by ESC and NUL, written from a buffer that ends right after it: the
// emulator's parser reads on to a NUL past the bytes it is given, which must not leave the buffer
// (AddressSanitizer reports it when it does).
TEST(Terminal, StringCutByNulStaysInsideTheWrite) {
  auto t = make(32, 2);
  const std::vector<uint8_t> bytes = {0x1b, ']', 0x1b, 0x00, '\\'};
  t->write(bytes);
  put(*t, "ok");
  EXPECT_EQ(row_text(*t, 0), "ok");
}

// Lines pulled back from the scrollback into a narrower grid: a wide character whose right half
// no longer fits is dropped rather than written past the row's end.
TEST(Terminal, WideCharacterAtTheEdgeOfANarrowerGrid) {
  auto t = make(84, 3);
  put(*t, "S\xb3\xe4\xb8\xad\x0b\x0b\x0b");
  t->resize(3, 24, 8, 16);
  EXPECT_EQ(t->cols(), 3);
  put(*t, "\x1b[Hok");
  EXPECT_EQ(row_text(*t, 0).substr(0, 2), "ok");
}

// A grid asked for one column wide gets two, so that output holding a wide character has the cell
// for its second half (the emulator would dereference a missing cell).
TEST(Terminal, WideCharacterOnTheNarrowestGrid) {
  for (const bool by_resize : {false, true}) {
    auto t = by_resize ? make(10, 3) : make(1, 1);
    if (by_resize) t->resize(1, 1, 0, 0);
    EXPECT_EQ(t->cols(), 2);
    put(*t, "\xe6\x96\x87" "a\xe6\x96\x87");
    EXPECT_EQ(row_text(*t, 0), "\xe6\x96\x87");
  }
}

TEST(Terminal, AlternateScreenKeepsTheMainScreen) {
  auto t = make(10, 3);
  put(*t, "main");
  put(*t, "\x1b[?1049h" "alt");
  EXPECT_EQ(row_text(*t, 0), "    alt");  // the cursor stays where it was
  put(*t, "\x1b[?1049l");
  EXPECT_EQ(row_text(*t, 0), "main");
}

// Every cell inside the grid, and the cursor on the live screen inside it too.
void expect_inside(Terminal& t, const std::string& what) {
  const Frame f = t.frame(true);
  for (uint16_t y = 0; y < f.rows; ++y) {
    const auto row = f.row(y);
    for (size_t x = 0; x < row.size(); ++x) EXPECT_LE(x + row[x].width, f.cols) << what << " row " << y;
  }
  ASSERT_TRUE(f.cursor) << what;
  EXPECT_LT(f.cursor->x, f.cols) << what;
  EXPECT_LT(f.cursor->y, f.rows) << what;
}

// Sequences that crashed the emulator (libvterm 0.1.4 writes outside its arrays on them). A step
// "resize:C:R" resizes; any other step is output. Each case ends by printing, and the frame keeps
// everything inside the grid.
TEST(Terminal, NoOutputCrashesOrLeavesTheGrid) {
  struct Case {
    const char* what;
    uint16_t cols, rows;
    std::vector<std::string> steps;
  };
  std::string filled;
  for (int i = 1; i <= 24; ++i) filled += "row " + std::to_string(i) + (i < 24 ? "\r\n" : "");
  const std::string many(16, ';'), more(40, ':');
  std::vector<Case> cases = {
      {"REP after a wide glyph at the margin", 80, 24, {"\x1b[1;78H\xe4\xb8\xad\x1b[b"}},
      {"REP after a wide glyph in the last cells", 80, 24, {"\x1b[1;79H\xe4\xb8\xad\x1b[5b"}},
      {"huge REP", 10, 3, {"x\x1b[999999999b"}},
      {"resize:R after a REP", 10, 3, {"ab\x1b[4b", "resize:5:2", "\x1b[b"}},
      {"DECALN then a shrink", 80, 24, {"\x1b#8", "resize:80:12", "\x1b[K"}},
      {"saved cursor on a removed row, IRM and DECRC", 80, 24,
       {"\x1b[20;5H\x1b" "7", "resize:80:12", "\x1b[4h\x1b" "8x"}},
      {"saved cursor of the main screen on a removed row", 80, 24,
       {"\x1b[20;5H\x1b[?1049h", "resize:40:10", "\x1b[?1049l\x1b[K"}},
      {"saved cursor in a removed column", 80, 24, {"\x1b[5;70H\x1b[?1048h", "resize:20:24", "\x1b[?1048l\x1b[X"}},
      {"16 parameters for CUP", 20, 5, {"\x1b[" + many + "H"}},
      {"16 parameters for SGR", 20, 5, {"\x1b[" + many + "m"}},
      {"16 parameters for ED", 20, 5, {"\x1b[" + many + "J"}},
      {"16 parameters for DECSTBM", 20, 5, {"\x1b[" + many + "r"}},
      {"a hundred parameters cut between writes", 20, 5, {"\x1b[1" + std::string(50, ';'), std::string(50, ';') + "H"}},
      {"40 sub-parameters", 20, 5, {"\x1b[38" + more + "m"}},
      {"16 SGR parameters that the faint carrier makes more", 80, 24, {"\x1b[;;;;;;;22;;;;;;22;3m"}},
      {"a status request libvterm does not know", 2, 17, {"\x1bP$qe\x1b\\"}},
      {"a scroll region the shrink cut", 80, 24, {"\x1b[3;10r\x1b[4;1H", "resize:13:1", "AA\x1b[L\x1b[M\nx"}},
      {"side margins the shrink cut", 80, 24, {"\x1b[?69h\x1b[10;70s\x1b[5;20H", "resize:8:4", "ab\x1b[@\x1b[P\x1b[Lx"}},
      {"REP behind an escape intermediate", 20, 5, {"\x1b#[b"}},  // libvterm reads ESC # [ as CSI
      {"REP after a string cut by a malformed sequence", 85, 3, {"\x1b]\x1b[\xe3[b"}},
      {"a C1 control as UTF-8 in insert mode", 80, 2, {"\x1b[4h\xc2\x81L"}},
      {"a C1 control cut by an escape sequence", 80, 2, {"\x1b[4hab\xc2\x1b[m\x81L"}},
      // libvterm runs controls inside a UTF-8 sequence and joins the bytes around them
      {"a C1 control with NUL inside, at the left margin", 80, 24, {std::string("\xc2\0\x80\x1b[X", 6)}},
      {"a C1 control with controls inside", 80, 24, {"\xc2\r\x7f\a\x9f\x1b[X"}},
      {"a C1 control cut between writes after a control", 80, 24, {"\xc2\n", "\x85\x1b[X"}},
      {"a C1 control after two lead bytes and an escape sequence", 80, 24, {"\xc2\xc2\x1b[4h\x91\xa1"}},
      {"a C1 control after a lead byte, a control and text", 80, 28, {"\xc2\x06T\x1b[H\x81\x1b[X"}},
      {"a C1 control after a lead byte and a byte no UTF-8 has", 80, 24, {"\x1b[4h\xc2\xff\x1b[r\x81m"}},
      {"a C1 control after two lead bytes cut between writes", 2, 1, {std::string("\xc2\xc2\0", 3), "\x1b[4h\x81"}},
  };
  for (const char* erase : {"\x1b[K", "\x1b[J", "\x1b[1K", "\x1b[X"}) {
    cases.push_back({"cursor on a row the shrink pushed off", 80, 24, {filled + "\x1b[3;1H", "resize:80:12", erase}});
  }
  for (const Case& c : cases) {
    auto t = make(c.cols, c.rows);
    for (const std::string& step : c.steps) {
      unsigned cols = 0, rows = 0;
      if (std::sscanf(step.c_str(), "resize:%u:%u", &cols, &rows) == 2) {
        t->resize(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows), 8, 16);
      } else {
        put(*t, step);
      }
      expect_inside(*t, c.what);
    }
    put(*t, "\r\nok");
    expect_inside(*t, c.what);
  }
}

TEST(Terminal, RepeatIsCopiesOfTheLastCharacterThatWrap) {
  auto t = make(80, 24);
  put(*t, "\x1b[1;78H\xe4\xb8\xad\x1b[b");
  EXPECT_EQ(row_text(*t, 0), std::string(77, ' ') + "\xe4\xb8\xad");
  EXPECT_EQ(row_text(*t, 1), "\xe4\xb8\xad");
  auto small = make(4, 2);
  put(*small, "x\x1b[999999999by");  // a billion copies fill whole lines, as in xterm
  EXPECT_EQ(row_text(*small, 0), "xxxx");
  EXPECT_EQ(row_text(*small, 1), "y");
}

// xterm ignores the parameters past those it keeps; so does the pane, past libvterm's 16.
TEST(Terminal, ParametersPastSixteenAreDropped) {
  auto t = make(20, 5);
  put(*t, "\x1b[3;4" + std::string(20, ';') + "7H" "x\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;31;32mr");
  EXPECT_EQ(row_text(*t, 2), "   xr");
  const Frame f = t->frame(true);
  const Cell& r = f.row(2)[4];
  EXPECT_EQ(r.text, "r");
  EXPECT_TRUE(r.bold);
  EXPECT_EQ(r.fg, palette()[1]);  // the 16th parameter, 31, is kept; the 17th, 32, is not
}

// A scrollback line ending in a wide character, shown after the grid lost a column.
TEST(Terminal, AWideCharacterCutByANarrowerGridIsNotShownPastTheEdge) {
  auto t = make(10, 2);
  put(*t, "\x1b[1;9H\xe4\xb8\xad\r\n\n\n");
  t->resize(9, 2, 8, 16);
  t->scroll(-2);
  const Frame f = t->frame(true);
  ASSERT_FALSE(f.cursor);
  const Cell& last = f.row(0)[8];
  EXPECT_EQ(last.width, 1);
  EXPECT_EQ(last.text, "");
}

// OSC 4, 10, 11 and 12 queries are answered in xterm's form with the query's own terminator; sets
// change what frames draw, and the resets (and RIS) bring the scheme back.
TEST(Terminal, ColoursAreAnsweredAndSet) {
  const struct {
    std::string program;
    std::string reply;
  } queries[] = {
      {"\x1b]11;?\x07", "\x1b]11;rgb:1e1e/1e1e/2e2e\x07"},
      {"\x1b]10;?\x1b\\", "\x1b]10;rgb:cdcd/d6d6/f4f4\x1b\\"},
      {"\x1b]12;?\x07", "\x1b]12;rgb:f5f5/e0e0/dcdc\x07"},
      {"\x1b]4;1;?;232;?\x07", "\x1b]4;1;rgb:f3f3/8b8b/a8a8\x07\x1b]4;232;rgb:0808/0808/0808\x07"},
      {"\x1b]4;1;rgb:12/34/56\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:1212/3434/5656\x07"},
      {"\x1b]4;1;#abc\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:a0a0/b0b0/c0c0\x07"},
      {"\x1b]4;1;rgb:f/8/0\x07\x1b]104;1\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:f3f3/8b8b/a8a8\x07"},
      {"\x1b]10;rgb:ff/0/0;?\x07\x1b]10;?\x07", "\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b]10;rgb:ffff/0000/0000\x07"},
      {"\x1b]11;#102030\x07\x1b]111\x07\x1b]11;?\x07", "\x1b]11;rgb:1e1e/1e1e/2e2e\x07"},
      {"\x1b]4;300;?\x07\x1b]4;1;nonsense\x07\x1b]4;1;?\x07", "\x1b]4;1;rgb:f3f3/8b8b/a8a8\x07"},
      {"\x1b[5n\x1b]11;?\x07\x1b[6n", "\x1b[0n\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b[1;1R"},
      // status strings: libvterm answers those it knows, the wrapper the rest
      {"\x1bP$qr\x1b\\\x1bP$qe\x1b\\", "\x1bP1$r1;2r\x1b\\\x1bP0$r\x1b\\"},
  };
  for (const auto& q : queries) {
    auto t = make(10, 2);
    put(*t, q.program);
    EXPECT_EQ(t->take_replies(), q.reply) << q.program.substr(1);
  }
  auto t = make(10, 2);
  put(*t, "\x1b[31mx\x1b]4;1;rgb:12/34/56\x07\x1b]11;#102030\x07\x1b]10;#0f0\x07\x1b]12;rgb:1/2/3\x07");
  Frame f = t->frame(false);
  EXPECT_EQ(f.row(0)[0].fg, 0x123456u);  // a cell already written takes the new entry too
  EXPECT_EQ(f.background, 0x102030u);
  EXPECT_EQ(f.foreground, 0x00F000u);
  EXPECT_EQ(f.cursor_color, 0x112233u);
  put(*t, "\x1b" "c");
  f = t->frame(false);
  EXPECT_EQ(f.background, kDefaultBackground);
  EXPECT_EQ(f.cursor_color, kCursorColour);
}

TEST(Terminal, ClearingTheScrollbackWithED3) {
  auto t = make(20, 4);
  numbered_lines(*t, 30);
  ASSERT_GT(t->scrollback_lines(), 0u);
  t->scroll(-5);
  put(*t, "\x1b[H\x1b[2J\x1b[3J");  // what clear sends
  EXPECT_EQ(t->scrollback_lines(), 0u);
  EXPECT_EQ(row_text(*t, 0), "");
  ASSERT_TRUE(t->frame(true).cursor);  // the viewport is back on the live screen
}

// Faint (SGR 2) and concealed (SGR 8) reach the cells; 22 ends faint with bold, 28 ends concealed,
// and the program's own blink and fonts do not pass for either.
TEST(Terminal, FaintAndInvisibleCells) {
  auto t = make(20, 2);
  put(*t, "\x1b[2ma\x1b[8mb\x1b[22mc\x1b[28md\x1b[1;2me\x1b[22mf\x1b[5;11mg\x1b[0;2;8mh\x1b[0mi");
  const Frame f = t->frame(true);
  const std::string want[] = {"d", "dh", "h", "", "bd", "", "", "dh", ""};
  for (size_t x = 0; x < std::size(want); ++x) {
    const Cell& c = f.row(0)[x];
    const std::string got = std::string(c.bold ? "b" : "") + (c.faint ? "d" : "") + (c.invisible ? "h" : "");
    EXPECT_EQ(got, want[x]) << c.text;
  }
  // They stay with a line in the scrollback.
  put(*t, "\r\n\r\n");
  t->scroll(-1);
  EXPECT_TRUE(t->frame(true).row(0)[1].invisible);
}

// Where the one "x" of the screen is, or (-1, -1).
std::pair<int, int> where_x(Terminal& t) {
  const Frame f = t.frame(true);
  for (uint16_t y = 0; y < f.rows; ++y) {
    for (uint16_t x = 0; x < f.cols; ++x) {
      if (f.row(y)[x].text == "x") return {x, y};
    }
  }
  return {-1, -1};
}

// Cursor moves as xterm makes them with side margins and in origin mode, which the peer test cannot
// show (xterm.js has no side margins, and adds the top margin twice to a relative move in origin mode).
TEST(Terminal, CursorMovesKeepToTheMarginsAsInXterm) {
  struct Row {
    const char* what;
    const char* bytes;
    std::pair<int, int> x_at;
  };
  const char* margins = "\x1b[?69h\x1b[3;6s";  // columns 2 to 5
  const Row rows[] = {
      {"insert line goes to the left margin", "\x1b[1;5H\x1b[Lx", {2, 0}},
      {"delete line goes to the left margin", "\x1b[2;5H\x1b[Mx", {2, 1}},
      {"insert line left of the margins leaves the cursor", "\x1b[1;2H\x1b[Lx", {1, 0}},
      {"next line goes to the left margin", "\x1b[2;5H\x1b[Ex", {2, 2}},
      {"previous line from left of the margin goes to the first column", "\x1b[3;2H\x1b[Fx", {0, 1}},
      {"an empty side region is ignored", "\x1b[2;5H\x1b[6;3sx", {4, 1}},
      {"cursor up in origin mode stops at the top margin", "\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[9Ax", {4, 1}},
      {"next line in origin mode stops at the bottom margin", "\x1b[2;4r\x1b[?6h\x1b[1;3H\x1b[9Ex", {2, 3}},
      {"cursor down after a soft reset reaches the last row", "\x1b[2;3r\x1b[!p\x1b[1;1H\x1b[9Bx", {0, 5}},
  };
  for (const Row& r : rows) {
    auto t = make(10, 6);
    put(*t, margins);
    put(*t, r.bytes);
    EXPECT_EQ(where_x(*t), r.x_at) << r.what;
  }
  // A resize puts the region back to the whole grid.
  auto t = make(10, 6);
  put(*t, "\x1b[2;3r");
  t->resize(12, 6, 8, 16);
  put(*t, "\x1b[6;1H\x1b[9Ax");
  EXPECT_EQ(where_x(*t), std::make_pair(0, 0));
}

// A saved cursor brings back its pen, faint and concealed included, but not the cursor's look.
TEST(Terminal, SavedCursorKeepsItsPenButNotTheCursorsLook) {
  auto t = make(10, 2);
  put(*t, "\x1b[1;2;3;4:3;7;8;9;38;5;100;48;2;1;2;3m\x1b[1;4H\x1b" "7\x1b[0m\x1b[?25l\x1b[6 q\x1b[2;1H\x1b" "8x");
  ASSERT_EQ(where_x(*t), std::make_pair(3, 0));
  const Frame f = t->frame(true);
  const Cell& c = f.row(0)[3];
  EXPECT_TRUE(c.bold && c.faint && c.italic && c.underline && c.inverse && c.invisible && c.strikethrough);
  EXPECT_EQ(c.fg, palette()[100]);
  EXPECT_EQ(c.bg, Rgb{0x010203});
  ASSERT_TRUE(f.cursor);
  EXPECT_FALSE(f.cursor->visible);
  EXPECT_EQ(f.cursor->style, CursorStyle::Bar);
}

TEST(Terminal, BellsAreCounted) {
  auto t = make(10, 1);
  put(*t, "\x07\x07");
  EXPECT_EQ(t->bells(), 2u);
}

using kestrin_test::on_small_stack;

std::string times(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Output whose text libvterm once read in one run, with an array of the run's length on its stack,
// or with a UTF-8 sequence left open past a control, which it then wrote past that array. Read on a
// thread with a 512 KiB stack (the bursts of REP overflowed even the main thread's 8 MiB). Each ends
// with "y" after as many copies of one glyph as xterm counts: the screen is full of the glyph, with the
// remainder by lines and "y" on the last row.
TEST(Terminal, OutputLibvtermOnceOverflowedOnIsReadOnAnyStack) {
  struct Case {
    const char* what;
    uint16_t cols, rows;
    std::vector<std::string> writes;
    std::string glyph;      // what fills the screen
    std::uint64_t glyphs;   // how many of it xterm prints before "y"
    std::string last_row;   // when the screen is not full of it
  };
  const std::string burst = "x\x1b[999999999b";
  const std::string wide = "\xe4\xb8\xad";
  const std::string bad = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {"REP 1,100 times on 80 x 24", 80, 24, {times(burst, 1100) + "y"}, "x", 1100ull * 1'000'000'000, {}},
      {"REP 60 times on 300 x 120", 300, 120, {times(burst, 60) + "y"}, "x", 60ull * 1'000'000'000, {}},
      {"REP three times on 1000 x 1000", 1000, 1000, {times(burst, 3) + "y"}, "x", 3ull * 1'000'000'000, {}},
      {"REP of a wide glyph on an odd width", 81, 24, {wide + "\x1b[999999999b" + wide + "\x1b[77777b" + "y"}, wide,
       1'000'000'000ull + 77'778, {}},
      // Two rows: every line scrolls the whole grid, which the sanitizers make slow.
      {"4 MiB of plain text", 80, 2, {std::string(4 << 20, 'x') + "y"}, "x", 4 << 20, {}},
      {"256 KiB of wide glyphs", 81, 2, {times(wide, (256 << 10) / 3) + "y"}, wide, (256 << 10) / 3, {}},
      {"a cut sequence, then a lead byte and ASCII", 10, 2, {"\xc3\r\xc3" "ay"}, "", 0, bad + "ay"},
      {"a cut sequence, then a lead byte and ASCII in the next write", 10, 2, {"\xf0\x1bH\xe4", "?y"}, "", 0,
       bad + bad + "?y"},
      {"lead bytes cut by controls, one after another", 10, 2, {"\xe4\xb8\x07\xf0\x9f\x08\xc3\x7f" "ay"}, "", 0,
       bad + bad + "ay"},
  };
  for (const Case& c : cases) {
    const auto check = [&c] {
      auto t = make(c.cols, c.rows);
      for (const std::string& w : c.writes) put(*t, w);
      const Frame f = t->frame(true);
      ASSERT_TRUE(f.cursor) << c.what;
      if (c.glyph.empty()) {
        EXPECT_EQ(row_text(*t, 0), c.last_row) << c.what;
        return;
      }
      const std::size_t width = c.glyph == "x" ? 1 : 2, per_line = c.cols / width;
      const std::size_t rest = c.glyphs % per_line;
      std::string line;
      for (std::size_t i = 0; i < per_line; ++i) line += c.glyph;
      for (uint16_t y = 0; y + 1 < c.rows; ++y) ASSERT_EQ(row_text(f, y), line) << c.what << ", row " << y;
      std::string last;
      for (std::size_t i = 0; i < rest; ++i) last += c.glyph;
      EXPECT_EQ(row_text(f, static_cast<uint16_t>(c.rows - 1)), last + "y") << c.what;
      EXPECT_EQ(std::pair(int{f.cursor->x}, int{f.cursor->y}), std::pair(int(rest * width) + 1, c.rows - 1)) << c.what;
    };
    on_small_stack(check);
  }
}

// A UTF-8 sequence cut by a control, an escape sequence or a byte that cannot follow reads as one
// replacement character, however the writes cut the bytes.
TEST(Terminal, CutUtf8SequencesReadTheSameHoweverTheWritesAreCut) {
  const std::string bad = "\xef\xbf\xbd";
  struct Row {
    std::string bytes;
    std::string row0;
  };
  const Row rows[] = {
      {"Y\xc2\x1b[1mZ", "Y" + bad + "Z"},
      {"x\xe4\xb8\x1b[1m\xad", "x" + bad + bad},
      {"\xe4\xb8\x1b[1m\xad", bad + bad},
      {"\xc3\r\xc3" "a", bad + "a"},
      {"\xf0\x1bH\xe4?", bad + bad + "?"},
      {"a\xc2\r\x85z", bad + "z"},
      {"a\xc2\x85z\xc2\xa9", "az\xc2\xa9"},  // a C1 control goes, a whole character stays
      {"\xc0\x80q\xf5\x80\xff!", bad + bad + "q" + bad + bad + bad + "!"},
      {"\xf0\x9f\x98\x80\xe4\xb8\xad\xe4\xb8", "\xf0\x9f\x98\x80\xe4\xb8\xad"},  // the cut tail waits
      {"\xe4\xb8\xe4\xb8\xad" "\x80\x80", bad + "\xe4\xb8\xad" + bad + bad},
  };
  for (const Row& r : rows) {
    auto whole = make(12, 3);
    put(*whole, r.bytes);
    const Frame expected = whole->frame(true);
    EXPECT_EQ(row_text(*whole, 0), r.row0) << r.bytes;
    const auto same = [&](Terminal& t, const std::string& how) {
      const Frame f = t.frame(true);
      EXPECT_EQ(f.cells, expected.cells) << r.bytes << ", " << how;
      EXPECT_EQ(f.cursor->x, expected.cursor->x) << r.bytes << ", " << how;
    };
    for (size_t cut = 1; cut < r.bytes.size(); ++cut) {
      auto t = make(12, 3);
      put(*t, r.bytes.substr(0, cut));
      put(*t, r.bytes.substr(cut));
      same(*t, "cut at " + std::to_string(cut));
    }
    auto bytes = make(12, 3);
    for (const char c : r.bytes) put(*bytes, std::string_view(&c, 1));
    same(*bytes, "a byte at a time");
  }
}

// libvterm keeps its side margins while their mode is off, and a resize used to leave them there:
// then nothing scrolled. Turning the mode off ends them, as in xterm, and the cursor stays.
TEST(Terminal, SideMarginsEndWithTheirMode) {
  struct Row {
    const char* what;
    std::vector<std::string> steps;  // "resize" makes the grid 10 columns
    std::vector<std::string> want;   // rows 0 to 2
  };
  const std::string lines = "1\r\n2\r\n3\r\n4";
  const Row rows[] = {
      {"line feed on the bottom row after a resize", {"\x1b[?69h\x1b[11;20s\x1b[?69l", "resize", "\x1b[?69h" + lines},
       {"2", "3", "4"}},
      {"scroll up and down after a resize", {"\x1b[?69h\x1b[11;20s\x1b[?69l", "resize", "\x1b[?69h" + lines + "\x1b[S\x1b[2T"},
       {"", "", "3"}},
      {"insert and delete line after a resize", {"\x1b[?69h\x1b[11;20s\x1b[?69l", "resize", "\x1b[?69h" + lines + "\x1b[1;1H\x1b[M\x1b[2;1H\x1b[L"},
       {"3", "", "4"}},
      {"the margins do not come back with the mode", {"\x1b[?69h\x1b[3;5s\x1b[?69l\x1b[?69habcdefgh\r\n" + lines + "\x1b[S"},
       {"3", "4", ""}},
      {"the cursor stays where the mode went off", {"\x1b[?69h\x1b[3;8s\x1b[2;5Hab\x1b[?69lc"}, {"", "    abc", ""}},
  };
  for (const Row& r : rows) {
    auto t = make(20, 3);
    for (const std::string& step : r.steps) {
      if (step == "resize") t->resize(10, 3, 8, 16);
      else put(*t, step);
    }
    for (uint16_t y = 0; y < 3; ++y) EXPECT_EQ(row_text(*t, y), r.want[y]) << r.what << ", row " << y;
  }
}

// A string too long to hold back stays open in libvterm across the writes; the cursor steps of the
// write that opened it (here DECSC and DECRC) leave it so, and its CR and LF are part of it.
TEST(Terminal, ALongStringStaysAStringPastCursorSteps) {
  for (const std::string before : {"", "\x1b" "7\x1b" "8"}) {
    auto t = make(20, 8);
    put(*t, "hello");
    put(*t, before + "\x1b]0;" + std::string(70000, 'A'));
    put(*t, "B\r\n\r\n\r\n\b\bZ\x07Y");
    const Frame f = t->frame(true);
    ASSERT_TRUE(f.cursor);
    EXPECT_EQ(std::pair(int{f.cursor->x}, int{f.cursor->y}), std::pair(6, 0)) << before.size() << " bytes of steps";
    EXPECT_EQ(row_text(*t, 0), "helloY");
  }
}

// A long title after text, in one write, is read whole, cut to its first 4 KiB.
TEST(Terminal, ALongTitleAfterLongTextIsReadWhole) {
  const std::string title = times("0123456789", 6000);
  auto t = make(80, 24);
  put(*t, std::string(10000, 'x') + "\x1b]2;" + title + "\x07" + std::string(10000, 'y') + "\x1b]2;" + title + "\x1b\\z");
  EXPECT_TRUE(t->title() == title.substr(0, 4096));
  EXPECT_EQ(row_text(*t, 23), std::string(10000 % 80, 'y') + "z");
}

}  // namespace
}  // namespace ghostty_vt
