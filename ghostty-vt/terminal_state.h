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
#include "ghostty-vt/output_pass.h"

namespace ghostty_vt {

// A scrollback cell: libvterm's cell without the room for combining marks
// (16 bytes instead of 40); the rare marks sit beside the line.
struct StoredCell {
  std::uint32_t ch;
  VTermScreenCellAttrs attrs;
  VTermColor fg;
  VTermColor bg;
};

// A scrollback clearing that frees at least this much gives the freed pages back to the system at once.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

struct StoredLine {
  std::vector<StoredCell> cells;  // trimmed of the blank tail
  std::vector<std::pair<std::uint16_t, std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL - 1>>> marks;

  void store(const VTermScreenCell* in, std::size_t n);
  // Cell x as libvterm's cell; x must be below cells.size().
  void expand(std::size_t x, VTermScreenCell& out) const;
};

// The keyboard protocol a program asked for: modifyOtherKeys (0 off, 1, 2) and, for each screen, the
// kitty keyboard protocol's flags with the stack of flags it pushed.
struct KeyboardModes {
  static constexpr std::size_t kStackLimit = 16;  // the oldest entry goes when a push finds it full
  struct Kitty {
    std::uint32_t flags = 0;
    std::vector<std::uint32_t> pushed;
  };
  int modify_other_keys = 0;
  std::array<Kitty, 2> kitty;  // the main screen, the alternate screen

  void push(bool alternate, std::uint32_t flags);
  void pop(bool alternate, std::uint32_t count);
  // mode 1 sets the flags, 2 adds them, 3 removes them.
  void set(bool alternate, std::uint32_t flags, std::uint32_t mode);
};

// A cursor a program saved (DECSC and the like): its place and the pen it wrote with. The default is
// what restoring without a save gives: the top left corner and the default pen.
struct SavedCursor {
  VTermPos pos{0, 0};
  bool bold = false;
  bool italic = false;
  bool blink = false;  // the faint carrier
  bool reverse = false;
  bool strike = false;
  int underline = 0;
  int font = 0;  // 1 carries concealed
  std::optional<VTermColor> fg;  // none: the default colour
  std::optional<VTermColor> bg;
};

enum class OpenSequence : std::uint8_t { None, Escape, Csi };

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

  Terminal::Work work;
  std::vector<std::uint8_t> dirty;  // per viewport row
  bool all_dirty = true;

  // Terminal properties libvterm reports as they change.
  bool cursor_visible = true;
  bool cursor_blinking = true;
  CursorStyle cursor_style = CursorStyle::Block;
  int mouse_mode = 0;
  std::string title;
  bool resetting = false;
  bool alternate_screen = false;
  KeyboardModes keyboard;
  // The saved cursor of each screen (the main screen, the alternate screen), kept apart as xterm
  // keeps them; libvterm has one for both.
  std::array<SavedCursor, 2> saved_cursors;
  // The colours a program may change (OSC 4, 10, 11, 12).
  std::array<Rgb, 256> palette{};
  Rgb foreground = kDefaultForeground;
  Rgb background = kDefaultBackground;
  Rgb cursor_colour = kCursorColour;

  // Output taken and not carried out yet, from queued_at on, in order: what is left of the write being
  // carried out (up to write_end), the unterminated string, control sequence or character its end holds back, then the
  // bytes of writes taken since (`fresh`). Between writes only what the last one held back is left.
  // While a write call finds nothing queued, it reads the caller's bytes where they are (`lent`, with
  // `queued` empty and the offsets counting in them) and copies what it leaves into `queued` at its end.
  std::string queued;
  std::string_view lent;
  bool lending = false;
  std::size_t queued_at = 0;
  std::size_t write_end = 0;
  bool writing = false;
  bool fresh = false;
  // libvterm read a character last and waits to wrap after it (which it does not tell).
  bool waits_to_wrap = false;
  // The escape or control sequence libvterm's last call ended inside.
  OpenSequence sequence_open = OpenSequence::None;
  // The bytes of one slice as the emulator reads them, with the terminating NUL that std::string
  // keeps after them: the emulator's parser copies string fragments with strncpy, which reads on
  // to a NUL past the length it is given.
  std::string feed;
  OutputPass pass;
  std::vector<Step> steps;
  // The slice a budget ran out inside: its next step, how much of its feed libvterm has read, and how
  // many copies of that step's REP are written.
  // A slice the pass found needs nothing of it is read where it is: `raw` bytes of it from queued_at on.
  struct OpenSlice {
    bool open = false;
    std::size_t raw = 0;
    std::size_t bytes = 0;  // the slice's own bytes, when the pass made its feed

    bool strings = false;    // its feed may hold a string sequence
    bool in_string = false;  // it began inside one
    std::size_t step = 0;
    std::size_t fed = 0;
    std::size_t copies = 0;
    bool resized = false;  // the grid was resized while it was open
  };
  OpenSlice slice_left;
  // The budget of the call carrying output out (see piece_size).
  std::uint64_t call_budget = 0;
  // A call carrying output out within `budget` begins: how far `spent` may go in it (no end for the
  // largest budgets).
  std::uint64_t begin_call(std::uint64_t budget);

  ~State();
  void damage_screen_rows(int start, int end);
  void push_line(int cols, const VTermScreenCell* cells);
  bool pop_line(int cols, VTermScreenCell* cells);
  std::uint64_t absolute_line(std::size_t viewport_y) const;
  const VTermScreenCell& cell_at(int x, int y, VTermScreenCell& scratch) const;
  bool selected(std::uint64_t line, int x) const;
  // The work budgets count: bytes libvterm read and cells it changed.
  std::uint64_t spent() const { return work.bytes + work.cells; }
  // Carries queued output out, write by write and slice by slice, until `limit` work is spent (see
  // Terminal::carry_on): whether output a later call can carry out is left.
  bool carry_on(std::uint64_t limit);
  // The output taken and not carried out yet, from offset 0 (see `queued`).
  std::string_view taken() const { return lending ? lent : std::string_view(queued); }
  // Its first `n` bytes are carried out.
  void drop_input(std::size_t n);
  // Reads the caller's bytes where they are until the call returns (nothing is queued).
  bool lend(std::string_view bytes, std::uint64_t limit);
  // The next write queued: its unterminated end held back, and the pass told a write begins.
  void begin_write();
  // Marks given libvterm in one call with the character the cursor waits to wrap after.
  void join_marks(std::string_view marks);
  // After the last slice of a write: the cursor inside the grid, the buffers' room given back, and what
  // the write held back left queued for the next one.
  void end_write();
  // A budget ran out between two points where libvterm is between sequences.
  bool suspend();
  // A byte of program output changes a grid of cells at most (a line feed that scrolls it) besides
  // itself: what budgets size slices and pieces by.
  std::uint64_t grid_byte() const { return std::uint64_t{cols} * rows + 1; }
  // The next slice of the write, read by the pass and opened.
  void begin_slice(std::uint64_t limit);
  // The slice is carried out: after a resize in the middle of it, the margins go back to the whole grid.
  bool close_slice();
  // The steps and text of the open slice, up to `limit`: whether the slice is done.
  bool go_on_with_slice(std::uint64_t limit);
  // Every byte libvterm reads goes through here, counted.
  void libvterm_write(const char* bytes, std::size_t len);
  // Gives back the buffers' room after an unusually large write.
  void release_buffers();
  // REP: the copies, written piece by piece up to `limit`: whether they are all written.
  bool repeat(const Step& step, std::uint64_t limit);
  bool repeat_by_moving(const Step& step);
  // A Lines step, a group of rows at a time up to `limit`: whether all its rows are written.
  bool lines(const Step& step, std::uint64_t limit);
  std::size_t rows_to_scroll(const Margins& m) const;
  // A run of line feeds (`unit` each: LF, or IND in newline mode): those that move the cursor, then the
  // rest as scrolls of at most the region's height less one line (at its height libvterm would erase
  // instead of keeping the lines).
  void line_feeds(const Step& step, std::string_view unit);
  void scroll_up(std::size_t lines, const Margins& m);
  void push_erased_lines(std::size_t n);
  void reverse_indexes(const Step& step);
  void scroll(const Step& step);
  // Bytes to libvterm in pieces it can read; `strings` when they may hold a string sequence,
  // `in_string` when they begin inside one. Under a budget the pieces cost what is left of it at most,
  // and once `limit` is spent the bytes stop at a piece's end, after the rest of a sequence the piece
  // ended inside: how many bytes libvterm read.
  std::size_t input(std::string_view bytes, bool strings, bool in_string, std::uint64_t limit);
  std::size_t piece_size(std::uint64_t limit) const;
  // Writes the rest of the sequence `bytes` holds open at `at`: where libvterm stands between sequences.
  std::size_t stop_between_sequences(std::string_view bytes, std::size_t at);
  void take(const Step& step);
  // OSC 4, 10, 11 and 12 set or asked, their resets 104, 110, 111 and 112.
  void colours(std::string_view body, bool st);
  void reset_colours();
  void clear_scrollback();
  // DECALN, ED 2 or RIS, unless a later one wipes all the text after it did.
  void wipe(const Step& step);
  bool may_scroll(std::size_t advance, const Margins& m) const;
  // Moves a cursor that lies outside the grid to the nearest cell inside it. Only at the end of a
  // write may libvterm be inside a string then, which is cancelled first.
  void keep_cursor_inside(bool write_ended = false);
  void save_cursor();
  void restore_cursor(const Margins& margins);
  // CUU, CUD, CPL and CNL as xterm moves the cursor: up to the top margin or down to the bottom
  // margin when it starts on that side of it, else to the grid's edge.
  void move_vertically(const Step& step);
  // After IL or DL: a cursor inside the region goes to its left margin.
  void after_line_edit(const Margins& margins);
  // The cursor to (row, col) of the grid, whatever origin mode says.
  void move_cursor(int row, int col, const Margins& margins);
  void reset_margins();
  // libvterm's side of it alone: the scroll region and side margins to the whole grid, the cursor kept.
  void reset_libvterm_margins();
  // CSI ? 69 l: libvterm's side margins go too; the cursor stays.
  void side_margins_off(const Margins& margins);
  // ICH, DCH or ECH as xterm carries them out.
  void edit_characters(const Step& step);
  // Cancels a string libvterm is still reading from an earlier write.
  void leave_string();
  // Program output straight to libvterm; whatever it answers is dropped.
  void internal_write(std::string_view bytes);
  static std::size_t unterminated_tail(std::string_view in);
  static std::size_t incomplete_utf8_tail(std::string_view in);
};

}  // namespace ghostty_vt
