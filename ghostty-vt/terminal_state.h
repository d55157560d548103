// Inside the wrapper only: what one terminal keeps beside libvterm's own state.
#pragma once

#include <vterm.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ghostty-vt/ghostty_vt.h"
#include "ghostty-vt/repeat_guard.h"

namespace ghostty_vt {

// A scrollback cell: libvterm's cell without the room for combining marks
// (16 bytes instead of 40); the rare marks sit beside the line.
struct StoredCell {
  std::uint32_t ch;
  VTermScreenCellAttrs attrs;
  VTermColor fg;
  VTermColor bg;
};

struct StoredLine {
  std::vector<StoredCell> cells;  // trimmed of the blank tail
  std::vector<std::pair<std::uint16_t, std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL - 1>>> marks;

  void store(const VTermScreenCell* in, std::size_t n);
  // Cell x as libvterm's cell; x must be below cells.size().
  void expand(std::size_t x, VTermScreenCell& out) const;
};

struct Terminal::State {
  Effects effects;
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* vstate = nullptr;
  std::uint32_t cell_width = 8;
  std::uint32_t cell_height = 16;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  // Scrollback: a ring of `limit` lines, each trimmed of its blank tail.
  // Absolute line numbers count every line ever pushed: scrollback index i is
  // line dropped + i, screen row y is line dropped + count + y.
  std::vector<StoredLine> ring;
  std::size_t limit = 0;
  std::size_t head = 0;  // the oldest line
  std::size_t count = 0;
  std::uint64_t dropped = 0;
  VTermScreenCell blank{};

  // How many lines the viewport is scrolled back (0: the live screen).
  std::size_t offset = 0;
  // Selection from one (absolute line, column) to another, inclusive, ordered.
  std::optional<std::pair<std::pair<std::uint64_t, int>, std::pair<std::uint64_t, int>>> selection;

  std::vector<std::uint8_t> dirty;  // per viewport row
  bool all_dirty = true;

  // Terminal properties libvterm reports as they change.
  bool cursor_visible = true;
  bool cursor_blinking = true;
  CursorStyle cursor_style = CursorStyle::Block;
  int mouse_mode = 0;
  std::string title;
  bool resetting = false;

  // The unterminated string sequence at the end of the last write.
  std::string held;
  // The bytes of one write as the emulator reads them, with the terminating NUL that std::string
  // keeps after them: the emulator's parser copies string fragments with strncpy, which reads on
  // to a NUL past the length it is given.
  std::string feed;
  RepeatGuard repeat_guard;

  ~State();
  void damage_screen_rows(int start, int end);
  void push_line(int cols, const VTermScreenCell* cells);
  bool pop_line(int cols, VTermScreenCell* cells);
  std::uint64_t absolute_line(std::size_t viewport_y) const;
  const VTermScreenCell& cell_at(int x, int y, VTermScreenCell& scratch) const;
  bool selected(std::uint64_t line, int x) const;
  void write_through(const char* bytes, std::size_t len);
  static std::size_t unterminated_tail(std::string_view in);
  static std::size_t incomplete_utf8_tail(std::string_view in);
};

}  // namespace ghostty_vt
