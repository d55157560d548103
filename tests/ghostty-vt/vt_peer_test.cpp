// The emulator against xterm.js's headless terminal (tests/peers/vt_oracle.js):
// the same output gives the same cells, cursor and title. Each stream is also
// cut in two at every byte and must read exactly as when written whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ghostty-vt/ghostty_vt.h"
#include "kit/crypto/base64.h"
#include "kit/json/json.h"
#include "tests/support/temp_folder.h"
#include "tests/support/command_output.h"

namespace ghostty_vt {
namespace {

namespace json = vesk::kit::json;

// Plays terminal output into the emulator and into a Node script, and brings both results into one
// comparable form, Seen. ours() uses a fresh terminal for each stream, while peer() sends a whole
// batch through one process and gets the results back as a list, which the tests match to their
// streams by index after checking the length. Both sides build their cells with cell_text(), so
// one string compare covers text, width, colours and flags. Recorded and fuzz streams are held
// only to row text and cursor, through row_texts(). The last test runs no peer: it compares the
// emulator with itself.
constexpr uint16_t kCols = 20;
// The streams in cases() are written for this 20 x 6 grid: twenty x's exactly fill a row, so the y
// after them tests the wrap, and a move to row 6 lands on the last row. Another size would change
// what many of the cases exercise.
constexpr uint16_t kRows = 6;

struct Case {
  const char* what;
  // Built from a string literal, so it ends at the first NUL; a stream with a zero byte would need
  // an explicit length.
  std::string bytes;
  // Where libvterm 0.1.4 reads differently from xterm (named in the README): the rows differ.
  bool known_gap = false;
};

const std::vector<Case>& cases() {
  // Some literals are split, as in "\x1b" "7", because a hex escape takes in every hex digit that
  // follows: "\x1b7" would be one escape, not ESC and then 7. The same holds before the letters a
  // to f, in either case. Before [ or M no split is needed.
  static const std::vector<Case> table = {
      {"cursor moves", "abc\x1b[2;5Hx\x1b[Ay\x1b[3Bz\x1b[10Gw\x1b[Cq\x1b[2Dr\x1b[4dK\x1b[2`L"},
      {"cursor save and restore", "ab\x1b" "7\x1b[4;4Hcd\x1b" "8ef"},
      {"SCO cursor save and restore", "ab\x1b[s\x1b[6;1Hgh\x1b[uij"},
      {"erase in line", "0123456789\r\n0123456789\r\n0123456789\x1b[1;5H\x1b[K\x1b[2;5H\x1b[1K\x1b[3;5H\x1b[2K"},
      {"erase in display below", "aaaa\r\nbbbb\r\ncccc\x1b[2;2H\x1b[J"},
      {"erase in display above", "aaaa\r\nbbbb\r\ncccc\x1b[2;2H\x1b[1J"},
      {"erase all", "aaaa\r\nbbbb\x1b[2J"},
      {"erase characters", "abcdefgh\x1b[1;2H\x1b[3X"},
      {"insert and delete characters", "abcdefgh\x1b[1;3H\x1b[2@XY\x1b[1P\x1b[2;1Habcdef\x1b[2;2H\x1b[10P"},
      {"insert and delete lines", "1\r\n2\r\n3\r\n4\r\n5\x1b[2;1H\x1b[L\x1b[4;1H\x1b[2M"},
      {"insert mode", "abc\x1b[4h\x1b[1;1HXY\x1b[4lZ"},
      {"scroll region", "1\r\n2\r\n3\r\n4\r\n5\r\n6\x1b[2;4r\x1b[4;1H\nx\x1b[S\x1b[T\x1b[r"},
      {"scroll up and down", "1\r\n2\r\n3\r\n4\x1b[2S\x1b[1T"},
      {"index and reverse index", "top\x1b[1;1H\x1bMa\x1b[6;1H\x1b" "Db\x1b" "Ec"},
      {"last column wrap", "xxxxxxxxxxxxxxxxxxxxy"},
      {"last column without wrap", "\x1b[?7lxxxxxxxxxxxxxxxxxxxxyz"},
      {"wrap then CR LF", "xxxxxxxxxxxxxxxxxxxx\r\nz"},
      {"tabs", "a\tb\tc\r\n\x1b[3g\x1b[1;4H\x1bH\r\td\t\te"},
      {"back tab", "\x1b[1;18H\x1b[2Zx"},
      {"sgr", "\x1b[1;3;4;9;7mA\x1b[0m\x1b[31;42mB\x1b[38;5;123;48;2;10;20;30mC\x1b[39;49mD\x1b[95;104mE"
              "\x1b[22;23;24;29;27mF\x1b[0;4:3mH"},
      {"direct colour with a colour space", "\x1b[38:2::1:2:3mG\x1b[48:2:0:4:5:6mH\x1b[38:5:9mI"},
      {"faint and invisible", "\x1b[2ma\x1b[8mb\x1b[22mc\x1b[28md\x1b[1;2me\x1b[22mf\x1b[5;25mg\x1b[2;0mh"},
      {"colours beside faint", "\x1b[38;5;2;48;2;8;2;5mx\x1b[58;5;3my\x1b[58:2::1:2:3;4mz"},
      {"APC, PM and SOS bodies are not shown", "a\x1b_Gf=24,s=1;AAAA\x1b\\b\x1b^pm\x07still\x1b\\c\x1bXsos\x1b\\d"},
      {"CR and LF inside OSC and DCS", "ab\x1b]0;x\r\ny\x07" "c\x1bPq\r\n#0\x1b\\d"},
      {"mode 47 switches screens", "main\x1b[?47halt\x1b[?47l!"},
      {"1049 on the alternate screen keeps it", "main\x1b[?1049halt\x1b[?1049hx"},
      {"invalid scroll region", "ab\x1b[2;5H\x1b[4;2rX\x1b[3;3rY"},
      {"soft reset ends insert mode", "abc\x1b[4h\x1b[!p\x1b[1;1HX"},
      {"ED 3 leaves the screen", "abc\r\ndef\x1b[3Jx"},
      {"REP after a wide character at the margin", "\x1b[1;18H\xe4\xb8\xad\x1b[2b"},
      {"insert and delete line move to the left margin", "abc\r\ndef\x1b[1;3H\x1b[Lx\x1b[2;2H\x1b[My"},
      {"insert and delete line in a region", "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[3;2H\x1b[2Mx\x1b[2;3H\x1b[Ly"},
      {"insert and delete line outside the region leave the cursor",
       "abc\r\ndef\x1b[3;4r\x1b[1;3H\x1b[Lx\x1b[2;2H\x1b[My"},
      {"cursor up stops at the top margin", "\x1b[3;5r\x1b[4;1H\x1b[5Ax\x1b[r"},
      {"cursor up from below the region stops at its top margin", "\x1b[2;3r\x1b[6;2H\x1b[9Ax"},
      {"cursor up from above the region goes to the first row", "\x1b[3;5r\x1b[2;4H\x1b[9Ax"},
      {"cursor down stops at the bottom margin", "\x1b[2;4r\x1b[3;1H\x1b[9Bx"},
      {"cursor down from above the region stops at its bottom margin", "\x1b[3;4r\x1b[1;1H\x1b[9Bx"},
      {"cursor down from below the region goes to the last row", "\x1b[2;3r\x1b[5;1H\x1b[9Bx"},
      {"next and previous line stop at the margins", "\x1b[2;4r\x1b[5;3H\x1b[9Fa\x1b[2;3H\x1b[9Eb\x1b[2F"},
      {"each screen keeps its own saved cursor", "\x1b[2;2H\x1b" "7\x1b[?1049h\x1b[4;4H\x1b" "7\x1b[?1049l\x1b" "8x"},
      {"each screen keeps its own saved pen",
       "\x1b[31m\x1b[s\x1b[0m\x1b[?1047h\x1b[32m\x1b[2;2H\x1b[s\x1b[0m\x1b[?1047l\x1b[ua\x1b[0m\x1b[?1047h\x1b[ub"},
      {"1048 saves on each screen", "\x1b[2;2H\x1b[?1048h\x1b[?1047h\x1b[4;4H\x1b[?1048h\x1b[?1047l\x1b[?1048lx"},
      {"1049 on the alternate screen saves its cursor", "\x1b[?1049h\x1b[2;2H\x1b[?1049h\x1b[4;4H\x1b" "8x"},
      {"restore without a save goes home with the default pen", "\x1b[31m\x1b[3;3H\x1b" "8x"},
      {"SCO save with parameters", "\x1b[2;3H\x1b[4;6s\x1b[5;5H\x1b[ux"},
      {"a full reset forgets the saved cursor", "\x1b[3;3H\x1b" "7\x1b" "c\x1b" "8x"},
      {"a soft reset ends the scroll region", "\x1b[2;3r\x1b[!p\x1b[6;1H\x1b[9Ax"},
      {"a soft reset homes the saved cursor", "\x1b[3;3H\x1b[31m\x1b" "7\x1b[!p\x1b" "8x"},
      {"restore in origin mode", "\x1b[2;5r\x1b[?6h\x1b[2;3H\x1b" "7\x1b[H\x1b" "8x"},
      {"erase keeps the background", "\x1b[44m\x1b[2K\x1b[3;3H\x1b[K\x1b[0mx"},
      // Not emoji: xterm.js's default Unicode 6 widths count them as one column.
      {"wide characters", "a\xe4\xb8\xad" "b\xef\xbc\xa1" "c\xea\xb0\x80"},
      {"wide character at the last column", "xxxxxxxxxxxxxxxxxxx\xe4\xb8\xad"},
      {"combining characters", "e\xcc\x81" "a\xcc\x88\xcc\xa3" "x"},
      {"overwriting the left half of a wide character", "\xe4\xb8\xad\xe4\xb8\xad\x1b[1;3Hx", true},
      {"overwriting the right half of a wide character", "\xe4\xb8\xad\xe4\xb8\xad\x1b[1;2Hx", true},
      {"alternate screen", "main\x1b[?1049h" "alt\x1b[2;1Hx"},
      {"alternate screen left", "main\x1b[?1049h" "alt\x1b[?1049l!"},
      {"title", "\x1b]0;first\x07\x1b]2;second\x1b\\x"},
      {"hidden cursor", "ab\x1b[?25l"},
      {"reset attributes with a full reset", "\x1b[31mred\x1b" "cplain"},
      {"line feed scrolls", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8"},
      {"REP past a screenful keeps the count's remainder", "ab\x1b[99999bc\x1b[4;3Hd\x1b[12345b"},
      {"REPs of several characters past a screenful", "x\x1b[99999by\x1b[777b\xe4\xb8\xad\x1b[5bz\x1b[30b"},
      {"REPs of the same character past a screenful", "x\x1b[99999bx\x1b[99999bxx\x1b[55555b\xe4\xb8\xad\x1b[3b"},
      {"REP of a wide character past a screenful", "\x1b[2;5H\xe4\xb8\xad\x1b[54321b"},
      {"insert and delete characters outside the scroll region",
       "abcdef\r\nabcdef\r\n\r\n\r\nabcdef\x1b[2;4r\x1b[1;2H\x1b[2@\x1b[5;2H\x1b[2P\x1b[2;2H\x1b[@"},
      {"insert and delete characters outside the region in origin mode's absence, then text",
       "\x1b[3;4r\x1b[1;1Habc\x1b[1;1H\x1b[P!\x1b[6;1Hxyz\x1b[6;1H\x1b[2@?"},
      {"erase characters ends a pending wrap", "\x1b[1;18Habc\x1b[Xd"},
      {"delete characters ends a pending wrap", "\x1b[1;18Habc\x1b[Pd"},
      {"insert characters ends a pending wrap", "\x1b[1;18Habc\x1b[@d"},
      {"the cursor after a wide character in the last two columns", "\x1b[1;19H\xe4\xb8\xad", true},
  };
  return table;
}

struct Seen {
  std::vector<std::vector<std::string>> cells;  // "text|width|fg|bg|flags"
  // Column, then row, counted from zero. From ours(), -1,-1 means that the frame has no cursor.
  std::pair<int, int> cursor;
  std::optional<std::string> title;
};

// An unset colour reads as "-", so a cell in the default colour stays distinct from one explicitly
// set to black, "000000".
std::string colour_text(std::optional<Rgb> c) {
  if (!c) return "-";
  // Room for six hex digits and the terminating NUL. The zero padding keeps the length fixed:
  // 0x010203 reads "010203".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06X", *c);
  return buf;
}

// A bold A in default colours gives "A|1|-|-|b". row_texts() takes this form apart again, so the
// order of text and width must stay in step with it.
std::string cell_text(const std::string& text, int width, std::optional<Rgb> fg, std::optional<Rgb> bg,
                      const std::string& flags) {
  return text + "|" + std::to_string(width) + "|" + colour_text(fg) + "|" + colour_text(bg) + "|" + flags;
}

Seen ours(const std::string& bytes, uint16_t cols = kCols, uint16_t rows = kRows) {
  auto t = Terminal::create(cols, rows, kScrollbackLimit).first;
  t->write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  const Frame f = t->frame(true);
  Seen seen;
  for (uint16_t y = 0; y < rows; ++y) {
    std::vector<std::string> row;
    for (const Cell& c : f.row(y)) {
      // Each attribute becomes one letter, present or absent, in a fixed order. The peer's flags
      // arrive as a finished string and are compared as such, so the order matters: bold and
      // underlined must be "bu" on both sides, never "ub".
      const std::string flags = std::string(c.bold ? "b" : "") + (c.italic ? "i" : "") + (c.underline ? "u" : "") +
                                (c.strikethrough ? "s" : "") + (c.inverse ? "v" : "") + (c.faint ? "d" : "") +
                                (c.invisible ? "h" : "");
      row.push_back(cell_text(c.text, c.width, c.fg, c.bg, flags));
    }
    seen.cells.push_back(row);
  }
  // A missing cursor becomes -1,-1, which the tests recognise by a negative column and then leave
  // the cursor out of the comparison. The int{} conversions give both branches the same pair type,
  // which the conditional needs.
  seen.cursor = f.cursor ? std::make_pair(int{f.cursor->x}, int{f.cursor->y}) : std::make_pair(-1, -1);
  seen.title = t->title();
  return seen;
}

// The peer sends null for a default colour, otherwise a pair of kind and number. Kind "p" makes
// the number a palette index, looked up here because our frames carry resolved colours: ["p", 1]
// becomes palette()[1]. With another kind the number is already the colour. The null test has to
// come before the array access.
std::optional<Rgb> peer_colour(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  const auto& a = *v.if_array();
  const auto value = static_cast<Rgb>(*a[1].as_u64());
  return *a[0].if_string() == "p" ? palette()[value] : value;
}

// Runs all the streams through one Node process, rather than starting one per stream. cols and
// rows must be the same as those given to ours(), or the cells cannot be matched up.
std::vector<Seen> peer(const std::vector<std::string>& streams, uint16_t cols = kCols, uint16_t rows = kRows) {
  json::Value input = json::Value::object();
  input.set("cols", cols);
  input.set("rows", rows);
  json::Value list = json::Value::array();
  // Base64, because the streams hold control bytes and sometimes malformed UTF-8, which a JSON
  // string cannot carry as they are.
  for (const std::string& bytes : streams) list.push(vesk::kit::base64::encode(bytes));
  input.set("cases", std::move(list));
  testing_support::TempFolder dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command below reads it. A named ofstream would still be open at that point.
  std::ofstream(dir / "in.json") << json::dump(input);
  // The redirection is opened after the cd, so the path to in.json has to be absolute.
  // KESTRIN_SOURCE_DIR must expand to a string literal, since it is joined to its neighbours at
  // compile time.
  const std::string command = "cd " KESTRIN_SOURCE_DIR "/tests/peers && node vt_oracle.js < " + (dir / "in.json").string();
  std::vector<Seen> all;
  const json::Value results = json::parse(kestrin_test::command_output(command));
  // Without an array there is nothing to compare, and an empty list goes back. The callers'
  // ASSERT_EQ on the sizes then fails the test before any result is indexed.
  if (!results.is_array()) return all;
  for (const json::Value& r : *results.if_array()) {
    Seen seen;
    for (const json::Value& row : *r.find("cells")->if_array()) {
      std::vector<std::string> cells;
      for (const json::Value& c : *row.if_array()) {
        const auto& a = *c.if_array();
        // A cell arrives as text, width, foreground, background and flags, in that order.
        cells.push_back(cell_text(*a[0].if_string(), static_cast<int>(*a[1].as_i64()), peer_colour(a[2]),
                                  peer_colour(a[3]), *a[4].if_string()));
      }
      seen.cells.push_back(cells);
    }
    const auto& cursor = *r.find("cursor")->if_array();
    seen.cursor = {static_cast<int>(*cursor[0].as_i64()), static_cast<int>(*cursor[1].as_i64())};
    // A title that is not a string leaves the optional empty, which difference() tells apart from
    // an empty title.
    if (const auto* title = r.find("title")->if_string()) seen.title = *title;
    all.push_back(seen);
  }
  return all;
}

// The first difference, or "".
std::string difference(const Seen& a, const Seen& b, bool with_cursor) {
  // The loops follow a's rows and cells and index b alike, so b must be at least as large. The
  // caller has both sides built for the same grid.
  for (size_t y = 0; y < a.cells.size(); ++y) {
    for (size_t x = 0; x < a.cells[y].size(); ++x) {
      if (a.cells[y][x] != b.cells[y][x]) {
        std::ostringstream out;
        out << "cell (" << x << ", " << y << "): " << a.cells[y][x] << " vs " << b.cells[y][x];
        return out.str();
      }
    }
  }
  if (with_cursor && a.cursor != b.cursor) {
    return "cursor " + std::to_string(a.cursor.first) + "," + std::to_string(a.cursor.second) + " vs " +
           std::to_string(b.cursor.first) + "," + std::to_string(b.cursor.second);
  }
  // The optionals themselves are compared; "(none)" stands in only in the message.
  if (a.title != b.title) return "title " + a.title.value_or("(none)") + " vs " + b.title.value_or("(none)");
  return "";
}

// Keeps the table's order, so that result i of peer() belongs to cases()[i].
std::vector<std::string> case_bytes() {
  std::vector<std::string> out;
  for (const Case& c : cases()) out.push_back(c.bytes);
  return out;
}

// The visible text of each row: a cell's text, a space for an empty one, nothing for a spacer.
std::vector<std::string> row_texts(const Seen& seen) {
  std::vector<std::string> rows;
  for (const auto& row : seen.cells) {
    std::string line;
    for (const std::string& cell : row) {
      const std::size_t bar = cell.find('|');
      const std::string text = cell.substr(0, bar);
      // Comparing two characters, the digit and its bar, matches a width of exactly 0. A wide
      // character spans two cells, "中|2|..." and "|0|...": the first adds its text and the second
      // is skipped, so no stray space follows it.
      if (cell.compare(bar + 1, 2, "0|") == 0) continue;  // the right half of a wide character
      // An empty cell and a written space look the same from here on, unlike in difference().
      line += text.empty() ? " " : text;
    }
    // Trailing blanks stay, so every row keeps its full width on both sides.
    rows.push_back(line);
  }
  return rows;
}

// The fuzz target's seed corpus as program output: the rows' text and the cursor agree with xterm's.
TEST(VtPeer, FuzzCorpusReadsAsXtermDoes) {
  // Filled in step, after the filter below, so that names[i] always labels streams[i]. Directory
  // order is unspecified, and the index is the only link between a seed and its result.
  std::vector<std::string> names, streams;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRIN_SOURCE_DIR "/fuzz/corpus/vt_write")) {
    const std::string content = testing_support::slurp(entry.path());
    // A seed of the whole-write mode (the second byte's top bit) stands for other bytes than its own.
    if (content.size() < 3 || (static_cast<unsigned char>(content[1]) & 0x80) != 0) continue;
    names.push_back(entry.path().filename().string());
    // The first two bytes are the seed's header, not output. The size test above makes sure that
    // content[1] exists and that at least one byte is left to write.
    streams.push_back(content.substr(2));
  }
  // Where the reading differs and why. xterm.js drops a malformed UTF-8 byte, where libvterm (like
  // xterm itself) shows U+FFFD in a cell of its own; and it keeps a combining mark with no character
  // before it in a cell of width 0, where libvterm gives it a cell.
  const std::set<std::string> differ = {"wide_at_the_edge_of_a_narrower_grid", "repeat_with_nothing_to_repeat",
                                        "repeat_after_a_lone_mark", "cut_utf8_sequences"};
  const std::vector<Seen> theirs = peer(streams);
  ASSERT_EQ(theirs.size(), streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    const Seen mine = ours(streams[i]);
    // Colours, flags and title are left out here. The cursor counts only when our frame has one.
    const bool same = row_texts(mine) == row_texts(theirs[i]) &&
                      (mine.cursor.first < 0 || mine.cursor == theirs[i].cursor);
    // Checked both ways: an unlisted seed must agree and a listed one must differ. A listed seed
    // that begins to agree fails too, until its name is taken out of the set.
    EXPECT_EQ(same, !differ.contains(names[i])) << names[i];
  }
}

// Real programs recorded with script(1) on an 80 x 24 terminal: ls, git log --graph, vim, man and less.
TEST(VtPeer, RecordedProgramsReadAsXtermDoes) {
  std::vector<std::string> names, streams;
  // There is no filter, so anything placed in this folder is played as a recording.
  for (const auto& entry : std::filesystem::directory_iterator(KESTRIN_SOURCE_DIR "/tests/data/vt_recordings")) {
    names.push_back(entry.path().filename().string());
    streams.push_back(testing_support::slurp(entry.path()));
  }
  // Both sides need the size the programs were recorded at. On the default 20 x 6 grid their lines
  // would wrap and their cursor moves would hit the edges.
  const std::vector<Seen> theirs = peer(streams, 80, 24);
  ASSERT_EQ(theirs.size(), streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    const Seen mine = ours(streams[i], 80, 24);
    EXPECT_EQ(row_texts(mine), row_texts(theirs[i])) << names[i];
    if (mine.cursor.first >= 0) {
      EXPECT_EQ(mine.cursor, theirs[i].cursor) << names[i];
    }
  }
}

TEST(VtPeer, SameCellsCursorAndTitleAsXterm) {
  const std::vector<Seen> theirs = peer(case_bytes());
  ASSERT_EQ(theirs.size(), cases().size());
  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    Seen mine = ours(c.bytes);
    // The cursor takes part only if our frame shows one; for "hidden cursor" just the cells and
    // the title are compared.
    const std::string diff = difference(mine, theirs[i], mine.cursor.first >= 0);
    // Any difference counts as the gap, whether in a cell, the visible cursor or the title.
    if (c.known_gap) {
      EXPECT_NE(diff, "") << c.what << ": now reads as xterm does; move it to the plain cases and the README";
    } else {
      EXPECT_EQ(diff, "") << c.what;
    }
  }
}

TEST(VtPeer, EveryStreamCutInTwoReadsTheSame) {
  for (const Case& c : cases()) {
    // Used only for its title; cells and cursor are compared as Frame values below, without the
    // detour through strings.
    const Seen whole = ours(c.bytes);
    // Starts at 1 and stops before the size, so both parts hold at least one byte: a stream of 5
    // bytes is cut in 4 places.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      // Each cut needs a new terminal, since modes, pen and cursor left by the previous one would
      // carry over.
      auto t = Terminal::create(kCols, kRows, kScrollbackLimit).first;
      const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
      t->write({p, cut});
      // The cut may fall inside an escape sequence or a UTF-8 character, such as after the first
      // of the three bytes e4 b8 ad. The terminal has to carry the unfinished part over from the
      // first write to this one.
      t->write({p + cut, c.bytes.size() - cut});
      const Frame f = t->frame(true);
      const Frame expected = [&] {
        auto w = Terminal::create(kCols, kRows, kScrollbackLimit).first;
        w->write({p, c.bytes.size()});
        return w->frame(true);
      }();
      ASSERT_EQ(f.cells, expected.cells) << c.what << ", cut at " << cut;
      ASSERT_EQ(t->title(), whole.title) << c.what << ", cut at " << cut;
      // Has to be an ASSERT: once both sides agree on having a cursor, testing f.cursor alone is
      // enough to dereference expected.cursor too.
      ASSERT_EQ(f.cursor.has_value(), expected.cursor.has_value()) << c.what << ", cut at " << cut;
      if (f.cursor) {
        EXPECT_EQ(f.cursor->x, expected.cursor->x) << c.what << ", cut at " << cut;
        EXPECT_EQ(f.cursor->y, expected.cursor->y) << c.what << ", cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace ghostty_vt
