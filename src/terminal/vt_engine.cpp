/*
 * Holds one library terminal with its key and mouse encoders, and translates between library types
 * and the pane's own. Key code names become library keys, which encode_key then turns into bytes
 * using the terminal passed on each call. Sizes are capped before they reach the terminal, and the
 * capped values are what cols() and rows() report. Frames are read out of the terminal and
 * repacked as a plain grid with the cursor style mapped.
 */
#include "src/terminal/vt_engine.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kestrin::vt_pane {

using ghostty_vt::Key;

namespace engine {

namespace {

struct Named {
  std::string_view name;
  Key key;
};

constexpr Named kNamed[] = {
    {"Backquote", Key::Backquote}, {"Backslash", Key::Backslash}, {"BracketLeft", Key::BracketLeft},
    {"BracketRight", Key::BracketRight}, {"Comma", Key::Comma}, {"Equal", Key::Equal}, {"Minus", Key::Minus},
    {"Period", Key::Period}, {"Quote", Key::Quote}, {"Semicolon", Key::Semicolon}, {"Slash", Key::Slash},
    {"ArrowUp", Key::ArrowUp}, {"ArrowDown", Key::ArrowDown}, {"ArrowLeft", Key::ArrowLeft},
    {"ArrowRight", Key::ArrowRight}, {"Escape", Key::Escape}, {"Tab", Key::Tab}, {"Enter", Key::Enter},
    {"NumpadEnter", Key::Enter}, {"Space", Key::Space}, {"Backspace", Key::Backspace}, {"Delete", Key::Delete},
    {"Insert", Key::Insert}, {"Home", Key::Home}, {"End", Key::End}, {"PageUp", Key::PageUp},
    {"PageDown", Key::PageDown},
};

// Counts on the enumerators after KeyA, Digit0 and F1 being consecutive; the callers check the
// range before stepping.
Key offset(Key first, int by) { return static_cast<Key>(static_cast<int>(first) + by); }

}  // namespace

std::optional<Key> key_code(std::string_view code) {
  // The table goes first, and it folds NumpadEnter into the same key as Enter. Names are matched
  // exactly, case included.
  for (const Named& n : kNamed) {
    if (n.name == code) return n.key;
  }
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return offset(Key::KeyA, code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return offset(Key::Digit0, code[5] - '0');
  }
  // The size check leaves at least one character after the F, so digits[0] below can be read.
  if (code.size() > 1 && code[0] == 'F') {
    // An unsigned decimal: an optional plus sign, then digits (leading zeros allowed).
    std::string_view digits = code.substr(1);
    if (digits[0] == '+') digits.remove_prefix(1);
    // One plus sign has already been dropped, so a second sign, or nothing after the first, is not
    // a number.
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Stopping before the end rejects "F5x", and overflow arrives through ec. "F05" parses to 5
    // and steps 4 on from F1; "F0" and "F13" give none.
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 12) return std::nullopt;
    return offset(Key::F1, static_cast<int>(n) - 1);
  }
  return std::nullopt;
}

}  // namespace engine

namespace {

// A side of 0 becomes 1 and a side of 5000 becomes 1000.
std::uint16_t capped(std::uint16_t side) { return std::clamp<std::uint16_t>(side, 1, kMaxGridSide); }
// The terminal holds a wide character in two columns at the least.
std::uint16_t capped_cols(std::uint16_t cols) { return std::max<std::uint16_t>(capped(cols), 2); }

VtCursorStyle to_style(ghostty_vt::CursorStyle s) {
  switch (s) {
    case ghostty_vt::CursorStyle::Bar: return VtCursorStyle::Bar;
    case ghostty_vt::CursorStyle::Underline: return VtCursorStyle::Underline;
    case ghostty_vt::CursorStyle::BlockHollow: return VtCursorStyle::BlockHollow;
    // Block shares the return below with any value outside the listed ones.
    case ghostty_vt::CursorStyle::Block: break;
  }
  return VtCursorStyle::Block;
}

}  // namespace

std::unique_ptr<Engine> Engine::create(std::uint16_t cols, std::uint16_t rows) {
  cols = capped_cols(cols);
  rows = capped(rows);
  std::unique_ptr<Engine> e(new Engine());
  e->terminal_ = ghostty_vt::Terminal::create(cols, rows, ghostty_vt::kScrollbackLimit).first;
  // An early return frees whatever parts were already made, so a caller gets a complete engine or
  // null.
  if (!e->terminal_) return nullptr;
  e->keys_ = ghostty_vt::KeyEncoder::create().first;
  if (!e->keys_) return nullptr;
  e->mouse_ = ghostty_vt::MouseEncoder::create().first;
  if (!e->mouse_) return nullptr;
  e->cols_ = cols;
  e->rows_ = rows;
  return e;
}

grid::Frame Engine::frame(bool full) {
  ghostty_vt::Frame f = terminal_->frame(full);
  grid::Frame out;
  out.cells = std::move(f.cells);
  out.changed_rows = std::move(f.changed_rows);
  // With no cursor in the library's frame the optional stays empty, which is different from a
  // cursor marked invisible.
  if (f.cursor) {
    out.cursor = grid::Cursor{f.cursor->x, f.cursor->y, f.cursor->visible, f.cursor->blinking,
                              to_style(f.cursor->style)};
  }
  out.cursor_color = f.cursor_color;
  out.cols = f.cols;
  out.rows = f.rows;
  out.background = f.background;
  out.foreground = f.foreground;
  return out;
}

void Engine::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t cell_w, std::uint32_t cell_h) {
  // The capped sizes are stored before the terminal is told, so a caller can read back the size
  // really asked for, as VtPane::resize does.
  cols_ = capped_cols(cols);
  rows_ = capped(rows);
  terminal_->resize(cols_, rows_, cell_w, cell_h);
}

std::string Engine::encode_key(Key key, ghostty_vt::KeyAction action, std::uint16_t mods, std::string_view text,
                               char32_t unshifted) {
  return keys_->encode(*terminal_, key, action, mods, text, unshifted);
}

std::string Engine::encode_mouse(ghostty_vt::MouseAction action, std::optional<std::uint8_t> button,
                                 std::uint16_t mods, float x, float y, bool held) {
  return mouse_->encode(*terminal_, action, button, mods, x, y, held);
}

bool Engine::mouse_tracking() const { return mouse_->tracking(*terminal_); }

}  // namespace kestrin::vt_pane
