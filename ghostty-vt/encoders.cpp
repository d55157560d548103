// Keys, pointer events and pastes to the bytes the program asked for. The
// emulator's output callback writes into the encoder's buffer while it runs.
#include <vterm.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ghostty-vt/ghostty_vt.h"
#include "ghostty-vt/terminal_state.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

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


// The code points of well-formed UTF-8 text; empty when it is not.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  if (!vesk::kit::utf8::is_valid(text)) return out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The keys that type a control byte of their own.
enum class Special : std::uint8_t { None, Enter, Tab, Backspace, Escape };

Special special_of(Key key) {
  switch (key) {
    case Key::Enter: return Special::Enter;
    case Key::Tab: return Special::Tab;
    case Key::Backspace: return Special::Backspace;
    case Key::Escape: return Special::Escape;
    default: return Special::None;
  }
}

// The byte each special key types, which is also its code in the key protocols.
char special_byte(Special s) {
  switch (s) {
    case Special::Enter: return '\r';
    case Special::Tab: return '\t';
    case Special::Backspace: return 0x7F;
    default: return 0x1B;
  }
}

// Ctrl with @, A to Z, [, \, ], ^, _, ? and Space: the C0 byte xterm sends (DEL for ?). The digits 2 to 8 stand
// for the same bytes as on a VT220 (2 NUL, 3 ESC, 4 FS, 5 GS, 6 RS, 7 US, 8 DEL), / for US (readline's undo) and
// ~ for RS (Ctrl+Shift+`).
std::optional<char> control_byte(char32_t c) {
  if (c >= '@' && c <= '_') return static_cast<char>(c - 0x40);
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 0x60);
  switch (c) {
    case ' ': return '\0';
    case '?': return '\x7F';
    case '2': return '\0';
    case '3': return '\x1B';
    case '4': return '\x1C';
    case '5': return '\x1D';
    case '6': return '\x1E';
    case '7': return '\x1F';
    case '8': return '\x7F';
    case '/': return '\x1F';
    case '~': return '\x1E';
    default: return std::nullopt;
  }
}

// How the keys beyond text are sent: the suffix letter or the number before "~" (kitty and xterm
// agree on these; libvterm sends the unmodified ones itself, honouring the cursor-key mode).
struct Functional {
  Key key;
  char letter;
  unsigned number;
};
constexpr Functional kFunctional[] = {
    {Key::ArrowUp, 'A', 1}, {Key::ArrowDown, 'B', 1}, {Key::ArrowRight, 'C', 1}, {Key::ArrowLeft, 'D', 1},
    {Key::Home, 'H', 1}, {Key::End, 'F', 1}, {Key::Insert, '~', 2}, {Key::Delete, '~', 3},
    {Key::PageUp, '~', 5}, {Key::PageDown, '~', 6}, {Key::F1, 'P', 1}, {static_cast<Key>(122), 'Q', 1},
    {static_cast<Key>(123), '~', 13}, {static_cast<Key>(124), 'S', 1}, {static_cast<Key>(125), '~', 15},
    {static_cast<Key>(126), '~', 17}, {static_cast<Key>(127), '~', 18}, {static_cast<Key>(128), '~', 19},
    {static_cast<Key>(129), '~', 20}, {static_cast<Key>(130), '~', 21}, {static_cast<Key>(131), '~', 23},
    {Key::F12, '~', 24},
};

const Functional* functional_of(Key key) {
  for (const Functional& f : kFunctional) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// One key event as the encoders read it.
struct Press {
  Key key;
  KeyAction action;
  std::string_view text;
  bool shift, ctrl, alt, super;
  Special special;
  char32_t base;   // the character the key types unshifted; 0 for keys beyond text
  char32_t typed;  // the character it types with Shift as held

  // xterm's and kitty's modifier parameter: 1 plus the bits shift 1, alt 2, ctrl 4, super 8.
  unsigned modifier() const { return 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0) + (super ? 8 : 0); }
};

Press read_press(Key key, KeyAction action, uint16_t mods, std::string_view text, char32_t unshifted) {
  Press p{key, action, text, (mods & mods::kShift) != 0, (mods & mods::kCtrl) != 0, (mods & mods::kAlt) != 0,
          (mods & mods::kSuper) != 0, special_of(key), 0, 0};
  if (const char32_t own = own_character(key)) {
    // The shell's unshifted character follows the keyboard layout; with Shift held it is the
    // shifted one, and the key's own character is the better guess.
    p.base = printable(unshifted) && !p.shift ? unshifted : own;
    const auto cps = code_points(text);
    if (cps.size() == 1 && printable(cps[0])) p.typed = cps[0];
    else if (p.shift && p.base >= 'a' && p.base <= 'z') p.typed = p.base - 'a' + 'A';
    else p.typed = p.base;
  }
  return p;
}

// xterm's modifyOtherKeys form.
std::string other_keys(unsigned modifier, char32_t code) {
  return "\x1b[27;" + std::to_string(modifier) + ";" + std::to_string(code) + "~";
}

// The legacy bytes, or modifyOtherKeys at the program's level; none for a key libvterm sends.
std::optional<std::string> legacy(const Press& p, int level) {
  std::string out = p.alt ? "\x1b" : "";
  if (p.special != Special::None) {
    if (!p.shift && !p.ctrl && !p.alt && !p.super) return std::nullopt;  // libvterm knows newline mode
    // Shift+Tab is back tab with Ctrl held or not; Ctrl+Backspace is BS with Shift held or not.
    const bool back_tab = p.special == Special::Tab && p.shift;
    const bool ctrl_backspace = p.special == Special::Backspace && p.ctrl;
    const bool has_legacy = back_tab || ctrl_backspace || (!p.shift && !p.ctrl);
    if (level >= 2 || (level == 1 && !has_legacy)) return other_keys(p.modifier(), special_byte(p.special));
    if (back_tab) return out + "\x1b[Z";
    if (ctrl_backspace) return out + "\x08";
    return out + special_byte(p.special);
  }
  if (p.base == 0) return std::nullopt;
  if (!p.ctrl && !p.alt) {
    if (!p.text.empty()) return std::string(p.text);
    vesk::kit::unicode::append_utf8(out, p.typed);
    return out;
  }
  const auto control = p.ctrl ? control_byte(p.typed) : std::nullopt;
  const bool letter = p.base >= 'a' && p.base <= 'z';
  const bool has_legacy = p.ctrl ? control.has_value() && !(p.shift && letter) : true;
  if (level >= 2 || (level == 1 && !has_legacy)) return other_keys(p.modifier(), p.typed);
  if (control) {
    out += *control;
  } else if (!p.ctrl && !p.text.empty() && printable(p.typed)) {
    out += p.text;  // Alt: ESC, then the text as typed
  } else {
    vesk::kit::unicode::append_utf8(out, p.typed);
  }
  return out;
}

constexpr std::uint32_t kDisambiguate = 1, kEventTypes = 2, kAlternateKeys = 4, kAllKeys = 8,
                        kAssociatedText = 16;

// The kitty keyboard protocol's form for the flags in force: empty when the key sends nothing,
// none when it keeps its legacy form.
std::optional<std::string> kitty(const Press& p, std::uint32_t flags) {
  const bool all = flags & kAllKeys;
  unsigned event = 1;
  if (flags & kEventTypes) event = p.action == KeyAction::Release ? 3 : p.action == KeyAction::Repeat ? 2 : 1;
  else if (p.action == KeyAction::Release) return std::string();
  const unsigned modifier = p.modifier();
  const bool with_modifiers = modifier > 1 || event > 1;
  std::string out = "\x1b[";
  const auto modifiers = [&] {
    out += std::to_string(modifier);
    if (event > 1) out += ":" + std::to_string(event);
  };
  if (const Functional* f = functional_of(p.key)) {
    if (!all && !with_modifiers) return std::nullopt;
    if (f->letter == '~') {
      out += std::to_string(f->number);
      if (with_modifiers) out += ';', modifiers();
      out += '~';
    } else {
      if (with_modifiers) out += "1;", modifiers();
      out += f->letter;
    }
    return out;
  }
  if (p.special == Special::None && p.base == 0) return std::nullopt;
  bool escape = all;
  if (!escape && (flags & kDisambiguate)) {
    escape = p.ctrl || p.alt || p.super || p.special == Special::Escape ||
             (p.special != Special::None && p.shift);
  }
  if (!escape) {
    if (event == 3) return std::string();  // keys sent as text have no release to report
    return std::nullopt;
  }
  out += std::to_string(p.special != Special::None ? static_cast<unsigned>(special_byte(p.special)) : p.base);
  if ((flags & kAlternateKeys) && p.shift && p.typed != 0 && p.typed != p.base) {
    out += ":" + std::to_string(p.typed);
  }
  std::string text;
  // A key with Ctrl types no text, whatever text the shell passes along with it.
  if (all && (flags & kAssociatedText) && event != 3 && !p.ctrl) {
    std::vector<char32_t> cps = code_points(p.text);
    if (p.text.empty() && p.special == Special::None && !p.alt) cps = {p.typed};
    for (const char32_t cp : cps) {
      if (!printable(cp)) {
        text.clear();
        break;
      }
      if (!text.empty()) text += ':';
      text += std::to_string(cp);
    }
  }
  if (with_modifiers) out += ';', modifiers();
  if (!text.empty()) out += (with_modifiers ? ";" : ";;") + text;
  out += 'u';
  return out;
}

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
  Terminal::State& s = *terminal.state_;
  const KeyboardModes& modes = s.keyboard;
  const Press press = read_press(key, action, mods, text, unshifted);
  out_.clear();
  if (const std::uint32_t flags = modes.kitty[s.alternate_screen].flags) {
    if (auto bytes = kitty(press, flags)) return std::move(*bytes);
  } else if (action == KeyAction::Release) {
    return {};
  }
  if (auto bytes = legacy(press, modes.modify_other_keys)) return std::move(*bytes);
  if (const auto special = special_key(key)) {
    Capture capture(s, out_);
    vterm_keyboard_key(s.vt, *special, to_vterm(mods));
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
