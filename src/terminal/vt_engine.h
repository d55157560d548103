// The emulator behind one pane: the terminal with its key and mouse encoders,
// and its frames read out as a plain grid. Not safe for concurrent use: the
// pane's state lock serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ghostty-vt/ghostty_vt.h"
#include "src/terminal/vt_pane.api.h"

namespace kestrin::vt_pane {

namespace grid {

// One grid position: the emulator's cell as it stands.
using Cell = ghostty_vt::Cell;

struct Cursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool visible = true;
  bool blinking = false;
  VtCursorStyle style = VtCursorStyle::Block;
};

struct Frame {
  std::vector<Cell> cells;  // cols x rows, row-major; only changed rows carry content
  std::vector<std::uint16_t> changed_rows;
  std::optional<Cursor> cursor;
  std::optional<std::uint32_t> cursor_color;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint32_t background = 0;
  std::uint32_t foreground = 0;

  std::span<const Cell> row(std::uint16_t y) const { return {cells.data() + std::size_t{y} * cols, cols}; }
};

}  // namespace grid

namespace engine {
// A W3C key code name to the library's key; none for names outside the table.
std::optional<ghostty_vt::Key> key_code(std::string_view code);
}  // namespace engine

// The largest grid a pane makes: bounds the cells one resize can ask for.
inline constexpr std::uint16_t kMaxGridSide = 1000;

class Engine {
 public:
  // Cols raised to at least 2, rows to at least 1, both capped at kMaxGridSide; none when
  // the terminal or an encoder cannot be made.
  static std::unique_ptr<Engine> create(std::uint16_t cols, std::uint16_t rows);

  grid::Frame frame(bool full);
  // Capped like create; the terminal raises 0 to 1.
  void resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_w, std::uint32_t cell_h);

  std::string encode_key(ghostty_vt::Key key, ghostty_vt::KeyAction action, std::uint16_t mods,
                         std::string_view text, char32_t unshifted);
  std::string encode_mouse(ghostty_vt::MouseAction action, std::optional<std::uint8_t> button, std::uint16_t mods,
                           float x, float y, bool held);
  bool mouse_tracking() const;

  ghostty_vt::Terminal& terminal() { return *terminal_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }

 private:
  Engine() = default;
  std::unique_ptr<ghostty_vt::Terminal> terminal_;
  std::unique_ptr<ghostty_vt::KeyEncoder> keys_;
  std::unique_ptr<ghostty_vt::MouseEncoder> mouse_;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
};

}  // namespace kestrin::vt_pane
