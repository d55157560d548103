// Program output costs in proportion to its length on every grid, and the mends that get it there read the
// same as the output they stand for: runs of line feeds, superseded screen wipes, REP as a step, titles and
// strings past their caps, marks at a piece's edge.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ghostty-vt/ghostty_vt.h"
#include "tests/ghostty-vt/terminal_text.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/small_stack.h"

namespace ghostty_vt::output_cost {
namespace {

std::unique_ptr<Terminal> make(uint16_t cols, uint16_t rows, std::size_t scrollback = kScrollbackLimit) {
  auto [t, error] = Terminal::create(cols, rows, scrollback);
  EXPECT_FALSE(error);
  return std::move(t);
}

using test::put;
using test::row_text;

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

using kestrin_test::heap_in_use;
using kestrin_test::on_small_stack;

// Everything a program's output leaves behind: the screen, the cursor, the scrollback, the title.
struct Screen {
  std::vector<Cell> cells;
  std::vector<Cell> scrollback;  // the oldest rows the viewport reaches, a screenful
  std::size_t scrollback_lines = 0;
  std::pair<int, int> cursor{-1, -1};
  std::optional<std::string> title;
  bool operator==(const Screen&) const = default;
};

void PrintTo(const Screen& s, std::ostream* os) {
  *os << "{cursor " << s.cursor.first << "," << s.cursor.second << ", " << s.scrollback_lines
      << " scrollback lines, title of " << (s.title ? s.title->size() : 0) << " bytes}";
}

Screen screen_of(Terminal& t) {
  Screen s;
  const Frame f = t.frame(true);
  s.cells = f.cells;
  if (f.cursor) s.cursor = {f.cursor->x, f.cursor->y};
  s.scrollback_lines = t.scrollback_lines();
  t.scroll(-static_cast<int32_t>(t.scrollback_lines()));
  s.scrollback = t.frame(true).cells;
  t.scroll(std::nullopt);
  s.title = t.title();
  return s;
}

// The screen `bytes` leave on a fresh cols x rows terminal, written as `writes` cut them.
Screen written(uint16_t cols, uint16_t rows, const std::vector<std::string_view>& writes) {
  auto t = make(cols, rows, 50);
  for (const auto w : writes) put(*t, w);
  return screen_of(*t);
}

Screen written_whole(uint16_t cols, uint16_t rows, std::string_view bytes) { return written(cols, rows, {bytes}); }

// A byte a write: nothing of the wrapper's that looks across bytes of one write comes into play.
Screen written_bytewise(uint16_t cols, uint16_t rows, std::string_view bytes) {
  std::vector<std::string_view> writes;
  for (std::size_t i = 0; i < bytes.size(); ++i) writes.push_back(bytes.substr(i, 1));
  return written(cols, rows, writes);
}

// Carries a terminal's queued output out, `budget` a call, as a shell's frames do: the calls it took.
std::size_t carried_out(Terminal& t, uint64_t budget, bool more) {
  std::size_t calls = 1;
  for (; more && calls < 1'000'000; ++calls) more = t.carry_on(budget);
  EXPECT_FALSE(more) << "still more after " << calls << " calls";
  return calls;
}

// One write carried out `budget` units of work a call: with a budget of one, every call stops at the first
// point where it may.
Screen written_within(uint16_t cols, uint16_t rows, std::string_view bytes, uint64_t budget) {
  auto t = make(cols, rows, 50);
  carried_out(*t, budget, t->write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, budget));
  return screen_of(*t);
}

// Every kind of output that once cost libvterm a grid's worth of work per byte or two (or the pass more
// than its length), as one write of about `size` bytes on a 512 KiB stack. Its work stays within a small
// multiple of plain text's (lines of 55 characters, each scrolling the whole grid once), and the heap it
// leaves held comes back to what it was before the write. The work is counted, not timed (the time is
// bench/'s); each grid is a test of its own, so that the grids run side by side.
struct HostileGrid {
  uint16_t cols, rows;
  std::size_t size;        // the write: the bound grows with it, so a smaller one on a large grid catches as much
  std::size_t lines_size;  // the size of a write that scrolls lines (the largest grid moves a million cells a line)
};

void hostile_output_costs_in_proportion_to_its_length(const HostileGrid grid) {
  struct Kind {
    const char* what;
    std::string (*make)(std::size_t);
    double plain_multiple;  // how much more than plain text it may cost
    bool writes_lines;      // it scrolls lines as text does: a smaller write keeps the test quick
  };
  const Kind kinds[] = {
      {"line feeds", [](std::size_t n) { return repeated("\n", n); }, 10, true},
      {"line feeds and carriage returns", [](std::size_t n) { return repeated("\r\n", n); }, 10, true},
      {"vertical tabs and form feeds", [](std::size_t n) { return repeated("\v\f", n); }, 10, true},
      {"IND and NEL", [](std::size_t n) { return repeated("\x1b" "D\x1b" "E", n); }, 10, true},
      {"DECALN", [](std::size_t n) { return repeated("\x1b#8", n); }, 10, false},
      {"ED 2", [](std::size_t n) { return repeated("\x1b[2J", n); }, 10, false},
      {"RIS", [](std::size_t n) { return repeated("\x1b" "c", n); }, 10, false},
      {"RIS, DECALN and ED 2 in turn", [](std::size_t n) { return repeated("\x1b#8\x1b[2J\x1b" "c", n); }, 10, false},
      // A line's worth of copies or two per REP: libvterm scrolls once or twice a REP, as xterm does.
      {"REP after a filled screen", [](std::size_t n) { return "x\x1b[999999999b" + repeated("\x1b[79b", n); }, 20, true},
      {"REP of a 4-byte character", [](std::size_t n) { return repeated("\xf0\x90\x80\x80\x1b[1999b", n); }, 20, true},
      {"ESC 7", [](std::size_t n) { return repeated("\x1b" "7", n); }, 10, false},
      {"a long title", [](std::size_t n) { return "\x1b]2;" + std::string(n, 'A') + "\x07"; }, 10, false},
      {"a long colour OSC", [](std::size_t n) { return "\x1b]11;" + std::string(n, 'A') + "\x07"; }, 10, false},
      {"characters with a mark", [](std::size_t n) { return repeated("e\xcc\x81", n); }, 10, true},
      // A wipe a later one supersedes across text that scrolls nothing away.
      {"DECALN and a character", [](std::size_t n) { return repeated("\x1b#8x", n); }, 10, false},
      {"ED 2 and a character", [](std::size_t n) { return repeated("\x1b[2Jx", n); }, 10, false},
      {"RIS and a character", [](std::size_t n) { return repeated("\x1b" "cx", n); }, 10, false},
      // Line feeds that once went one by one: inside sequences, inside side margins, as RI, IND in newline
      // mode, SU and IL.
      {"line feeds inside an escape sequence",
       [](std::size_t n) { return repeated("\x1b" + std::string(20, '\n') + "7", n); }, 10, true},
      {"line feeds inside a control sequence",
       [](std::size_t n) { return repeated("\x1b[" + std::string(20, '\n') + "m", n); }, 10, true},
      {"line feeds inside side margins", [](std::size_t n) { return "\x1b[?69h\x1b[1;2s" + repeated("\n", n); }, 10, true},
      {"RI on the top row", [](std::size_t n) { return "\x1b[H" + repeated("\x1bM", n); }, 10, true},
      {"IND in newline mode", [](std::size_t n) { return "\x1b[20h" + repeated("\x1b" "D", n); }, 10, true},
      {"SU a line at a time", [](std::size_t n) { return repeated("\x1b[S", n); }, 10, true},
      {"IL a line at a time", [](std::size_t n) { return repeated("\x1b[L", n); }, 10, true},
  };
  const double cells = static_cast<double>(grid.cols) * grid.rows;
  for (const Kind& kind : kinds) {
    const std::size_t size = kind.writes_lines ? grid.lines_size : grid.size;
    const double plain = static_cast<double>(size) * (1 + cells / 56);
    const std::string bytes = kind.make(size);
    on_small_stack([&] {
      auto t = make(grid.cols, grid.rows, 0);  // no scrollback, which may grow
      const std::size_t held = heap_in_use();
      const Terminal::Work before = t->work();
      put(*t, bytes);
      const Terminal::Work after = t->work();
      const double work = static_cast<double>(after.bytes - before.bytes + after.cells - before.cells);
      EXPECT_LE(work, kind.plain_multiple * plain + 4 * cells)
          << kind.what << " on " << grid.cols << " x " << grid.rows << ": " << after.bytes - before.bytes
          << " bytes, " << after.cells - before.cells << " cells";
      EXPECT_LE(after.checked - before.checked, bytes.size()) << kind.what;
      EXPECT_LE(heap_in_use(), held + (512 << 10)) << kind.what << " on " << grid.cols << " x " << grid.rows;
    });
  }
}

TEST(OutputCost, HostileOutputCostsInProportionToItsLengthOn80x24) {
  hostile_output_costs_in_proportion_to_its_length({80, 24, 1 << 20, 64 << 10});
}
TEST(OutputCost, HostileOutputCostsInProportionToItsLengthOn1000x24) {
  hostile_output_costs_in_proportion_to_its_length({1000, 24, 32 << 10, 4 << 10});
}
TEST(OutputCost, HostileOutputCostsInProportionToItsLengthOn400x50) {
  hostile_output_costs_in_proportion_to_its_length({400, 50, 32 << 10, 4 << 10});
}
TEST(OutputCost, HostileOutputCostsInProportionToItsLengthOn1000x2) {
  hostile_output_costs_in_proportion_to_its_length({1000, 2, 32 << 10, 16 << 10});
}
TEST(OutputCost, HostileOutputCostsInProportionToItsLengthOn1000x1000) {
  hostile_output_costs_in_proportion_to_its_length({1000, 1000, 32 << 10, 4 << 10});
}

// Runs of line feeds go to libvterm as scrolls: whatever the cursor, the region, the modes and what came
// before, the screen, the scrollback and the cursor are those of the line feeds one at a time.
TEST(OutputCost, RunsOfLineFeedsLeaveWhatTheLineFeedsLeave) {
  const std::string lines = "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven";
  const std::string feeds = repeated("\n", 40);
  struct Row {
    const char* what;
    std::string bytes;
    uint16_t cols = 12;
    uint16_t rows = 7;
  };
  const std::string three = "line-a\r\nline-b\r\nline-c";
  const Row rows[] = {
      {"from the bottom row", lines + feeds + "x"},
      {"from the top row", "\x1b[H" + feeds + "x"},
      {"from the middle, fewer than reach the bottom", lines + "\x1b[2;3H\n\n\nx"},
      {"with carriage returns among them", lines + "ab" + repeated("\r\n\n", 12) + "x"},
      {"with a carriage return only before them", lines + "ab\r" + feeds + "x"},
      {"with a carriage return only after them", lines + "ab" + feeds + "\rx"},
      {"vertical tabs and form feeds", lines + "ab" + repeated("\v\f", 9) + "x"},
      {"IND and NEL", lines + "ab" + repeated("\x1b" "D\n\x1b" "E", 12) + "x"},
      {"IND and NEL in newline mode", "\x1b[20h" + lines + "ab" + repeated("\x1b" "D\x1b" "D\n\x1b" "E", 8) + "x"},
      {"IND after newline mode ends", "\x1b[20h\x1b[20l" + lines + "ab" + repeated("\x1b" "D", 20) + "x"},
      {"in newline mode", "\x1b[20h" + lines + "ab" + feeds + "x"},
      {"inside a scroll region", lines + "\x1b[2;5r\x1b[5;3Hab" + feeds + "x"},
      {"above a scroll region", lines + "\x1b[4;6r\x1b[1;1Hab" + feeds + "x"},
      {"below a scroll region", lines + "\x1b[2;4r\x1b[6;1Hab" + feeds + "x"},
      {"in a region of two rows", lines + "\x1b[3;4r\x1b[4;1Hab" + feeds + "x"},
      {"in a region of one row", lines + "\x1b[3;3r\x1b[3;1Hab" + feeds + "x"},  // ignored, as xterm does
      {"in origin mode", lines + "\x1b[2;5r\x1b[?6h\x1b[4;2Hab" + feeds + "x"},
      {"inside side margins", "\x1b[?69h\x1b[3;8s" + lines + "\x1b[7;4Hab" + feeds + "x"},
      {"after the last column, waiting to wrap", lines + "\x1b[7;1H" + repeated("w", 12) + feeds + "x"},
      {"on the alternate screen", "\x1b[?1049h" + lines + feeds + "x"},
      {"as many as the region is high, and more", lines + repeated("\n", 7) + "a" + repeated("\n", 8) + "b" +
                                                      repeated("\n", 6) + "c"},
      {"runs cut by text and sequences", lines + repeated("\n\n\nk\x1b[1m\n\n\n\x1b[m", 9)},
      // A soft reset ends the region, the side margins and newline mode in the emulator too.
      {"after a soft reset inside a scroll region", "\x1b[1;3r\x1b[!p" + three + repeated("\n", 10) + "x", 10, 5},
      {"after a soft reset inside side margins", "\x1b[?69h\x1b[3;8s\x1b[!p" + three + feeds + "x", 10, 5},
      {"IND after newline mode and a soft reset", "\x1b[20h\x1b[!pabc\x1b" "Dx" + feeds + "y"},
      {"after a soft reset in origin mode", "\x1b[2;4r\x1b[?6h\x1b[2;2H\x1b[!p" + three + feeds + "x", 10, 5},
      // A double-width line keeps the cursor within half its row, whatever scrolls it.
      {"after a double-width line", "\n\nabcdef\x1b#6\n\n\nX", 8, 3},
      {"after a double-height line", "\n\nabcdef\x1b#3" + feeds + "X" + feeds + "Y", 8, 3},
      {"after a double-width line and ED 2", "\n\nabcdef\x1b#6\x1b[2J" + feeds + "X", 8, 3},
      {"after a double-width line and RIS", "\n\nabcdef\x1b#6\x1b" "c" + feeds + "X", 8, 3},
      // Line feeds inside a sequence run before it.
      {"inside an escape sequence", lines + "ab\x1b" + feeds + "7x\x1b" "8y"},
      {"inside a control sequence", lines + "ab\x1b[" + feeds + "1mx\x1b[3" + feeds + ";2Hy"},
      {"inside a sequence, with carriage returns", lines + "ab\x1b[" + repeated("\r\n\n", 9) + "Ax"},
      {"inside a sequence in newline mode", "\x1b[20h" + lines + "ab\x1b#" + feeds + "5x"},
      {"outside side margins", "\x1b[?69h\x1b[3;8s" + lines + "\x1b[7;10Hab" + feeds + "x"},
      {"inside side margins and a region", "\x1b[2;5r\x1b[?69h\x1b[3;8s" + lines + "\x1b[5;4Hab" + feeds + "x"},
      // RI, IND in newline mode, SU, SD, IL and DL in a row scroll at once.
      {"RI from the top row", lines + "\x1b[H" + repeated("\x1bM", 40) + "x"},
      {"RI from the middle", lines + "\x1b[4;2H" + repeated("\x1bM", 6) + "x" + repeated("\x1bM", 20) + "y"},
      {"RI inside a region", lines + "\x1b[2;5r\x1b[4;3H" + repeated("\x1bM", 18) + "x"},
      {"RI above a region", lines + "\x1b[3;5r\x1b[2;3H" + repeated("\x1bM", 18) + "x"},
      {"RI below a region", lines + "\x1b[2;4r\x1b[7;3H" + repeated("\x1bM", 18) + "x"},
      {"RI inside side margins", "\x1b[?69h\x1b[3;8s" + lines + "\x1b[2;4H" + repeated("\x1bM", 18) + "x"},
      {"RI waiting to wrap", lines + "\x1b[1;1H" + repeated("w", 12) + repeated("\x1bM", 10) + "x"},
      {"RI cut by ignored bytes and line feeds", lines + "\x1b[2;1H" + repeated("\x1bM\x7f\x1bM\x1b\n\nM", 6) + "x"},
      {"IND in newline mode inside a region", "\x1b[20h" + lines + "\x1b[2;5r\x1b[3;4Hab" + repeated("\x1b" "D", 15) + "x"},
      {"IND in newline mode waiting to wrap", "\x1b[20h" + lines + repeated("w", 12) + repeated("\x1b" "D", 15) + "x"},
      {"SU in a row", lines + repeated("\x1b[S", 9) + repeated("\x1b[2S", 5) + "x"},
      {"SU as high as the grid between others", lines + "\x1b[2S\x1b[7S\x1b[3S\x1b[6Sx"},
      {"SU and SD inside a region", lines + "\x1b[2;5r" + repeated("\x1b[S", 6) + repeated("\x1b[T", 3) + "\x1b[99Tx"},
      {"SD past the grid", lines + repeated("\x1b[5T", 4) + "\x1b[999999999Tx"},
      {"IL and DL in a row", lines + "\x1b[3;4H" + repeated("\x1b[L", 3) + "\x1b[2;5r\x1b[4;2H" +
                                 repeated("\x1b[M", 5) + repeated("\x1b[2L", 2) + "x"},
      {"IL outside a region", lines + "\x1b[2;4r\x1b[6;3H" + repeated("\x1b[L", 4) + "x"},
      {"IL and DL inside side margins", "\x1b[?69h\x1b[3;8s" + lines + "\x1b[2;5H" + repeated("\x1b[L", 3) +
                                            repeated("\x1b[M", 2) + "x"},
  };
  for (const Row& r : rows) {
    const Screen one_at_a_time = written_bytewise(r.cols, r.rows, r.bytes);
    EXPECT_EQ(written_whole(r.cols, r.rows, r.bytes), one_at_a_time) << r.what;
    for (const uint64_t budget : {uint64_t{1}, uint64_t{150}}) {
      EXPECT_EQ(written_within(r.cols, r.rows, r.bytes, budget), one_at_a_time) << r.what << ", budget " << budget;
    }
  }
  // A soft reset ends newline mode: IND after it keeps the column.
  auto t = make(10, 5);
  put(*t, "\x1b[20h\x1b[!pabc\x1b" "Dx");
  EXPECT_EQ(row_text(t->frame(true), 1), "   x");
}

// Rows of text each ended by CR LF, as a listing writes them, scroll the region at once when they are
// written at its bottom: whatever the cursor, the region, the pen, the modes and the rows' widths, the
// screen, the scrollback and the cursor are those of the line feeds one at a time.
TEST(OutputCost, RowsOfTextAtTheBottomLeaveWhatTheirLineFeedsLeave) {
  const std::string lines = "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven";
  const std::string listing = repeated("-rw-r--r-- 1 \x1b[01;34mdir\x1b[0m\r\nfile.txt\r\n\r\n", 200);
  const auto numbered = [](int from, int to) {
    std::string out;
    for (int n = from; n < to; ++n) out += "row " + std::to_string(n) + "\r\n";
    return out;
  };
  struct Row {
    const char* what;
    std::string bytes;
    uint16_t cols = 12;
    uint16_t rows = 7;
  };
  const Row rows[] = {
      {"from the bottom row", lines + "\r\n" + numbered(0, 40) + "x"},
      {"from the top row", "\x1b[H" + numbered(0, 40) + "x"},
      {"from the middle, fewer than reach the bottom", lines + "\x1b[2;1H" + numbered(0, 3) + "x"},
      {"a listing with colours reset at every row's end", lines + "\r\n" + listing, 30, 8},
      {"a row that leaves its colour on", lines + "\r\n" + numbered(0, 9) + "\x1b[44mblue\r\n" + numbered(9, 12) + "x"},
      {"rows written in a colour set before them", lines + "\x1b[1;45m\r\n" + numbered(0, 20) + "\x1b[mx"},
      {"rows begun in a colour and reset", lines + "\x1b[45m\r\n" + numbered(0, 3) + "\x1b[m" + numbered(3, 6) + "x"},
      {"a colour set and reset inside rows", lines + "\r\n" + repeated("a\x1b[31mb\x1b[0mc\r\n", 20) + "x"},
      {"a colour reset by an SGR of zeros and one of none", lines + "\r\n" + repeated("\x1b[7ma\x1b[00m\r\nb\x1b[1m\x1b[m\r\n", 12)},
      {"rows as wide as the grid", lines + "\r\n" + repeated(std::string(12, 'w') + "\r\n", 20) + "x"},
      {"rows wider than the grid", lines + "\r\n" + repeated(std::string(13, 'w') + "\r\n" + "a\r\nb\r\n", 9) + "x"},
      {"rows twice and three times as wide as the grid", lines + "\r\n" + repeated(std::string(24, 'w') + "\r\n" + std::string(30, 'v') + "\r\n", 12) + "x"},
      {"a colour on where a row wraps", lines + "\r\n" + numbered(0, 6) + std::string(11, 'a') + "\x1b[44mbc\x1b[0m\r\n" + numbered(6, 9) + "x"},
      {"a colour set and reset before a row wraps", lines + "\r\n" + repeated("a\x1b[44mb\x1b[0m" + std::string(20, 'c') + "\r\n", 9) + "x"},
      {"a row wrapping over the whole region", lines + "\r\n" + numbered(0, 6) + std::string(100, 'l') + "\r\n" + numbered(6, 9) + "x"},
      {"rows wider than the grid inside a scroll region", lines + "\x1b[2;5r\x1b[5;1H" + repeated(std::string(20, 'w') + "\r\nab\r\n", 8) + "x"},
      {"rows wider than the grid without autowrap", "\x1b[?7l" + lines + "\r\n" + repeated(std::string(15, 'w') + "\r\n", 20) + "x"},
      {"waiting to wrap before them", lines + std::string(12, 'w') + "\r\n" + numbered(0, 20) + "x"},
      {"blank rows", lines + repeated("\r\n\r\nab\r\n", 14) + "x"},
      {"rows with tabs and other characters", lines + "\r\n" + repeated("a\tb\r\n\xc3\xa9t\xc3\xa9\r\nc\bd\r\nend\r\n", 8) + "x"},
      {"inside a scroll region, at its bottom", lines + "\x1b[2;5r\x1b[5;1H" + numbered(0, 20) + "x"},
      {"inside a scroll region from its top", lines + "\x1b[2;5r\x1b[2;1H" + numbered(0, 20) + "x"},
      {"above a scroll region", lines + "\x1b[4;6r\x1b[1;1H" + numbered(0, 20) + "x"},
      {"below a scroll region", lines + "\x1b[2;4r\x1b[6;1H" + numbered(0, 20) + "x"},
      {"in a region of two rows", lines + "\x1b[3;4r\x1b[4;1H" + numbered(0, 20) + "x"},
      {"in a region starting at the top", lines + "\x1b[1;4r\x1b[4;1H" + numbered(0, 20) + "x"},
      {"in origin mode", lines + "\x1b[2;5r\x1b[?6h\x1b[4;1H" + numbered(0, 20) + "x"},
      {"inside side margins", "\x1b[?69h\x1b[3;8s" + lines + "\x1b[7;1H" + numbered(0, 20) + "x"},
      {"in newline mode", "\x1b[20h" + lines + "\r\n" + numbered(0, 20) + "x"},
      {"in insert mode", "\x1b[4h" + lines + "\r\n" + numbered(0, 20) + "x"},
      {"on the alternate screen", "\x1b[?1049h" + lines + "\r\n" + numbered(0, 40) + "x"},
      {"after a double-width line", "\n\nabcdef\x1b#6\r\n" + numbered(0, 20) + "X", 8, 3},
      {"many more than the grid is high", lines + "\r\n" + numbered(0, 400) + "x", 10, 4},
      {"a grid of one row", numbered(0, 20) + "x", 10, 1},
  };
  for (const Row& r : rows) {
    const Screen one_at_a_time = written_bytewise(r.cols, r.rows, r.bytes);
    EXPECT_EQ(written_whole(r.cols, r.rows, r.bytes), one_at_a_time) << r.what;
    for (const uint64_t budget : {uint64_t{1}, uint64_t{150}}) {
      EXPECT_EQ(written_within(r.cols, r.rows, r.bytes, budget), one_at_a_time) << r.what << ", budget " << budget;
    }
  }
  // A listing at the bottom of a large grid moves the grid once a screenful, not once a row.
  auto t = make(200, 50, 0);
  const std::string rows_of_text = "\x1b[50;1H" + numbered(0, 490);
  put(*t, rows_of_text);
  EXPECT_LE(t->work().cells, 11u * 200 * 50 + 200 * 490);
  // So do rows that wrap once each: two lines each, and not a grid a line.
  auto wide = make(80, 24, 0);
  put(*wide, "\x1b[24;1H" + repeated(std::string(100, 'w') + "\r\n", 101 * 200));
  EXPECT_LE(wide->work().cells, 19u * 80 * 24 + 200 * 100 + 200 * 80);
}

// A full-screen program's frame on a grid of 20 x 4: the cursor hidden, each row placed, written in a colour of
// its own and erased to its end, the cursor placed and shown. `pen` comes before each row's text.
std::string frame_of(int n, std::string_view pen = "") {
  std::string out = "\x1b[?25l";
  for (int y = 1; y <= 4; ++y) {
    out += "\x1b[" + std::to_string(y) + ";1H\x1b[1;3" + std::to_string(n % 8) + "m" + std::string(pen) + "frame " +
           std::to_string(n) + " row " + std::to_string(y) + "\x1b[0m\x1b[K";
  }
  return out + "\x1b[2;3H\x1b[?25h";
}

// Rows placed and written in whatever pen stands, with nothing else.
std::string plain_rows(std::string_view text) {
  std::string out;
  for (int y = 1; y <= 4; ++y) out += "\x1b[" + std::to_string(y) + ";1H" + std::string(text) + "\x1b[K";
  return out;
}

// What a write leaves that output after it can see: the screen and cursor, whether the cursor shows, the rows
// it drew, the bells it rang, and, once a probe is written after it, what the pen, the last character drawn
// (which a mark joins and REP repeats) and the cursor made of the probe.
struct Drawn {
  Screen screen;
  bool cursor_shown = false;
  std::vector<uint16_t> rows_drawn;
  uint32_t bells = 0;
  Screen probed;
  bool operator==(const Drawn&) const = default;
};

void PrintTo(const Drawn& d, std::ostream* os) {
  PrintTo(d.screen, os);
  *os << (d.cursor_shown ? " shown" : " hidden") << ", " << d.rows_drawn.size() << " rows drawn, " << d.bells
      << " bells";
}

enum class Writes { Whole, Bytewise, Budgeted };

// `before` as a write of its own, then `bytes` as `how` says; `read` is set to the bytes libvterm read of them.
Drawn drawn(std::string_view before, std::string_view bytes, Writes how, uint64_t budget, uint64_t& read) {
  auto t = make(20, 4, 50);
  put(*t, before);
  t->frame(true);
  const uint64_t read_before = t->work().bytes;
  if (how == Writes::Whole) {
    put(*t, bytes);
  } else if (how == Writes::Bytewise) {
    for (std::size_t i = 0; i < bytes.size(); ++i) put(*t, bytes.substr(i, 1));
  } else {
    carried_out(*t, budget, t->write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, budget));
  }
  read = t->work().bytes - read_before;
  Drawn d;
  const Frame f = t->frame(false);
  d.rows_drawn = f.changed_rows;
  d.cursor_shown = f.cursor && f.cursor->visible;
  d.bells = t->bells();
  d.screen = screen_of(*t);
  put(*t, "\xcc\x81\x1b[2bP\x1b[K");
  d.probed = screen_of(*t);
  return d;
}

// Frames of a full-screen program, several in one write: libvterm need not draw those that later ones in the
// same write draw over whole. Whatever the grammar, modes and positions, what the write leaves is what it leaves
// read a byte a write (where no part is left out), within budgets too; the rows marked are left out in part.
TEST(OutputCost, FramesDrawnOverInOneWriteLeaveWhatTheyDrew) {
  const std::string two = frame_of(1) + frame_of(2);
  std::string coloured;  // a row of characters each in a colour of its own, as long as a span left out at least
  for (const char c : std::string_view("abcdefghijklm")) coloured += "\x1b[3" + std::to_string(c % 8) + "m" + c;
  struct Row {
    const char* what;
    std::string before;
    std::string bytes;
    std::optional<bool> left_out;  // whether libvterm must read fewer bytes; unset where either is right
  };
  const Row rows[] = {
      {"frames one after another", "", frame_of(1) + frame_of(2) + frame_of(3), true},
      {"on the alternate screen, the cursor left hidden", "\x1b[?1049h", two + "\x1b[?25l", true},
      {"a pen the later frame draws in, set in the earlier one", "", frame_of(1) + "\x1b[4;45m" + plain_rows("later"), true},
      {"a pen set before a reset in the earlier frame", "", frame_of(1, "\x1b[0;7m\x1b[33m") + plain_rows("later"), true},
      {"a pen set before the frames", "\x1b[35m", plain_rows("earlier rows") + plain_rows("later"), true},
      {"the cursor hidden in the earlier frame only", "", frame_of(1) + "\x1b[?25l" + plain_rows("later rows"), true},
      {"rows drawn again only in part", "", frame_of(1) + frame_of(2).substr(0, 110), true},
      {"a cell the later frame does not draw", "",
       plain_rows("a longer earlier row") + plain_rows("shorter").substr(0, 40) + "\x1b[3;1Hx" + plain_rows("z"),
       std::nullopt},
      {"only erasing after the last text", "", "\x1b[4;1H" + coloured + "\x1b[4;1H\x1b[2K\x1b[4;14H", false},
      {"erasing to the left and the whole row", "",
       plain_rows("earlier row") + "\x1b[1;20H\x1b[1K\x1b[2;5H\x1b[2K\x1b[3;1H\x1b[0K\x1b[4;1Habc\x1b[K\x1b[1;9H\x1b[1Kd", true},
      {"cursor positions spelled every way", "",
       frame_of(1) + "\x1b[Hone\x1b[K\x1b[;1ftwo\x1b[K\x1b[2Hthree\x1b[K\x1b[0;0Hfour\x1b[K\x1b[999;999H\x1b[K"
                     "\x1b[3;fx\x1b[K\x1b[4;0fy\x1b[K\x1b[2;1H\x1b[K\x1b[1;999H\x1b[1K",
       true},
      {"carriage returns inside rows", "", frame_of(1) + plain_rows("abcdef\rxy"), true},
      {"over wide characters", "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\x1b[2;2H\xe4\xb8\x80",
       "\x1b[1;2Hx\x1b[2;3Hy\x1b[3;1Hz" + plain_rows("later") + plain_rows("last") + "\x1b[1;2H", true},
      {"text up to the last column", "", plain_rows(std::string(20, 'e')) + plain_rows(std::string(20, 'l')) + "x",
       std::nullopt},
      {"text that wraps", "", plain_rows(std::string(25, 'w')) + plain_rows("later rows") + "x", std::nullopt},
      {"a bell and a line feed between frames", "", frame_of(1) + "\x07" + frame_of(2) + "\n" + frame_of(3), false},
      {"a private mode between frames", "", frame_of(1) + "\x1b[?1000h" + frame_of(2), false},
      {"in insert mode", "\x1b[4h", two + "\x1b[2;1Hab", false},
      {"in origin mode inside a region", "\x1b[2;3r\x1b[?6h", two, false},
      {"inside side margins", "\x1b[?69h\x1b[2;10s", two, false},
      {"after a double-width line", "\x1b#6", two, false},
      {"after a single shift", "\x1b*0\x1bN", two, false},
      {"after insert mode and a soft reset", "\x1b[4h\x1b[!p", two, true},
  };
  for (const Row& r : rows) {
    uint64_t read = 0, read_bytewise = 0;
    const Drawn expected = drawn(r.before, r.bytes, Writes::Bytewise, 0, read_bytewise);
    EXPECT_EQ(drawn(r.before, r.bytes, Writes::Whole, 0, read), expected) << r.what;
    if (r.left_out) {
      EXPECT_EQ(read < read_bytewise, *r.left_out) << r.what << ": " << read << " bytes read";
    }
    for (const uint64_t budget : {uint64_t{1}, uint64_t{150}, uint64_t{20'000}}) {
      EXPECT_EQ(drawn(r.before, r.bytes, Writes::Budgeted, budget, read), expected) << r.what << ", budget " << budget;
    }
  }
}

// A DECALN, ED 2 or RIS that a later one supersedes with nothing between is dropped: the screen is the same,
// and a write of many costs about one.
TEST(OutputCost, SupersededWipesAreDroppedAndChangeNothing) {
  const std::string lines = "one\r\ntwo\x1b[31m\r\nthree";
  const std::vector<std::string> rows = {
      "\x1b#8\x1b#8",         "\x1b[2J\x1b[2J",      "\x1b" "c\x1b" "c",  "\x1b#8\x1b[2J",
      "\x1b[2J\x1b#8",        "\x1b#8\x1b" "c",      "\x1b[2J\x1b" "c",   "\x1b" "c\x1b#8",
      "\x1b#8x\x1b#8",        "\x1b#6\x1b[2J\x1b#8", "\x1b[?1049h\x1b#8\x1b" "c", "\x1b#8\x1b[1m\x1b[2J",
  };
  for (const std::string& r : rows) {
    const std::string bytes = lines + r + "z";
    const Screen one_at_a_time = written_bytewise(10, 4, bytes);
    EXPECT_EQ(written_whole(10, 4, bytes), one_at_a_time) << r;
    EXPECT_EQ(written_within(10, 4, bytes, 1), one_at_a_time) << r;
  }
  for (const std::string_view wipe : {"\x1b#8", "\x1b[2J", "\x1b" "c"}) {
    auto one = make(40, 20);
    auto many = make(40, 20);
    put(*one, wipe);
    put(*many, repeated(wipe, 1000 * wipe.size()));
    EXPECT_EQ(many->work().cells, one->work().cells) << wipe.substr(1);
  }
}

// A title longer than libvterm could copy onto a 512 KiB stack is the wrapper's: kept to its first 4 KiB
// (before a character), in one write or several, however they are cut; an icon name sets nothing.
TEST(OutputCost, LongTitlesAreCappedInOneWriteOrSeveral) {
  const std::string title = repeated("0123456789", 1 << 20);
  const std::string kept = title.substr(0, 4096);
  for (const char* osc : {"\x1b]0;", "\x1b]2;"}) {
    on_small_stack([&] {
      auto t = make(80, 24);
      put(*t, std::string(osc) + title.substr(0, 1 << 20) + "\x07" + "x");
      EXPECT_TRUE(t->title() == kept) << osc;
      EXPECT_EQ(row_text(t->frame(true), 0), "x");
    });
  }
  {
    auto t = make(80, 24);  // the main thread's 8 MiB once overflowed on this
    put(*t, "\x1b]2;" + title.substr(0, 9'000'000) + "\x1b\\x");
    EXPECT_TRUE(t->title() == kept);
  }
  // A character that would cross the cap is left out whole.
  const std::string wide = repeated("\xe4\xb8\xad", 3000);
  auto t = make(80, 24);
  put(*t, "\x1b]2;" + wide + "\x07");
  EXPECT_TRUE(t->title() == wide.substr(0, 4095));
  put(*t, "\x1b]1;icon\x07\x1b]2\x07");
  EXPECT_TRUE(t->title() == wide.substr(0, 4095));
  // A title cut short by CAN or ESC sets nothing, and the strings after it are not titles.
  auto u = make(20, 3);
  put(*u, "\x1b]2;first\x07\x1b]2;cut\x18\x1bPdcs body\x1b\\\x1b]0;also cut\x1b_apc\x1b\\");
  EXPECT_EQ(u->title(), "first");
  // Written whole, cut anywhere near the 4 KiB pieces and the 64 KiB held back, or a byte at a time.
  const std::string bytes = "ab\x1b]0;" + title.substr(0, 70000) + "\x07" + "cd";
  const Screen whole = written_whole(20, 3, bytes);
  EXPECT_TRUE(whole.title == kept);
  for (const std::size_t near : {std::size_t{4096}, std::size_t{65536}, std::size_t{70000}}) {
    for (std::size_t cut = near - 4; cut <= near + 6; ++cut) {
      EXPECT_EQ(written(20, 3, {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)}),
                whole)
          << "cut at " << cut;
    }
  }
}

// Once REP has filled the screen, a further REP is checked against what came since that fill and no more:
// the burst that once took the pass many seconds reads at once, with the screen of the whole count.
TEST(OutputCost, RepeatAfterAFilledScreenIsCheckedOnce) {
  const std::size_t reps = 20'000;
  // Each REP after the fill follows one more copy of the character: the rows stay full of it.
  const std::string bytes = "x\x1b[999999999b" + repeated("x\x1b[78b", reps * 6) + "y";
  on_small_stack([&] {
    auto t = make(80, 24);
    put(*t, bytes);
    const Frame f = t->frame(true);
    for (uint16_t y = 0; y < 23; ++y) ASSERT_EQ(row_text(f, y), std::string(80, 'x')) << "row " << y;
    const std::size_t rest = (999'999'999 + 1 + reps * 79) % 80;
    EXPECT_EQ(row_text(f, 23), std::string(rest, 'x') + "y");
    ASSERT_TRUE(f.cursor);
    EXPECT_EQ(f.cursor->x, rest + 1);
    // Each "x" between REPs is looked at once; the copies are a fill, then less than a line a REP.
    EXPECT_LE(t->work().checked, reps);
    EXPECT_LE(t->work().bytes, bytes.size() + 2 * 80 * 26 + reps * 80);
  });
  // REPs that fill the screen only together: once their copies in a row fill it, each writes its
  // remainder by lines, and the screen and cursor are those of every copy (the lines they would have
  // scrolled away are not kept).
  for (const std::string unit : {"\xf0\x90\x80\x80\x1b[19b", "\xe4\xb8\xad\x1b[9b", "z\x1b[7b"}) {
    const std::string reps_only = repeated(unit, unit.size() * 40) + "\r\n" + repeated(unit, unit.size() * 3);
    const Screen whole = written_whole(10, 3, reps_only), one_at_a_time = written_bytewise(10, 3, reps_only);
    EXPECT_EQ(whole.cells, one_at_a_time.cells) << unit;
    EXPECT_EQ(whole.cursor, one_at_a_time.cursor) << unit;
  }
  // Cut near the slices a write is read in, the screen is the same.
  const std::string small = "x\x1b[999999999b" + repeated("x\x1b[78b", 70000);
  const Screen whole = written_whole(80, 24, small);
  for (std::size_t cut = 65536 - 6; cut <= 65536 + 6; cut += 3) {
    EXPECT_EQ(written(80, 24, {std::string_view(small).substr(0, cut), std::string_view(small).substr(cut)}), whole)
        << "cut at " << cut;
  }
}

// Once copies in a row filled the screen, a REP whose copies wrap once moves the cursor instead of scrolling:
// the screen, the scrollback and the cursor are those of the copies written one write a byte.
TEST(OutputCost, RepeatAfterAFilledScreenLeavesWhatItsCopiesLeave) {
  struct Row {
    const char* what;
    std::string bytes;
    uint16_t cols = 10;
    uint16_t rows = 3;
  };
  const std::string narrow = repeated("x\x1b[8b", 5 * 24);
  const Row rows[] = {
      {"a narrow character", narrow},
      {"a wide character, odd columns", repeated("\xe4\xb8\xad\x1b[3b", 6 * 30), 11},
      {"a 4-byte character", repeated("\xf0\x90\x80\x80\x1b[6b", 9 * 24)},
      {"inside a region", "\x1b[2;4r\x1b[3;1H" + narrow, 10, 5},
      {"below a region", "\x1b[1;2r\x1b[4;1H" + narrow, 10, 5},
      {"in origin mode", "\x1b[2;4r\x1b[?6h" + narrow, 10, 5},
      {"with a background colour", "\x1b[44m" + narrow},
      {"on the alternate screen", "\x1b[?1049h" + narrow},
      {"with autowrap off", "\x1b[?7l" + narrow},
      {"with autowrap off and on again", "\x1b[?7l\x1b[?7h" + narrow},
      {"on a grid of one row", narrow, 10, 1},
  };
  for (const Row& r : rows) {
    const Screen one_at_a_time = written_bytewise(r.cols, r.rows, r.bytes);
    EXPECT_EQ(written_whole(r.cols, r.rows, r.bytes), one_at_a_time) << r.what;
    EXPECT_EQ(written_within(r.cols, r.rows, r.bytes, 1), one_at_a_time) << r.what;
  }
  // The work is a row's at most for each such REP, not a grid's.
  on_small_stack([&] {
    auto t = make(1000, 24);
    const std::string many = "x\x1b[999999999b" + repeated("\x1b[1999b", 4000 * 7);
    const Terminal::Work before = t->work();
    put(*t, many);
    const Terminal::Work after = t->work();
    EXPECT_LE(after.cells - before.cells, 2 * 27 * 24000 + 4000u * 2 * 1000);
  });
}

// A colour OSC or DCS past the wrapper's cap is dropped, not ignored: it ends at BEL as a shorter one does,
// in one write or cut across two.
TEST(OutputCost, AStringPastItsCapStillEndsAtBel) {
  const std::string body(70000, 'A');
  for (const char* opening : {"\x1b]11;", "\x1b]104;", "\x1b]4;1;", "\x1bP", "\x1bP$q", "\x1b]2;", "\x1b]1;"}) {
    for (const std::size_t length : {std::size_t{10}, std::size_t{5000}, body.size()}) {
      const std::string first = "hi" + std::string(opening) + body.substr(0, length);
      const std::string second = "\x07hello\r\nworld";
      const Screen whole = written_whole(20, 3, first + second);
      const Screen cut = written(20, 3, {first, second});
      EXPECT_EQ(cut, whole) << opening + 1 << ", " << length;
      auto t = make(20, 3);
      put(*t, first);
      put(*t, second);
      const Frame f = t->frame(true);
      EXPECT_EQ(row_text(f, 0), "hihello") << opening + 1 << ", " << length;
      EXPECT_EQ(row_text(f, 1), "world") << opening + 1 << ", " << length;
    }
  }
}

// No piece of libvterm's input ends just before a mark: a mark after a base in the last column joins it,
// wherever the pieces and slices of a write fall. Across writes, a mark that would wrap onto a row of its
// own joins the base too: the rows and the cursor are those of the whole write.
TEST(OutputCost, AMarkAfterTheLastColumnNeverGetsARow) {
  const std::string mark = "\xcc\x81";
  const std::string line = "ab" + std::string(62, 'e');
  const std::string bytes = line + mark + "\r\nnext";
  const Screen whole = written_whole(64, 4, bytes);
  EXPECT_EQ(whole.cursor, std::pair(4, 1));
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    const Screen two = written(64, 4, {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)});
    EXPECT_EQ(two, whole) << "cut at " << cut;
  }
  auto t = make(64, 4);
  put(*t, line);
  put(*t, mark + "\r\nnext");
  const Frame f = t->frame(true);
  EXPECT_EQ(f.row(0)[63].text, "e" + mark);
  EXPECT_EQ(row_text(f, 1), "next");
  // In one write, wherever the 4 KiB pieces and 64 KiB slices fall near the mark.
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{65536}}) {
    for (std::size_t at = piece - 3; at <= piece + 2; ++at) {
      const std::string all = std::string(at - line.size() - 2, 'y') + "\r\n" + line + mark + "\r\nnext";
      auto w = make(64, 4);
      put(*w, all);
      const Frame g = w->frame(true);
      ASSERT_TRUE(g.cursor);
      EXPECT_EQ(std::pair(int{g.cursor->x}, int{g.cursor->y}), std::pair(4, 3)) << "mark at byte " << at;
      EXPECT_EQ(g.row(2)[63].text, "e" + mark) << "mark at byte " << at;
    }
  }
}

// ED 3 gives the scrollback's storage back, not only its lines: a full ring of wide lines leaves nothing held.
TEST(OutputCost, ClearingTheScrollbackGivesItsStorageBack) {
  auto t = make(200, 10, 1000);
  const std::size_t held = heap_in_use();
  put(*t, repeated(std::string(200, 'w') + "\r\n", 1200 * 202));
  ASSERT_EQ(t->scrollback_lines(), 1000u);
  EXPECT_GT(heap_in_use(), held + (2 << 20));
  put(*t, "\x1b[3J");
  EXPECT_EQ(t->scrollback_lines(), 0u);
  EXPECT_LE(heap_in_use(), held + (512 << 10));
  put(*t, "\x1b[2J\x1b[Hagain" + repeated("\r\n", 40));  // the ring grows again from nothing
  EXPECT_EQ(t->scrollback_lines(), 11u);
  t->scroll(-11);
  EXPECT_EQ(row_text(t->frame(true), 0), "again");
}

// Output whose work no mend brings down (REP from the bottom row scrolls the grid once a line of copies) or
// that costs a grid a byte or so, written in one call under a budget: no call does more than twice the
// budget, later calls carry the rest on, and the screen is the one the write leaves carried out at once,
// strings and side margins among it. Each grid is a test of its own, so that the grids run side by side.
struct BudgetGrid {
  uint16_t cols, rows;
  uint64_t budget;
  std::size_t size;
};

void a_budget_bounds_every_call_and_later_calls_finish_the_write(const BudgetGrid grid) {
  struct Kind {
    const char* what;
    std::string (*make)(std::size_t);
  };
  const Kind kinds[] = {
      {"line feeds two at a time", [](std::size_t n) { return repeated("\n\nx", n); }},
      {"line feeds", [](std::size_t n) { return repeated("\n", n); }},
      {"REP from the bottom row",
       [](std::size_t n) { return "\x1b[999;1Hx\x1b[" + std::to_string(10 * n) + "b" + repeated("y\n", n); }},
      {"ED 2 and a character", [](std::size_t n) { return repeated("\x1b[2Jx", n); }},
      {"SU a line at a time", [](std::size_t n) { return repeated("\x1b[S", n); }},
      {"RI on the top row", [](std::size_t n) { return "\x1b[H" + repeated("\x1bM", n); }},
      {"DECALN and line feeds", [](std::size_t n) { return repeated("\x1b#8\n\n", n); }},
      {"line feeds after a string libvterm reads", [](std::size_t n) { return "\x1b]7;here\x07" + repeated("\n\nx", n); }},
      {"line feeds between strings", [](std::size_t n) { return repeated("\x1b]7;x\x1b\\\n\n\x1b[1;2H", n); }},
      {"a long title and text", [](std::size_t n) { return "\x1b]2;" + std::string(n, 'T') + "\x07" + repeated("ab\r\n", n); }},
      {"line feeds inside side margins", [](std::size_t n) { return "\x1b[?69h\x1b[1;2s" + repeated("\nx\n", n); }},
  };
  for (const Kind& kind : kinds) {
    const std::string bytes = kind.make(grid.size);
    const std::string where = std::string(kind.what) + " on " + std::to_string(grid.cols) + " x " +
                              std::to_string(grid.rows);
    on_small_stack([&] {
      auto t = make(grid.cols, grid.rows, 0);
      uint64_t most = 0;
      std::size_t calls = 0;
      for (bool more = true, first = true; more && calls < 1'000'000; first = false, ++calls) {
        const Terminal::Work before = t->work();
        more = first ? t->write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, grid.budget)
                     : t->carry_on(grid.budget);
        const Terminal::Work after = t->work();
        most = std::max(most, after.bytes - before.bytes + after.cells - before.cells);
      }
      // A budget of one is less than a step or a piece costs: each call goes one stopping point on.
      const uint64_t cells = uint64_t{grid.cols} * grid.rows + 1;
      EXPECT_LE(most, grid.budget >= 4 * cells ? 2 * grid.budget : 6 * cells) << where;
      EXPECT_EQ(t->pending(), 0u) << where;
      auto whole = make(grid.cols, grid.rows, 0);
      put(*whole, bytes);
      EXPECT_EQ(screen_of(*t), screen_of(*whole)) << where << " in " << calls << " calls";
    });
  }
}

TEST(OutputCost, ABudgetBoundsEveryCallAndLaterCallsFinishTheWriteOn1000x300) {
  a_budget_bounds_every_call_and_later_calls_finish_the_write({1000, 300, 2 << 20, 600});
}
TEST(OutputCost, ABudgetBoundsEveryCallAndLaterCallsFinishTheWriteOn200x50) {
  a_budget_bounds_every_call_and_later_calls_finish_the_write({200, 50, 64 << 10, 8 << 10});
}
TEST(OutputCost, ABudgetBoundsEveryCallAndLaterCallsFinishTheWriteOn80x24) {
  a_budget_bounds_every_call_and_later_calls_finish_the_write({80, 24, 1, 2 << 10});
}

// The budget bites where a byte scrolls the largest grid: the write is carried out over many calls.
TEST(OutputCost, ABudgetCarriesALargeGridsWriteOverManyCalls) {
  auto t = make(1000, 1000, 0);
  const std::string pairs = "\x1b[1000;1H" + repeated("\n\nx", 300);
  EXPECT_GT(carried_out(*t, 4 << 20, t->write({reinterpret_cast<const uint8_t*>(pairs.data()), pairs.size()}, 4 << 20)),
            10u);
}

// A write is read from the caller's bytes where they are, and what a budget leaves of it is kept; the start of a
// control sequence or character a write ends in is finished by the next write's first bytes. Cut in two
// anywhere, each half carried out before the next or the second written while the first waits, under a
// budget of one or of a little work, the output leaves what it leaves in one write. A mark after such a
// control sequence, where the cursor waits to wrap, still follows it as in one write: libvterm gives it
// a row of its own there.
TEST(OutputCost, AWriteCutAnywhereUnderABudgetReadsTheSame) {
  const std::string mark = "\xcc\x81";
  const std::string bytes = "\x1b[38;5;12;48;5;200mA\x1b[38;5;3mB\x1b]2;t\x07" + std::string(6, 'e') + "\xc3\xa9" + mark +
                            "\r\n\xe4\xb8\xad" + mark + "\x1b[3b\n\n\n\x1b[1;31mC\x1b[0m";
  const Screen whole = written_whole(8, 3, bytes);
  for (const uint64_t budget : {uint64_t{1}, uint64_t{30}}) {
    for (const bool wait_between : {true, false}) {
      for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        auto t = make(8, 3, 50);
        // The caller's bytes are the terminal's only during the call: overwritten after it, they must not show.
        const auto write = [&](std::string_view half) {
          std::string buffer(half);
          const bool left = t->write({reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size()}, budget);
          buffer.assign(buffer.size(), 'Z');
          return left;
        };
        bool more = write(std::string_view(bytes).substr(0, cut));
        if (wait_between) {
          carried_out(*t, budget, more);
          more = false;
        }
        more = write(std::string_view(bytes).substr(cut)) || more;
        carried_out(*t, budget, more);
        EXPECT_EQ(t->pending(), 0u);
        EXPECT_EQ(screen_of(*t), whole) << "budget " << budget << (wait_between ? ", waiting" : "") << ", cut at " << cut;
      }
    }
  }
  const std::string line = "abcdefgh\x1b[1;2";
  const std::string after = "m" + mark + "\x1b[H";
  const Screen one = written_whole(8, 3, line + after);
  EXPECT_EQ(one.cursor, std::pair(0, 0));
  EXPECT_EQ(one.cells[8].text, mark);
  for (std::size_t cut = line.size() - 4; cut <= line.size(); ++cut) {
    EXPECT_EQ(written(8, 3, {line.substr(0, cut), line.substr(cut) + after}), one) << "cut at " << cut;
  }
}

// A reset drops what is queued; a resize while a write waits part-way leaves the rest to carry on, on the new
// grid, with the cursor inside it.
TEST(OutputCost, AResetDropsQueuedOutputAndAResizeLetsItCarryOn) {
  const std::string bytes = repeated("\n\nx\x1b[2J\x1b#8", 4 << 10);
  auto t = make(300, 100, 0);
  EXPECT_TRUE(t->write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 1 << 16));
  EXPECT_GT(t->pending(), bytes.size() / 2);
  t->reset();
  EXPECT_EQ(t->pending(), 0u);
  EXPECT_FALSE(t->carry_on(1 << 16));
  EXPECT_EQ(row_text(t->frame(true), 0), "");

  for (const uint64_t budget : {uint64_t{1}, uint64_t{1000}, uint64_t{1} << 16}) {
    auto u = make(300, 100, 0);
    bool more = u->write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, budget);
    for (int i = 0; i < 5 && more; ++i) more = u->carry_on(budget);
    ASSERT_TRUE(more) << budget;
    ASSERT_FALSE(u->resize(40, 10, 8, 16));
    carried_out(*u, 1 << 16, true);
    const Frame f = u->frame(true);
    ASSERT_TRUE(f.cursor) << budget;
    EXPECT_LT(f.cursor->x, 40) << budget;
    EXPECT_LT(f.cursor->y, 10) << budget;
    // What the write leaves at its end: DECALN's E's, on the new grid.
    EXPECT_EQ(row_text(f, 9), std::string(40, 'E')) << budget;
  }
}

}  // namespace
}  // namespace ghostty_vt::output_cost
