// TerminalRenderer's memo and frames, and the exports seen from a shell.
#include "src/terminal/render/renderer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/terminal/render/layout.h"
#include "src/terminal/render/palette.h"
#include "tests/support/ffi_support.h"
#include "tests/support/temp_folder.h"

namespace {

using kestrin::TermBlock;
using kestrin::TerminalRenderer;
using kestrin::TermFrame;

// Keeps the order in which the blocks were handed over, so the result can be compared directly
// with the ids of a frame.
std::vector<uint64_t> fresh_ids(const TermFrame& f) {
  std::vector<uint64_t> ids;
  for (const auto& b : f.fresh) ids.push_back(b.id);
  return ids;
}

// Five lines that the tests below expect as four blocks. The spinner comes last, so a change to
// its seconds touches the fourth block only.
const std::string kScreen =
    "\u25CF I'll read the file.\n"
    "\u25CF Read(src/main.rs)\n"
    "  \u23BF  Read 20 lines\n"
    "\u25CF Done. All tests pass.\n"
    "\u273B Working\u2026 (1s)\n";

// Swaps the four characters "(1s)", which occur once in kScreen, for another count. The result may
// be longer than the original, as with 10 seconds.
std::string with_spinner(int seconds) {
  std::string s = kScreen;
  const auto at = s.find("(1s)");
  return s.replace(at, 4, "(" + std::to_string(seconds) + "s)");
}

TEST(TerminalRenderer, EmptySnapshot) {
  auto r = TerminalRenderer::create(std::nullopt);
  EXPECT_TRUE(r->render("").empty());
  const auto f = r->render_frame("");
  EXPECT_TRUE(f.ids.empty());
  EXPECT_TRUE(f.fresh.empty());
  EXPECT_EQ(r->last_rendered(), 0u);
}

TEST(TerminalRenderer, ReusesUnchangedBlocks) {
  auto r = TerminalRenderer::create(std::nullopt);
  const auto first = r->render(kScreen);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(r->last_rendered(), 4u);
  // The memo must not change the outcome: the first rendering equals that of the function that
  // keeps no state between calls.
  EXPECT_EQ(first, kestrin::terminal_render::render_snapshot(kScreen, std::nullopt));
  const auto second = r->render(kScreen);
  // Zero means that every block came from the memo; the next check shows that the reused blocks
  // are still the full result.
  EXPECT_EQ(r->last_rendered(), 0u);
  EXPECT_EQ(second, first);
}

// A frame lists the ids of the whole screen in order, while fresh carries only the blocks the
// receiver does not hold from the frame before. Ids count up from 1, and a block that stays
// unchanged keeps its id.
TEST(TerminalRenderer, FramesHandOnlyNewBlocks) {
  auto r = TerminalRenderer::create(kestrin::terminal_render::palette_light());
  const auto f1 = r->render_frame(kScreen);
  EXPECT_EQ(f1.ids, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(fresh_ids(f1), f1.ids);
  const auto f2 = r->render_frame(kScreen);
  EXPECT_EQ(f2.ids, f1.ids);
  EXPECT_TRUE(f2.fresh.empty());

  // One spinner line changes: one block is rendered and handed anew.
  const auto f3 = r->render_frame(with_spinner(2));
  EXPECT_EQ(r->last_rendered(), 1u);
  // The new spinner block takes the next unused id, 5, and the place of 4 in the list; the three
  // blocks before it keep theirs.
  EXPECT_EQ(f3.ids, (std::vector<uint64_t>{1, 2, 3, 5}));
  EXPECT_EQ(fresh_ids(f3), (std::vector<uint64_t>{5}));

  // Resetting forgets what has been handed over but not what has been rendered: the next frame
  // hands over every block again, yet renders none.
  r->reset_frames();
  const auto f4 = r->render_frame(with_spinner(2));
  EXPECT_EQ(fresh_ids(f4), f4.ids);
  EXPECT_EQ(r->last_rendered(), 0u);
}

TEST(TerminalRenderer, RepeatedAndReturningBlocks) {
  auto r = TerminalRenderer::create(std::nullopt);
  const auto twice = r->render_frame("\u25CF Same.\n\u25CF Same.");
  // Two equal blocks on one screen share one id. It is listed twice, for both places, but handed
  // over and rendered once.
  EXPECT_EQ(twice.ids, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(fresh_ids(twice), (std::vector<uint64_t>{1}));
  EXPECT_EQ(r->last_rendered(), 1u);

  // A block that leaves the screen and comes back gets a new id.
  r->render_frame("\u25CF A.\n");
  r->render_frame("\u25CF B.\n");
  const auto back = r->render_frame("\u25CF A.\n");
  // The count goes on across the frames above: "Same." took 1, "A." 2 and "B." 3, so the returning
  // "A." gets 4.
  EXPECT_EQ(back.ids, (std::vector<uint64_t>{4}));
  EXPECT_EQ(fresh_ids(back), (std::vector<uint64_t>{4}));
}

// Plays a shell that keeps just the blocks of the latest frame and checks that it could draw every
// frame from those and the fresh ones.
TEST(TerminalRenderer, EveryIdIsFreshOrHeldByTheShell) {
  // The fixed seed makes a failing frame come up again on the next run with the same standard
  // library.
  std::mt19937 rng(7);
  // "A." stands in the list twice, which makes repeats within a screen and returns after a gap
  // more frequent.
  const std::vector<std::string> pieces = {"\u25CF A.\n", "\u25CF B.\n", "$ ls\n", "  \u23BF  x\n", "\u25CF A.\n",
                                           "## H\n",      "\n",          "\u276F 1. Yes\n", "  2. No\n"};
  auto r = TerminalRenderer::create(std::nullopt);
  std::set<uint64_t> held;
  for (int frame = 0; frame < 200; ++frame) {
    std::string raw;
    // Draws up to eight pieces; a draw of 0 leaves the screen empty, which empties the held set as
    // well.
    for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n)
      raw += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    // Happens first at frame 0 and then at 37, 74, 111, 148 and 185. The shell's set must be
    // cleared together with the renderer's, or the check would accept blocks the shell no longer
    // has.
    if (frame % 37 == 0) {
      r->reset_frames();
      held.clear();
    }
    const auto f = r->render_frame(raw);
    std::set<uint64_t> fresh;
    for (const auto& b : f.fresh) fresh.insert(b.id);
    for (const auto id : f.ids) EXPECT_TRUE(fresh.contains(id) || held.contains(id)) << "frame " << frame;
    // Replaces the set instead of adding to it: a block missing from this frame counts as dropped,
    // so it has to be fresh when it returns.
    held = std::set<uint64_t>(f.ids.begin(), f.ids.end());
  }
}

// The export writes each technical line as soon as it is settled instead of returning records: its bytes are the
// records' bytes, gaps, dropped last blanks and the blocks around them included, under either palette.
TEST(TerminalRenderExports, WriteWhatTheRecordsWouldBe) {
  using namespace kestrin;
  const std::string agent_screen =
      testing_support::slurp(std::string(KESTRIN_SOURCE_DIR) + "/tests/data/agent_screen.txt");
  // With an empty text the last snapshot would only repeat the first one and the real screen would
  // go untested.
  ASSERT_FALSE(agent_screen.empty());
  const std::string esc = "\x1B";
  // Blank lines are put where they are easily miscounted: alone, doubled between lines, at the
  // end, inside and after a code fence, and after a table, a rule or a coloured band.
  const std::string snapshots[] = {
      "",
      "\n",
      "\n\n\n",
      "a\n\n\nb\n\n",
      "## A\n\n\nb\n---\n\n",
      "$ cat\n```\n\n  x\n\n```\n\n\nafter\n\n",
      "```py\nx = 1\n\n",
      "$ ls\n  | a | b |\n  |---|---|\n  | 1 | 2 |\n\n\n",
      "Do you want to proceed?\n\u276F 1. Yes\n  2. No\n\nafter",
      esc + "[31mred" + esc + "[0m\n\n" + esc + "[44m  band  " + esc + "[0m\n\n",
      kScreen,
      kScreen + "\n\n\n" + kScreen,
      agent_screen,
  };
  // The first pass gives no palette at all, the second the light one, so both forms of the
  // optional argument are encoded.
  for (const std::optional<TerminalPalette>& palette :
       {std::optional<TerminalPalette>{}, std::optional(terminal_render::palette_light())}) {
    for (const std::string& raw : snapshots) {
      // Names the snapshot in each failure below, with line feeds and escapes made printable and
      // long screens cut to 60 bytes.
      SCOPED_TRACE(testing::PrintToString(raw.substr(0, 60)));
      auto status = kestrin_test::fresh_status();
      const auto written = kestrin_test::bytes_of(kestrin_ffi_kestrin_core_fn_func_terminal_render(
          kestrin_test::buffer_of(raw), kestrin_test::encoded(palette), &status));
      ASSERT_EQ(status.code, 0);
      // Builds the expected bytes by encoding the finished records. Comparing bytes rather than
      // decoded values also catches a wrong count or length in the directly written form.
      const auto records = kestrin_test::bytes_of(
          vesk::kit::ffi::encode(terminal_render::render_snapshot(raw, palette)));
      EXPECT_EQ(written, records);
    }
  }
}

// The memoised renderer's exports write what its records would be too, while its memo reuses blocks from one
// snapshot to the next (blank runs kept as counts included): a renderer called through the exports and one called
// in C++ are fed the same snapshots, each twice, so that the second frame hands nothing over.
TEST(TerminalRenderExports, RendererWritesWhatItsRecordsWouldBe) {
  using namespace kestrin;
  const std::string esc = "\x1B";
  // The order matters, since both renderers carry their memo and ids from one entry to the next.
  // The third differs from the second only near its end, and kScreen comes back after an empty
  // screen, so its blocks have left and return.
  const std::string snapshots[] = {
      "\n\n\n",
      "a\n\n\nb\n\n",
      "a\n\n\nb\n\nc\n",
      "## A\n\n\nb\n---\n\n",
      "$ cat\n```\n\n  x\n\n```\n\n\nafter\n\n",
      "$ ls\n  | a | b |\n  |---|---|\n  | 1 | 2 |\n\n\n",
      esc + "[31mred" + esc + "[0m\n\n" + esc + "[44m  band  " + esc + "[0m\n\n",
      kScreen,
      kScreen + "\n\n\n" + kScreen,
      "",
      kScreen,
  };
  for (const std::optional<TerminalPalette>& palette :
       {std::optional<TerminalPalette>{}, std::optional(terminal_render::palette_light())}) {
    auto status = kestrin_test::fresh_status();
    void* exported =
        kestrin_ffi_kestrin_core_fn_constructor_terminalrenderer_new(kestrin_test::encoded(palette), &status);
    ASSERT_EQ(status.code, 0);
    // The handle in exported itself is never passed to a method; it stays valid through the loop
    // and is freed once per palette at the end.
    const auto self = [&] { return kestrin_ffi_kestrin_core_fn_clone_terminalrenderer(exported, &status); };
    // This constructor takes a palette, not an optional one, so the dark palette stands in for
    // none. The comparison with render_snapshot below holds only if no palette means the dark one
    // there too.
    TerminalRenderer records(palette ? *palette : terminal_render::palette_dark());
    for (const std::string& raw : snapshots) {
      SCOPED_TRACE(testing::PrintToString(raw.substr(0, 60)));
      for (int time = 0; time < 2; ++time) {
        const auto frame = kestrin_test::bytes_of(kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render_frame(
            self(), kestrin_test::buffer_of(raw), &status));
        ASSERT_EQ(status.code, 0);
        // Both sides must get the same calls in the same order, render_frame before render, or
        // their ids and counts would drift apart.
        EXPECT_EQ(frame, kestrin_test::bytes_of(vesk::kit::ffi::encode(records.render_frame(raw))));
        const auto blocks = kestrin_test::bytes_of(
            kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render(self(), kestrin_test::buffer_of(raw), &status));
        ASSERT_EQ(status.code, 0);
        const std::vector<TermBlock> rendered = records.render(raw);
        EXPECT_EQ(rendered, terminal_render::render_snapshot(raw, palette));
        EXPECT_EQ(blocks, kestrin_test::bytes_of(vesk::kit::ffi::encode(rendered)));
        // Both counts belong to the render calls just made, not to the frames before them.
        EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_terminalrenderer_last_rendered(self(), &status),
                  records.last_rendered());
      }
    }
    kestrin_ffi_kestrin_core_fn_free_terminalrenderer(exported, &status);
  }
}

// Walks through the exports as a foreign caller would: arguments are encoded, results decoded, and
// the status checked along the way.
TEST(TerminalRenderExports, CrossTheBoundary) {
  using namespace kestrin;
  auto status = kestrin_test::fresh_status();
  const auto blocks = kestrin_test::decoded<std::vector<TermBlock>>(kestrin_ffi_kestrin_core_fn_func_terminal_render(
      kestrin_test::buffer_of(kScreen), kestrin_test::encoded(std::optional<TerminalPalette>{}), &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(blocks, terminal_render::render_snapshot(kScreen, std::nullopt));

  // Here the dark palette is passed outright, while the blocks above were rendered with none; the
  // later check that both agree shows that the two mean the same.
  void* renderer = kestrin_ffi_kestrin_core_fn_constructor_terminalrenderer_new(
      kestrin_test::encoded(std::optional<TerminalPalette>{terminal_palette_dark()}), &status);
  ASSERT_EQ(status.code, 0);
  // Every call on the object consumes a handle: the shell clones its own first.
  const auto self = [&] { return kestrin_ffi_kestrin_core_fn_clone_terminalrenderer(renderer, &status); };
  const auto frame = kestrin_test::decoded<TermFrame>(
      kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render_frame(self(), kestrin_test::buffer_of(kScreen), &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(frame.fresh.size(), 4u);
  const auto again = kestrin_test::decoded<std::vector<TermBlock>>(
      kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render(self(), kestrin_test::buffer_of(kScreen), &status));
  EXPECT_EQ(again, blocks);
  // The frame call had already rendered all four blocks, so the render call after it found each of
  // them in the memo.
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_method_terminalrenderer_last_rendered(self(), &status), 0u);
  kestrin_ffi_kestrin_core_fn_method_terminalrenderer_reset_frames(self(), &status);
  ASSERT_EQ(status.code, 0);
  // Gives up the one handle the clones were made from; no call may use the renderer after this.
  kestrin_ffi_kestrin_core_fn_free_terminalrenderer(renderer, &status);
  ASSERT_EQ(status.code, 0);

  const auto dark = kestrin_test::decoded<TerminalPalette>(kestrin_ffi_kestrin_core_fn_func_terminal_palette_dark(&status));
  EXPECT_EQ(dark, terminal_palette_dark());
  const auto light =
      kestrin_test::decoded<TerminalPalette>(kestrin_ffi_kestrin_core_fn_func_terminal_palette_light(&status));
  // Colours hold alpha in the top byte, so 0xFFF4F1E8 is fully opaque.
  EXPECT_EQ(light.background, 0xFFF4F1E8u);

  // A Text line is laid out; a Rule is not.
  const TermLine text = TermLine::Text{{Span{"abc", SpanStyleSpec{}}}, std::nullopt, std::nullopt};
  const auto geometry = kestrin_test::decoded<std::optional<LineGeometry>>(kestrin_ffi_kestrin_core_fn_func_terminal_line_geometry(
      kestrin_test::encoded(text), 2, kestrin_test::encoded(terminal_cell_metrics(11)), 0xFFFFFFFF, &status));
  ASSERT_EQ(status.code, 0);
  ASSERT_TRUE(geometry);
  // Three characters in a width of two columns fill one row and start a second.
  EXPECT_EQ(geometry->rows, 2u);
  const auto rule = kestrin_test::decoded<std::optional<LineGeometry>>(kestrin_ffi_kestrin_core_fn_func_terminal_line_geometry(
      kestrin_test::encoded(TermLine{TermLine::Rule{}}), 2, kestrin_test::encoded(terminal_cell_metrics(11)), 0, &status));
  EXPECT_FALSE(rule);

  // Variant 6 of TermLine does not exist.
  std::vector<uint8_t> bad = {0, 0, 0, 6};
  kestrin_ffi_kestrin_core_fn_func_terminal_line_geometry(kestrin_test::buffer_of(bad), 2,
                                                          kestrin_test::encoded(terminal_cell_metrics(11)), 0, &status);
  // The failure comes back through the status, not as a C++ exception, and its text names the
  // argument that could not be read.
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(kestrin_test::fault_text(status), "Failed to convert arg 'line': Invalid TermLine enum value: 6");
  // Starts over with a clean status, so that the fault just provoked does not fail the checks that
  // follow.
  status = kestrin_test::fresh_status();

  EXPECT_TRUE(kestrin_test::decoded<std::vector<CellRect>>(
                  kestrin_ffi_kestrin_core_fn_func_terminal_block_rects(kestrin_test::buffer_of(std::string()), &status))
                  .empty());
  EXPECT_EQ(kestrin_test::decoded<std::vector<CellRect>>(kestrin_ffi_kestrin_core_fn_func_terminal_block_rects(
                                                             kestrin_test::buffer_of(std::string("\u2591x")), &status))
                .at(0)
                .alpha,
            0.25f);
  // The marker "- " takes two columns, so wrapped lines of the item start under its text.
  EXPECT_EQ(kestrin_ffi_kestrin_core_fn_func_terminal_hanging_indent(
                kestrin_test::encoded(std::vector<Span>{Span{"- item", SpanStyleSpec{}}}), &status),
            2u);
  const auto keys = kestrin_test::decoded<std::vector<TermKey>>(kestrin_ffi_kestrin_core_fn_func_terminal_key_bar(&status));
  EXPECT_EQ(keys.size(), 13u);
  const auto grid = kestrin_test::decoded<TermGridSize>(kestrin_ffi_kestrin_core_fn_func_terminal_grid_size(600, 400, &status));
  EXPECT_EQ(grid, (TermGridSize{86, 27}));
  const auto metrics = kestrin_test::decoded<CellMetrics>(kestrin_ffi_kestrin_core_fn_func_terminal_cell_metrics(11.25f, &status));
  // The expected width is computed from 11.0 although the size asked for is 11.25; the size itself
  // comes back unrounded in the last field.
  EXPECT_EQ(metrics, (CellMetrics{11.0f * 0.6f, 14.5f, 11.25f}));
  ASSERT_EQ(status.code, 0);
}

}  // namespace

namespace {

TEST(TerminalPalettes, AreExactlyTheTable) {
  using kestrin::TerminalPalette;
  // Field order: plan_sel ... background, as declared.
  const std::vector<uint32_t> dark = {
      0xFFCBA6F7, 0xFFCDD6F4, 0x47E8DCC4, 0x61E8DCC4, 0xFFF38BA8, 0xFFA6E3A1, 0xFFF9E2AF, 0xFF94E2D5, 0xFF89B4FA,
      0x1489B4FA, 0xFFCDD6F4, 0xFFCBA6F7, 0xFF89DCEB, 0x6BE8DCC4, 0x1AE8DCC4, 0x47000000, 0x4089B4FA, 0x8089B4FA,
      0x14E8DCC4, 0x33E8DCC4, 0x26E8DCC4, 0xFFCDD6F4, 0x1FCDD6F4, 0xFFE8DCC4, 0xFF1E1E2E};
  const std::vector<uint32_t> light = {
      0xFF5B21B6, 0xFF1C1917, 0x47292524, 0x61292524, 0xFFB91C1C, 0xFF15803D, 0xFFB45309, 0xFF0F766E, 0xFF1D4ED8,
      0x0F1D4ED8, 0xFF1C1917, 0xFF5B21B6, 0xFF0E7490, 0x61292524, 0x1F292524, 0x0A000000, 0x381D4ED8, 0x731D4ED8,
      0x0A000000, 0x2E292524, 0x1F292524, 0xFF292524, 0x1F292524, 0xFF292524, 0xFFF4F1E8};
  // One table serves both palettes. Entries 9 to 14 repeat the hues of 1 to 6; only the greys
  // differ, 0 from 8 and 7 from 15.
  const std::vector<uint32_t> ansi = {0xFF45475A, 0xFFF38BA8, 0xFFA6E3A1, 0xFFF9E2AF, 0xFF89B4FA, 0xFFF5C2E7,
                                      0xFF94E2D5, 0xFFBAC2DE, 0xFF585B70, 0xFFF38BA8, 0xFFA6E3A1, 0xFFF9E2AF,
                                      0xFF89B4FA, 0xFFF5C2E7, 0xFF94E2D5, 0xFFA6ADC8};
  // Lists the 25 colours in the order of the tables above. A field added to the palette goes
  // unchecked until it is added here and to both tables at the same position.
  const auto fields = [](const TerminalPalette& p) {
    return std::vector<uint32_t>{p.plan_sel, p.plan_sel_text, p.plan_hint, p.plan_yn, p.error, p.success, p.warn,
                                 p.path, p.code, p.code_bg, p.bold, p.violet, p.question, p.unsel, p.hr_border,
                                 p.code_fence_bg, p.code_fence_border, p.code_lang, p.table_hdr_bg, p.table_border,
                                 p.table_border_light, p.header_color, p.header_border, p.text, p.background};
  };
  EXPECT_EQ(fields(kestrin::terminal_palette_dark()), dark);
  EXPECT_EQ(fields(kestrin::terminal_palette_light()), light);
  EXPECT_EQ(kestrin::terminal_palette_dark().ansi, ansi);
  EXPECT_EQ(kestrin::terminal_palette_light().ansi, ansi);
}

TEST(TerminalRenderer, UnterminatedIntroducersKeepTheirTextThroughThePipeline) {
  // Both units open an escape string, ESC ] or ESC P, that nothing closes. With 50,000 of them, a
  // search for the end from each one through the rest of the text would take quadratic time.
  for (const std::string& unit : {std::string("\x1B]0;x"), std::string("\x1BPx")}) {
    std::string raw;
    for (int i = 0; i < 50'000; ++i) raw += unit;
    const auto blocks = kestrin::terminal_render::render_snapshot(raw, std::nullopt);
    ASSERT_EQ(blocks.size(), 1u);
    const auto& lines = std::get<TermBlock::Technical>(blocks[0].value).lines;
    ASSERT_EQ(lines.size(), 1u);
    std::string text;
    // The text may be spread over several spans, so their lengths are summed through one string.
    // There is no line feed in the input, hence the single line.
    for (const auto& s : std::get<kestrin::TermLine::Text>(lines[0].value).spans) text += s.text;
    // Just the two introducer bytes of each unit vanish: the first keeps "0;x", 150,000 bytes in
    // all, the second "x", 50,000 bytes.
    EXPECT_EQ(text.size(), (unit.size() - 2) * 50'000);
  }
}

}  // namespace
