/*
 * Walks a row of cells from left to right, settles each cell's final colours and text, and either
 * extends the last run or starts a new one. Selection, inverse and invisible are resolved here, so
 * the runs carry only what is to be drawn.
 */
#include "src/terminal/vt_runs.h"

#include <algorithm>
#include <utility>

#include "src/terminal/vt_sprite.h"

namespace kestrin::vt_pane {

namespace {

// Code points in UTF-8 text: every byte that does not continue a sequence.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool same_look(const VtRun& run, const VtRun& cell) {
  return run.fg == cell.fg && run.bg == cell.bg && run.bold == cell.bold && run.italic == cell.italic &&
         run.faint == cell.faint && run.underline == cell.underline && run.strikethrough == cell.strikethrough;
}

}  // namespace

std::vector<VtRun> runs_of(std::span<const grid::Cell> cells, const grid::Frame& frame) {
  std::vector<VtRun> runs;
  std::size_t last_chars = 0;  // characters in the last run's text
  for (std::size_t x = 0; x < cells.size(); ++x) {
    const grid::Cell& cell = cells[x];
    if (cell.width == 0) continue;
    VtRun next;
    next.x = static_cast<std::uint16_t>(x);
    // A wide cell in the last column is cut to the one column left, so a run does not pass the
    // row's end.
    next.cells = static_cast<std::uint16_t>(std::min<std::size_t>(cell.width, cells.size() - x));
    // Selection wins over inverse, which is not applied to selected cells.
    if (cell.selected) {
      next.fg = kSelectionForeground;
      next.bg = kSelectionBackground;
    } else {
      next.fg = cell.fg.value_or(frame.foreground);
      next.bg = cell.bg.value_or(frame.background);
      // Swapped after the defaults are filled in, so a cell without colours of its own still
      // inverts.
      if (cell.inverse) std::swap(next.fg, next.bg);
    }
    next.text = cell.invisible || cell.text.empty() ? std::string(" ") : cell.text;
    next.bold = cell.bold;
    next.italic = cell.italic;
    next.faint = cell.faint;
    next.underline = cell.underline;
    next.strikethrough = cell.strikethrough;
    next.sprite = is_sprite(next.text);
    const std::size_t chars = characters(next.text);
    if (!runs.empty()) {
      VtRun& last = runs.back();
      // Merging needs one character per column on both sides. A run of "ab" at column 0 has 2
      // cells and 2 characters, so a like cell at column 2 makes it "abc"; a lone wide character
      // has 2 cells but 1 character and is not extended.
      if (cell.width == 1 && !next.sprite && chars == 1 && !last.sprite && last.x + last.cells == x &&
          last_chars == last.cells && same_look(last, next)) {
        last.text += next.text;
        ++last.cells;
        ++last_chars;
        continue;
      }
    }
    last_chars = chars;
    runs.push_back(std::move(next));
  }
  return runs;
}

}  // namespace kestrin::vt_pane
