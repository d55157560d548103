// The terminal emulation the panes draw, behind the function interface they
// expect of libghostty-vt, built on libvterm. Only this folder includes
// vterm.h; everything here is in the library's own terms: cells with text and
// 24-bit colours, viewport rows, the library's key numbers and modifier bits.
//
// Beyond what libvterm keeps itself, the wrapper supplies the scrollback ring,
// the viewport offset, the selection (in absolute lines), the colour scheme
// and the 256-entry palette, dirty rows, and output that reads the same
// however it is cut into writes. Nothing here is safe for concurrent use: one
// terminal and its encoders are used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ghostty_vt {

// The library's failures.
enum class Error : std::uint8_t {
  OutOfMemory,  // a handle could not be made
  OutOfRange,   // a point outside the viewport
};

// 24-bit colours are 0xRRGGBB.
using Rgb = std::uint32_t;

inline constexpr Rgb kDefaultForeground = 0xCDD6F4;
inline constexpr Rgb kDefaultBackground = 0x1E1E2E;
inline constexpr Rgb kCursorColour = 0xF5E0DC;
inline constexpr std::size_t kScrollbackLimit = 10000;

// The 256-colour palette the indexed colours read from.
const std::array<Rgb, 256>& palette();

struct Cell {
  std::string text;  // empty for a cell with no text
  std::optional<Rgb> fg;  // absent: the default foreground
  std::optional<Rgb> bg;  // absent: the default background
  bool bold = false;
  bool italic = false;
  bool faint = false;
  bool underline = false;
  bool strikethrough = false;
  bool inverse = false;
  bool invisible = false;
  bool selected = false;
  std::uint8_t width = 1;  // 1 narrow, 2 first half of a wide character, 0 spacer

  bool operator==(const Cell&) const = default;
};

// The library's cursor styles, in its own order.
enum class CursorStyle : std::uint8_t { Bar, Block, Underline, BlockHollow };

struct Cursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool visible = true;
  bool blinking = false;
  CursorStyle style = CursorStyle::Block;
};

struct Frame {
  std::vector<Cell> cells;  // cols x rows, row-major; rows not in changed_rows hold default cells
  std::vector<std::uint16_t> changed_rows;  // ascending
  std::optional<Cursor> cursor;  // absent while the viewport is scrolled back
  std::optional<Rgb> cursor_color;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  Rgb background = kDefaultBackground;
  Rgb foreground = kDefaultForeground;

  std::span<const Cell> row(std::uint16_t y) const { return {cells.data() + std::size_t{y} * cols, cols}; }
};

// A viewport cell.
struct Point {
  std::uint16_t x = 0;
  std::uint32_t y = 0;
};

// What the emulator's callbacks collect between two reads. Its address is the
// callbacks' user data, so it lives on the heap for the terminal's lifetime.
struct Effects {
  std::string replies;  // bytes for the program, in the order produced
  std::uint32_t bells = 0;
  std::string* capture = nullptr;  // while an encoder runs: its buffer instead of replies
};
// The emulator's write-to-program callback: appends to replies (or the encoder's buffer).
void on_write_pty(const char* bytes, std::size_t len, void* effects);
// The bell callback: counts; a bell has no other effect.
int on_bell(void* effects);

// Modifier bits of key and mouse events.
namespace mods {
inline constexpr std::uint16_t kShift = 1;
inline constexpr std::uint16_t kCtrl = 2;
inline constexpr std::uint16_t kAlt = 4;
inline constexpr std::uint16_t kSuper = 8;
}  // namespace mods

// The library's key numbers (the W3C code names map onto them).
enum class Key : std::uint16_t {
  Backquote = 1, Backslash = 2, BracketLeft = 3, BracketRight = 4, Comma = 5,
  Digit0 = 6, Digit9 = 15, Equal = 16, KeyA = 20, KeyZ = 45, Minus = 46, Period = 47, Quote = 48,
  Semicolon = 49, Slash = 50, Backspace = 53, Enter = 58, Space = 63, Tab = 64, Delete = 68, End = 69,
  Home = 71, Insert = 72, PageDown = 73, PageUp = 74, ArrowDown = 75, ArrowLeft = 76, ArrowRight = 77,
  ArrowUp = 78, Escape = 120, F1 = 121, F12 = 132,
};

enum class KeyAction : std::uint8_t { Release = 0, Press = 1, Repeat = 2 };
enum class MouseAction : std::uint8_t { Press = 0, Release = 1, Motion = 2 };

class KeyEncoder;
class MouseEncoder;

class Terminal {
 public:
  // A terminal of at least 2 x 1 cells (a wide character needs two) keeping scrollback_limit lines.
  static std::pair<std::unique_ptr<Terminal>, std::optional<Error>> create(std::uint16_t cols, std::uint16_t rows,
                                                                           std::size_t scrollback_limit);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Program output, all of it carried out (with any output earlier calls left). Replies land in
  // take_replies().
  void write(std::span<const std::uint8_t> bytes);
  // Program output carried out within a budget of work, counted as work() counts it (bytes libvterm
  // reads plus cells it changes): the call stops at the first stopping point once `budget` is spent.
  // Stopping points come before and after each step the wrapper takes (two grids of work at most),
  // after each piece of REP copies (fewer lines than what is left of the budget pays for), and after each
  // piece of text that costs what is left and half the budget again at most (a byte scrolls the grid once
  // at most; four bytes at least), finished to the end of a sequence it stopped inside. So with a budget
  // of four grids or more a call does at most twice its budget. What it does not reach stays queued, in
  // order, for the next write or carry_on, and the screen meanwhile shows the output as far as it went;
  // carried out in any number of calls, output leaves what it leaves in one. Whether output a later call
  // can carry out is left. `bytes` are read only during the call (where they are, when nothing was
  // queued before them); what is queued is the terminal's own copy.
  bool write(std::span<const std::uint8_t> bytes, std::uint64_t budget);
  // Carries queued output on within `budget`, as write does: whether output is still left.
  bool carry_on(std::uint64_t budget);
  // Bytes taken and not carried out yet (the slice being carried out counted whole), with the
  // unterminated string, control sequence or character a write's end holds back (at most 64 KiB) for the
  // next write.
  std::size_t pending() const;
  std::string take_replies();
  // Hard reset of the screen and modes; replies, queued and half-read output are
  // dropped; scrollback, viewport, selection and title stay.
  void reset();
  // Cols raised to at least 2 and rows to at least 1; the cell size serves mouse reports. Output a
  // budget stopped in the middle of goes on on the new grid; the rest of the slice the pass read before
  // keeps the margins it was read with, which go back to the whole grid once that slice is carried out.
  std::optional<Error> resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_width,
                              std::uint32_t cell_height);
  // None: back to the live screen. Negative: toward older output.
  void scroll(std::optional<std::int32_t> lines);
  // From one viewport point to the other, inclusive; none clears. A point
  // outside the viewport is refused and the selection stays.
  std::optional<Error> select(std::optional<std::pair<Point, Point>> points);
  std::optional<std::string> title() const;
  // The viewport: every row when full (or when its content moved), else the dirty rows.
  Frame frame(bool full);
  std::string selection_text();

  std::uint16_t cols() const;
  std::uint16_t rows() const;
  bool mouse_tracking() const;
  std::uint32_t bells() const;
  // Lines kept in the scrollback.
  std::size_t scrollback_lines() const;
  // The work program output made so far, for tests and measurements: the bytes libvterm read, the cells
  // it changed (written, erased or moved), and the bytes the wrapper looked at again to tell whether REP
  // had filled the screen.
  struct Work {
    std::uint64_t bytes = 0;
    std::uint64_t cells = 0;
    std::uint64_t checked = 0;
  };
  Work work() const;

  struct State;

 private:
  explicit Terminal(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend class KeyEncoder;
  friend class MouseEncoder;
  friend std::string paste(Terminal& terminal, std::string_view text);
};

class KeyEncoder {
 public:
  static std::pair<std::unique_ptr<KeyEncoder>, std::optional<Error>> create();
  // The bytes the program asked for; empty for Release and for keys the
  // encoder cannot send. `unshifted` 0 means none.
  std::string encode(Terminal& terminal, Key key, KeyAction action, std::uint16_t mods, std::string_view text,
                     char32_t unshifted);

 private:
  KeyEncoder() = default;
  std::string out_;
};

class MouseEncoder {
 public:
  static std::pair<std::unique_ptr<MouseEncoder>, std::optional<Error>> create();
  // A report in the program's tracking mode and format; empty when there is
  // nothing to send. Buttons: 1 left, 2 right, 3 middle, 4 and 5 wheel.
  // x and y are pixels; outside the grid takes the nearest cell.
  std::string encode(Terminal& terminal, MouseAction action, std::optional<std::uint8_t> button,
                     std::uint16_t mods, float x, float y, bool held);
  bool tracking(const Terminal& terminal) const;

 private:
  MouseEncoder() = default;
};

// The pasted text with every control byte but tab, LF and CR made a space,
// bracketed when the program turned bracketed paste on.
std::string paste(Terminal& terminal, std::string_view text);

}  // namespace ghostty_vt
