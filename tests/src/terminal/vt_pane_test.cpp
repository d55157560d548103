/*
 * Drives a pane from a single thread and checks what comes out of it: frames, text, and the bytes
 * or sizes handed to its sink. Program output goes in through feed; keys, pastes and mouse events
 * go in through their own calls and come out encoded for the modes that output has set. Order
 * matters in most cases: a sink or recorder has to be in place before the call whose bytes are
 * checked, and a frame(false) has to use up the creation mark before a later full frame proves
 * anything. The table tests make a new pane for each row, so no mode or mark carries over.
 */
#include "src/terminal/vt_pane.h"
#include "src/terminal/vt_sprite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kestrin {
namespace {

using vesk::kit::ffi::Ref;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The reset flag stays false, so successive feeds build on the same screen and modes.
void feed(VtPane& pane, std::string_view s) { pane.feed(bytes(s), false); }

// A sink that keeps the sizes it was told.
class SizeSink : public VtSink {
 public:
  bool input(std::span<const uint8_t>) override { return true; }
  // Keeps each call in order, so a test sees how often the pane reported a size as well as which
  // sizes.
  void resize(uint16_t cols, uint16_t rows) override { sizes.emplace_back(cols, rows); }
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
};

TEST(VtPane, FullMark) {
  auto pane = VtPane::create(20, 4);
  EXPECT_TRUE(pane->frame(false).full);  // the creation mark
  // The frame before used up the mark and nothing was fed since, so no row is due.
  EXPECT_EQ(pane->frame(false).lines.size(), 0u);

  auto fresh = VtPane::create(20, 4);
  EXPECT_TRUE(fresh->frame(true).full);
  // Asking for a full frame does not use the mark up; only a frame(false) does.
  const VtFrame second = fresh->frame(false);  // the creation mark is still set
  EXPECT_TRUE(second.full);
  EXPECT_EQ(second.lines.size(), 4u);

  // Nor does asking set a mark: this frame is full on request, and the next frame(false) is empty
  // again.
  EXPECT_TRUE(pane->frame(true).full);
  const VtFrame after = pane->frame(false);
  EXPECT_FALSE(after.full);
  EXPECT_TRUE(after.lines.empty());
}

TEST(VtPane, EveryMarkingOperationMakesTheNextFrameFull) {
  // Several of these change nothing visible: the resize keeps 20 by 4, there is no selection to
  // clear, and text only reads. The mark is set all the same.
  const std::vector<std::pair<const char*, std::function<void(VtPane&)>>> ops = {
      {"resize", [](VtPane& p) { p.resize(20, 4, 8, 16); }},
      {"scroll", [](VtPane& p) { p.scroll(-1); }},
      {"select", [](VtPane& p) { p.select(0, 0, 1, 1); }},
      {"clear_selection", [](VtPane& p) { p.clear_selection(); }},
      {"selection_text", [](VtPane& p) { p.selection_text(); }},
      {"text", [](VtPane& p) { p.text(); }},
      {"feed with reset", [](VtPane& p) { p.feed({}, true); }},
  };
  for (const auto& [name, op] : ops) {
    auto pane = VtPane::create(20, 4);
    pane->frame(false);
    // The pane has to be quiet here, or the full frame after op could be owed to the creation
    // mark.
    ASSERT_FALSE(pane->frame(false).full) << name;
    op(*pane);
    const VtFrame f = pane->frame(false);
    EXPECT_TRUE(f.full) << name;
    // All four rows come, though none of them was written to.
    EXPECT_EQ(f.lines.size(), 4u) << name;
  }
}

TEST(VtPane, HelloIsOneRunOverTheRow) {
  auto pane = VtPane::create(80, 24);
  feed(*pane, "hello");
  const VtFrame f = pane->frame(false);
  ASSERT_EQ(f.lines.size(), 24u);
  ASSERT_EQ(f.lines[0].y, 0);
  ASSERT_EQ(f.lines[0].runs.size(), 1u);
  const VtRun& run = f.lines[0].runs[0];
  EXPECT_EQ(run.x, 0);
  EXPECT_EQ(run.cells, 80);
  // The untouched cells draw like the typed ones and join their run: 5 letters and 75 spaces make
  // the 80 cells.
  EXPECT_EQ(run.text, "hello" + std::string(75, ' '));
  EXPECT_EQ(run.fg, 0xCDD6F4u);
  EXPECT_EQ(run.bg, 0x1E1E2Eu);
  EXPECT_EQ(f.background, 0x1E1E2Eu);
  EXPECT_EQ(f.cursor_color, 0xF5E0DCu);
  ASSERT_TRUE(f.cursor);
  EXPECT_EQ(f.cursor->x, 5);
  EXPECT_FALSE(f.title);
  // OSC 2 sets the title, ended here by BEL; until a program sends one the frame has no title.
  feed(*pane, "\x1b]2;shell\x07");
  EXPECT_EQ(pane->frame(false).title, "shell");
}

// Faint text is a run of its own that says so; concealed text draws as spaces.
TEST(VtPane, FaintRunsAndConcealedText) {
  auto pane = VtPane::create(20, 2);
  // SGR 2 starts faint text; 22;8 ends it and starts concealed text in one sequence; 28 shows text
  // again.
  feed(*pane, "ab\x1b[2mdim\x1b[22;8mpass\x1b[28m!");
  const VtFrame f = pane->frame(true);
  const auto& runs = f.lines[0].runs;
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs[0].text, "ab");
  EXPECT_FALSE(runs[0].faint);
  EXPECT_EQ(runs[1].text, "dim");
  EXPECT_TRUE(runs[1].faint);
  // "pass" keeps its four cells as spaces. Being neither faint nor coloured, they share a run with
  // the "!" and the blanks after it, so only the first five characters are compared.
  EXPECT_EQ(runs[2].text.substr(0, 5), "    !");  // the concealed word, then the mark shown again
}

TEST(VtPane, RepliesGoToTheSink) {
  auto pane = VtPane::create(80, 24);
  pane->record_input();
  // The program asks for the cursor position. The cursor is still at the top left, and the answer
  // counts from 1, hence 1;1.
  feed(*pane, "\x1b[6n");
  EXPECT_EQ(text_of(pane->recorded()), "\x1b[1;1R");
}

TEST(VtPane, NoSinkSendsNothing) {
  auto pane = VtPane::create(80, 24);
  // The key would encode to "a", but with no sink to take it the call returns false.
  EXPECT_FALSE(pane->key("KeyA", VtKeyAction::Press, 0, "a"));
  EXPECT_TRUE(pane->recorded().empty());
  EXPECT_FALSE(pane->type_text("x", false));
}

// One row of the Encoding table: setup puts the pane in a mode, act makes the call under test, and
// both its return value and the recorded bytes are held against expected.
struct EncodeCase {
  const char* what;
  const char* setup;  // program output fed first
  std::function<bool(VtPane&)> act;
  std::string expected;  // recorded bytes; empty: nothing sent and false
};

// The modifier argument is a sum of bits, 1 for shift, 2 for ctrl and 4 for alt: KeyA with 3 is
// shift and ctrl and sends 0x01, with 4 it sends ESC before the letter. A tmux name with no
// control form, such as "C-1" or "C-ab", is typed as plain text.
TEST(VtPane, Encoding) {
  // Under kitty's flag 1, C-m is sent as 109;5u (109 is 'm', 5 is 1 plus 4 for ctrl), which tells
  // it from Enter's "\r". A paste turns ESC into a space, so an end marker inside the pasted text
  // cannot close the bracket early; tabs and line ends pass through, while 0x7f and 0x01 become
  // spaces.
  const std::vector<EncodeCase> cases = {
      {"Up", "", [](VtPane& p) { return p.tmux_key("Up"); }, "\x1b[A"},
      {"Up in cursor-key mode", "\x1b[?1h", [](VtPane& p) { return p.tmux_key("Up"); }, "\x1bOA"},
      {"C-c", "", [](VtPane& p) { return p.tmux_key("C-c"); }, "\x03"},
      {"C-C", "", [](VtPane& p) { return p.tmux_key("C-C"); }, "\x03"},
      {"C-i", "", [](VtPane& p) { return p.tmux_key("C-i"); }, "\t"},
      {"C-m", "", [](VtPane& p) { return p.tmux_key("C-m"); }, "\r"},
      {"C-m under kitty's flag 1", "\x1b[>1u", [](VtPane& p) { return p.tmux_key("C-m"); }, "\x1b[109;5u"},
      {"a release reported", "\x1b[>10u",
       [](VtPane& p) { return p.key("KeyA", VtKeyAction::Release, 0, "a"); }, "\x1b[97;1:3u"},
      {"a release unasked", "", [](VtPane& p) { return p.key("KeyA", VtKeyAction::Release, 0, "a"); }, ""},
      {"KeyC ctrl no text", "", [](VtPane& p) { return p.key("KeyC", VtKeyAction::Press, 2, ""); }, "\x03"},
      {"BTab", "", [](VtPane& p) { return p.tmux_key("BTab"); }, "\x1b[Z"},
      {"C-ab typed", "", [](VtPane& p) { return p.tmux_key("C-ab"); }, "C-ab"},
      {"C-1 typed", "", [](VtPane& p) { return p.tmux_key("C-1"); }, "C-1"},
      {"key bar y", "", [](VtPane& p) { return p.tmux_key("y"); }, "y"},
      {"Tab", "", [](VtPane& p) { return p.tmux_key("Tab"); }, "\t"},
      {"Enter", "", [](VtPane& p) { return p.tmux_key("Enter"); }, "\r"},
      {"Escape", "", [](VtPane& p) { return p.tmux_key("Escape"); }, "\x1b"},
      {"BSpace", "", [](VtPane& p) { return p.tmux_key("BSpace"); }, "\x7f"},
      {"DC", "", [](VtPane& p) { return p.tmux_key("DC"); }, "\x1b[3~"},
      {"PPage", "", [](VtPane& p) { return p.tmux_key("PPage"); }, "\x1b[5~"},
      {"Space", "", [](VtPane& p) { return p.tmux_key("Space"); }, " "},
      {"ls enter", "", [](VtPane& p) { return p.type_text("ls", true); }, "ls\r"},
      {"shift ctrl A", "", [](VtPane& p) { return p.key("KeyA", VtKeyAction::Press, 3, "A"); }, "\x01"},
      {"alt a", "", [](VtPane& p) { return p.key("KeyA", VtKeyAction::Press, 4, "a"); }, "\x1b" "a"},
      {"shift A", "", [](VtPane& p) { return p.key("KeyA", VtKeyAction::Press, 1, "A"); }, "A"},
      {"layout text", "", [](VtPane& p) { return p.key("KeyQ", VtKeyAction::Press, 0, "\xc3\xa9"); }, "\xc3\xa9"},
      {"repeat", "", [](VtPane& p) { return p.key("KeyB", VtKeyAction::Repeat, 0, "b"); }, "b"},
      {"release", "", [](VtPane& p) { return p.key("KeyA", VtKeyAction::Release, 0, "a"); }, ""},
      {"release unknown", "", [](VtPane& p) { return p.key("IntlRo", VtKeyAction::Release, 0, "x"); }, ""},
      {"NumpadEnter", "", [](VtPane& p) { return p.key("NumpadEnter", VtKeyAction::Press, 0, "\r"); }, "\r"},
      {"F5", "", [](VtPane& p) { return p.key("F5", VtKeyAction::Press, 0, ""); }, "\x1b[15~"},
      {"unknown code with text", "", [](VtPane& p) { return p.key("Numpad1", VtKeyAction::Press, 0, "\xc3\xa9"); },
       "\xc3\xa9"},
      {"unknown code no text", "", [](VtPane& p) { return p.key("ShiftLeft", VtKeyAction::Press, 1, ""); }, ""},
      {"paste bracketed", "\x1b[?2004h", [](VtPane& p) { return p.paste("a\x1b[201~b"); },
       "\x1b[200~a [201~b\x1b[201~"},
      {"paste plain", "", [](VtPane& p) { return p.paste("a\x1b[201~b"); }, "a [201~b"},
      {"paste keeps tab and line ends", "", [](VtPane& p) { return p.paste("a\tb\r\nc\x7f\x01\xc3\xa9"); },
       "a\tb\r\nc  \xc3\xa9"},
      {"mouse without tracking", "", [](VtPane& p) { return p.mouse(VtMouseAction::Press, 1, 0, 0, 0, false); }, ""},
      {"SGR press", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) { return p.mouse(VtMouseAction::Press, 1, 0, 0, 0, false); }, "\x1b[<0;1;1M"},
      {"SGR right", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) { return p.mouse(VtMouseAction::Press, 2, 0, 0, 0, false); }, "\x1b[<2;1;1M"},
      {"SGR middle release", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) {
         // Buttons are numbered differently in the report: 1, 2, 3 and 4 go out as 0, 2, 1 and 64.
         // A press ends in 'M' and a release in 'm', and the && asks that both were sent.
         return p.mouse(VtMouseAction::Press, 3, 0, 0, 0, false) && p.mouse(VtMouseAction::Release, 3, 0, 0, 0, true);
       },
       "\x1b[<1;1;1M\x1b[<1;1;1m"},
      {"SGR cell size", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) {
         // Cells become 10 by 20 pixels, so the point (25, 45) lies in column 25 / 10 = 2 and row
         // 45 / 20 = 2, reported from 1 as 3;3.
         p.resize(80, 24, 10, 20);
         return p.mouse(VtMouseAction::Press, 1, 0, 25, 45, false);
       },
       "\x1b[<0;3;3M"},
      {"SGR outside takes the nearest cell", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) { return p.mouse(VtMouseAction::Press, 1, 0, -50, 1e9f, false); }, "\x1b[<0;1;24M"},
      {"SGR wheel", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) { return p.mouse(VtMouseAction::Press, 4, 0, 0, 0, false); }, "\x1b[<64;1;1M"},
      {"NaN", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) { return p.mouse(VtMouseAction::Press, 1, 0, std::nanf(""), 0, false); }, ""},
      {"infinite", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) {
         // An infinite coordinate is refused like NaN, while a finite one far outside, such as the
         // 1e9 above, is brought to the nearest cell.
         return p.mouse(VtMouseAction::Press, 1, 0, 0, std::numeric_limits<float>::infinity(), false);
       },
       ""},
      {"press without a button", "\x1b[?1000h\x1b[?1006h",
       [](VtPane& p) { return p.mouse(VtMouseAction::Press, std::nullopt, 0, 0, 0, false); }, ""},
  };
  for (const EncodeCase& c : cases) {
    auto pane = VtPane::create(80, 24);
    feed(*pane, c.setup);
    // Recording starts after the setup, so anything the pane might answer to it stays out of the
    // comparison.
    pane->record_input();
    const bool sent = c.act(*pane);
    // The return value has to agree with the bytes: a call that sends nothing, such as an unasked
    // release, returns false.
    EXPECT_EQ(sent, !c.expected.empty()) << c.what;
    EXPECT_EQ(text_of(pane->recorded()), c.expected) << c.what;
  }
}

TEST(VtPane, KeyTable) {
  using ghostty_vt::Key;
  using vt_pane::engine::key_code;
  // The numbers are the engine's enum values, so a renumbering there shows up here. Function keys
  // are 120 plus their number, from F1 at 121 to F12 at 132; a leading zero or a single '+' is
  // accepted ("F05" and "F+5" are both 125), a second sign or trailing letter is not. Names are
  // case-sensitive.
  const std::vector<std::pair<const char*, std::optional<int>>> rows = {
      {"F05", 125}, {"F+5", 125}, {"F1", 121}, {"F12", 132}, {"F13", std::nullopt}, {"F0", std::nullopt},
      {"F", std::nullopt}, {"F+", std::nullopt}, {"F-5", std::nullopt}, {"F++5", std::nullopt},
      {"F5x", std::nullopt}, {"f5", std::nullopt}, {"KeyA", 20}, {"KeyZ", 45}, {"Keya", std::nullopt},
      {"KeyAB", std::nullopt}, {"Digit0", 6}, {"Digit9", 15}, {"Digit10", std::nullopt}, {"Enter", 58},
      {"NumpadEnter", 58}, {"Backquote", 1}, {"Equal", 16}, {"Slash", 50}, {"Backspace", 53}, {"Space", 63},
      {"Tab", 64}, {"Delete", 68}, {"ArrowUp", 78}, {"Escape", 120}, {"ShiftLeft", std::nullopt},
      {"enter", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, expected] : rows) {
    const auto key = key_code(name);
    // A missing key is compared as nullopt, so a wrongly accepted name fails as clearly as a wrong
    // number.
    EXPECT_EQ(key ? std::optional<int>(static_cast<int>(*key)) : std::nullopt, expected) << name;
  }
}

TEST(VtPane, KeysReturnToTheLiveScreenWhenTheySendSomething) {
  auto pane = VtPane::create(20, 4);
  // Twenty lines on a four-row screen leave enough above it to scroll back five rows.
  for (int i = 0; i < 20; ++i) feed(*pane, "line\r\n");
  pane->record_input();
  pane->scroll(-5);
  // Scrolled back, the frame has no cursor, which the rest of this test uses as its sign of where
  // the viewport is.
  EXPECT_FALSE(pane->frame(false).cursor);
  // ShiftLeft has no key code, and there is no text to send in its place.
  EXPECT_FALSE(pane->key("ShiftLeft", VtKeyAction::Press, 0, ""));
  EXPECT_FALSE(pane->frame(false).cursor);  // nothing sent: the viewport stayed
  EXPECT_TRUE(pane->key("KeyA", VtKeyAction::Press, 0, "a"));
  EXPECT_TRUE(pane->frame(false).cursor);
  // type_text returns to the live screen even when its text is empty, unlike a key that sends
  // nothing.
  const std::vector<std::function<void(VtPane&)>> movers = {
      [](VtPane& p) { p.tmux_key("Up"); }, [](VtPane& p) { p.type_text("", false); },
      [](VtPane& p) { p.paste("x"); }};
  for (const auto& move : movers) {
    pane->scroll(-5);
    // Each mover has to start from a scrolled-back viewport, or the check after it would pass by
    // itself.
    ASSERT_FALSE(pane->frame(false).cursor);
    move(*pane);
    EXPECT_TRUE(pane->frame(false).cursor);
  }
}

TEST(VtPane, ResizeRaisesToTwoAndCapsAtAThousand) {
  auto pane = VtPane::create(80, 24);
  auto sink = std::make_shared<SizeSink>();
  pane->attach(sink);
  // Both sizes are raised to 2, and a cell size of zero pixels does not stop the resize.
  pane->resize(1, 1, 0, 0);
  EXPECT_EQ(pane->cols(), 2);
  EXPECT_EQ(pane->rows(), 2);
  pane->resize(65535, 3, 1, 1);
  EXPECT_EQ(pane->cols(), 1000);
  EXPECT_EQ(pane->rows(), 3);
  pane->resize(100, 30, 7, 15);
  // The sink hears the sizes after they are limited, once for each resize and in order; attaching
  // it reported none.
  EXPECT_EQ(sink->sizes, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 2}, {1000, 3}, {100, 30}}));
  const VtFrame f = pane->frame(false);
  EXPECT_EQ(f.cols, 100);
  EXPECT_EQ(f.rows, 30);
  EXPECT_EQ(f.lines.size(), 30u);
}

TEST(VtPane, HugeSizesAreCapped) {
  auto pane = VtPane::create(65535, 65535);
  EXPECT_EQ(pane->cols(), 1000);
  EXPECT_EQ(pane->rows(), 1000);
  // Creation allows a single row, where a resize raises the rows to 2.
  auto tiny = VtPane::create(0, 0);
  EXPECT_EQ(tiny->cols(), 2);
  EXPECT_EQ(tiny->rows(), 1);
}

TEST(VtPane, SelectPutsThePointsInReadingOrder) {
  auto pane = VtPane::create(10, 5);
  // Fifty characters fill the 10 by 5 grid by wrapping alone: row 1 is a to j, row 2 A to J, row 3
  // k to t.
  feed(*pane, "0123456789abcdefghijABCDEFGHIJklmnopqrstKLMNOPQRST");
  // The end points are ordered by row first, then by column, and both are included: 'c' is at
  // column 2 of row 1 and 'p' at column 5 of row 3. Wrapped rows still come out with a line break
  // between them.
  pane->select(5, 3, 2, 1);  // from (2, 1) to (5, 3)
  EXPECT_EQ(pane->selection_text(), "cdefghij\nABCDEFGHIJ\nklmnop");
  pane->select(5, 3, 2, 3);  // from (2, 3) to (5, 3)
  EXPECT_EQ(pane->selection_text(), "mnop");
  const VtFrame f = pane->frame(true);
  // The selection splits row 3 into "kl", "mnop" and "qrst", since selected cells have a
  // background of their own.
  ASSERT_EQ(f.lines[3].runs.size(), 3u);
  EXPECT_EQ(f.lines[3].runs[1].text, "mnop");
  EXPECT_EQ(f.lines[3].runs[1].bg, 0x585B70u);
  pane->clear_selection();
  EXPECT_EQ(pane->selection_text(), "");
}

TEST(VtPane, TextTrimsRowsAndTheWhole) {
  auto pane = VtPane::create(10, 4);
  // The string is split before "b" because a hex escape takes in every hex digit that follows, and
  // 'b' is one.
  feed(*pane, "a  \r\n\r\n\xe4\xb8\xad" "b\r\n");
  // Spaces at the end of a row and empty rows at the end of the screen go; the empty row between
  // two lines stays.
  EXPECT_EQ(pane->text(), "a\n\n\xe4\xb8\xad" "b");
}

TEST(VtPane, CursorIsAbsentWhenHidden) {
  auto pane = VtPane::create(10, 4);
  feed(*pane, "\x1b[?25l");
  EXPECT_FALSE(pane->frame(false).cursor);
  // Shows the cursor again and picks style 4, an underline that does not blink.
  feed(*pane, "\x1b[?25h\x1b[4 q");
  const auto c = pane->frame(false).cursor;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->style, VtCursorStyle::Underline);
  EXPECT_FALSE(c->blinking);
}

// A sink that calls back into its pane while it is being called.
class ReentrantSink : public VtSink {
 public:
  // The sink does not own the pane, so the pane has to be alive whenever the sink is called.
  explicit ReentrantSink(VtPane* pane) : pane_(pane) {}
  bool input(std::span<const uint8_t>) override {
    // These calls would never return if the pane called its sink while holding a lock that the
    // same thread cannot take twice.
    pane_->frame(false);
    pane_->text();
    // The answer to this request arrives through input as well. An input reached from inside the
    // feed finds depth_ at 1 and asks nothing, or the two would call each other without end.
    if (depth_++ == 0) pane_->feed(bytes("\x1b[6n"), false);
    --depth_;
    return true;
  }
  void resize(uint16_t, uint16_t) override { pane_->frame(true); }

 private:
  VtPane* pane_;
  int depth_ = 0;
};

TEST(VtPane, ASinkMayCallBackIntoItsPane) {
  auto pane = VtPane::create(20, 4);
  pane->attach(std::make_shared<ReentrantSink>(pane.get()));
  // Typed text, an answer to the program and a resize are the three ways into the sink; that each
  // call returns is the main thing checked.
  EXPECT_TRUE(pane->type_text("x", false));
  feed(*pane, "\x1b[6n");
  pane->resize(30, 5, 8, 16);
  EXPECT_EQ(pane->cols(), 30);
}

TEST(VtPane, ReplacedSinkGoesAndRecordsAreFresh) {
  auto pane = VtPane::create(20, 4);
  pane->record_input();
  pane->type_text("a", false);
  // A second record_input starts an empty record, so the "a" typed before it is gone.
  pane->record_input();
  pane->type_text("b", false);
  EXPECT_EQ(text_of(pane->recorded()), "b");
}

TEST(VtAvailable, IsTrue) { EXPECT_TRUE(vt_available()); }

}  // namespace
}  // namespace kestrin
