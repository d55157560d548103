// Keys, pointer events and pastes to the bytes the program asked for. The
// emulator's output callback writes into the encoder's buffer while it runs.
#include <vterm.h>

#include <algorithm>
#include <cmath>

#include "ghostty-vt/ghostty_vt.h"
#include "ghostty-vt/terminal_state.h"

namespace ghostty_vt {

namespace {

// Routes the emulator's output into `buffer` for the life of this object.
class Capture {
 public:
  Capture(Terminal::State& s, std::string& buffer) : effects_(s.effects) {
    buffer.clear();
    effects_.capture = &buffer;
  }
  ~Capture() { effects_.capture = nullptr; }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  Effects& effects_;
};

VTermModifier to_vterm(uint16_t mods) {
  int m = VTERM_MOD_NONE;
  if (mods & mods::kShift) m |= VTERM_MOD_SHIFT;
  if (mods & mods::kCtrl) m |= VTERM_MOD_CTRL;
  if (mods & mods::kAlt) m |= VTERM_MOD_ALT;
  return static_cast<VTermModifier>(m);
}

// The character a printable key types with no layout or modifier; 0 for other keys.
char32_t own_character(Key key) {
  const auto k = static_cast<uint16_t>(key);
  if (k >= static_cast<uint16_t>(Key::KeyA) && k <= static_cast<uint16_t>(Key::KeyZ)) {
    return U'a' + (k - static_cast<uint16_t>(Key::KeyA));
  }
  if (k >= static_cast<uint16_t>(Key::Digit0) && k <= static_cast<uint16_t>(Key::Digit9)) {
    return U'0' + (k - static_cast<uint16_t>(Key::Digit0));
  }
  switch (key) {
    case Key::Backquote: return U'`';
    case Key::Backslash: return U'\\';
    case Key::BracketLeft: return U'[';
    case Key::BracketRight: return U']';
    case Key::Comma: return U',';
    case Key::Equal: return U'=';
    case Key::Minus: return U'-';
    case Key::Period: return U'.';
    case Key::Quote: return U'\'';
    case Key::Semicolon: return U';';
    case Key::Slash: return U'/';
    case Key::Space: return U' ';
    default: return 0;
  }
}

std::optional<VTermKey> special_key(Key key) {
  const auto k = static_cast<uint16_t>(key);
  if (k >= static_cast<uint16_t>(Key::F1) && k <= static_cast<uint16_t>(Key::F12)) {
    return static_cast<VTermKey>(VTERM_KEY_FUNCTION(k - static_cast<uint16_t>(Key::F1) + 1));
  }
  switch (key) {
    case Key::Backspace: return VTERM_KEY_BACKSPACE;
    case Key::Enter: return VTERM_KEY_ENTER;
    case Key::Tab: return VTERM_KEY_TAB;
    case Key::Delete: return VTERM_KEY_DEL;
    case Key::End: return VTERM_KEY_END;
    case Key::Home: return VTERM_KEY_HOME;
    case Key::Insert: return VTERM_KEY_INS;
    case Key::PageDown: return VTERM_KEY_PAGEDOWN;
    case Key::PageUp: return VTERM_KEY_PAGEUP;
    case Key::ArrowDown: return VTERM_KEY_DOWN;
    case Key::ArrowLeft: return VTERM_KEY_LEFT;
    case Key::ArrowRight: return VTERM_KEY_RIGHT;
    case Key::ArrowUp: return VTERM_KEY_UP;
    case Key::Escape: return VTERM_KEY_ESCAPE;
    default: return std::nullopt;
  }
}

bool printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c <= 0x10FFFF; }

// Library buttons (1 left, 2 right, 3 middle, 4/5 wheel) to libvterm's (1 left, 2 middle, 3 right).
int to_vterm_button(uint8_t button) {
  switch (button) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 4;
    case 5: return 5;
    default: return 0;
  }
}

// A pixel position to the nearest cell of an extent of `cells` cells of `size` pixels.
int to_cell(float pixels, uint32_t size, uint16_t cells) {
  const double cell = std::floor(static_cast<double>(pixels) / std::max<uint32_t>(size, 1));
  return static_cast<int>(std::clamp(cell, 0.0, static_cast<double>(cells) - 1));
}

}  // namespace

std::pair<std::unique_ptr<KeyEncoder>, std::optional<Error>> KeyEncoder::create() {
  return {std::unique_ptr<KeyEncoder>(new KeyEncoder()), std::nullopt};
}

std::string KeyEncoder::encode(Terminal& terminal, Key key, KeyAction action, uint16_t mods, std::string_view text,
                               char32_t unshifted) {
  if (action == KeyAction::Release) return {};
  Terminal::State& s = *terminal.state_;
  const VTermModifier vmod = to_vterm(mods);
  Capture capture(s, out_);
  if (const auto special = special_key(key)) {
    vterm_keyboard_key(s.vt, *special, vmod);
  } else if (const char32_t own = own_character(key)) {
    if (mods & (mods::kCtrl | mods::kAlt)) {
      vterm_keyboard_unichar(s.vt, printable(unshifted) ? unshifted : own, vmod);
    } else if (!text.empty()) {
      out_.assign(text);
    } else {
      vterm_keyboard_unichar(s.vt, own, VTERM_MOD_NONE);
    }
  }
  return out_;
}

std::pair<std::unique_ptr<MouseEncoder>, std::optional<Error>> MouseEncoder::create() {
  return {std::unique_ptr<MouseEncoder>(new MouseEncoder()), std::nullopt};
}

bool MouseEncoder::tracking(const Terminal& terminal) const { return terminal.mouse_tracking(); }

std::string MouseEncoder::encode(Terminal& terminal, MouseAction action, std::optional<uint8_t> button,
                                 uint16_t mods, float x, float y, bool /*held: libvterm keeps its own*/) {
  if (!std::isfinite(x) || !std::isfinite(y)) return {};
  Terminal::State& s = *terminal.state_;
  const int col = to_cell(x, s.cell_width, s.cols);
  const int row = to_cell(y, s.cell_height, s.rows);
  const int vbutton = button ? to_vterm_button(*button) : 0;
  if (action != MouseAction::Motion && vbutton == 0) return {};
  const VTermModifier vmod = to_vterm(mods);
  std::string out;
  Capture capture(s, out);
  vterm_mouse_move(s.vt, row, col, vmod);
  if (action != MouseAction::Motion) vterm_mouse_button(s.vt, vbutton, action == MouseAction::Press, vmod);
  return out;
}

std::string paste(Terminal& terminal, std::string_view text) {
  Terminal::State& s = *terminal.state_;
  std::string body(text);
  for (char& c : body) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) c = ' ';
  }
  std::string out;
  {
    Capture capture(s, out);
    vterm_keyboard_start_paste(s.vt);
  }
  out += body;
  std::string end;
  {
    Capture capture(s, end);
    vterm_keyboard_end_paste(s.vt);
  }
  return out + end;
}

}  // namespace ghostty_vt
