#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include "ghostty-vt/ghostty_vt.h"
#include "ghostty-vt/terminal_state.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ghostty_vt {

namespace {

std::array<Rgb, 256> make_palette() {
  std::array<Rgb, 256> p{};
  const Rgb base16[16] = {0x45475A, 0xF38BA8, 0xA6E3A1, 0xF9E2AF, 0x89B4FA, 0xF5C2E7, 0x94E2D5, 0xA6ADC8,
                          0x585B70, 0xF38BA8, 0xA6E3A1, 0xF9E2AF, 0x89B4FA, 0xF5C2E7, 0x94E2D5, 0xBAC2DE};
  std::copy(std::begin(base16), std::end(base16), p.begin());
  const auto level = [](unsigned v) -> Rgb { return v == 0 ? 0 : 55 + 40 * v; };
  for (unsigned i = 16; i < 232; ++i) {
    const unsigned d = i - 16;
    p[i] = level(d / 36) << 16 | level(d / 6 % 6) << 8 | level(d % 6);
  }
  for (unsigned i = 232; i < 256; ++i) {
    const Rgb g = 8 + 10 * (i - 232);
    p[i] = g << 16 | g << 8 | g;
  }
  return p;
}

VTermColor rgb_colour(Rgb c) {
  VTermColor colour;
  vterm_color_rgb(&colour, static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c));
  return colour;
}

std::optional<Rgb> resolve(const VTermColor& c, bool is_fg, const std::array<Rgb, 256>& palette) {
  if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return std::nullopt;
  if (VTERM_COLOR_IS_INDEXED(&c)) return palette[c.indexed.idx];
  return Rgb{c.rgb.red} << 16 | Rgb{c.rgb.green} << 8 | Rgb{c.rgb.blue};
}

// libvterm marks the cell after a wide character with this code point.
constexpr uint32_t kWideTail = 0xFFFFFFFF;

// Faint and concealed travel through libvterm as blink and the first alternate font (see the
// output pass).
void fill_cell(const VTermScreenCell& in, const std::array<Rgb, 256>& palette, Cell& out) {
  if (in.chars[0] == kWideTail) {
    out.width = 0;
  } else {
    out.width = in.width == 2 ? 2 : 1;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && in.chars[i] != 0; ++i) {
      vesk::kit::unicode::append_utf8(out.text, static_cast<char32_t>(in.chars[i]));
    }
  }
  out.fg = resolve(in.fg, true, palette);
  out.bg = resolve(in.bg, false, palette);
  out.bold = in.attrs.bold;
  out.faint = in.attrs.blink;
  out.invisible = in.attrs.font == 1;
  out.italic = in.attrs.italic;
  out.underline = in.attrs.underline != VTERM_UNDERLINE_OFF;
  out.strikethrough = in.attrs.strike;
  out.inverse = in.attrs.reverse;
}

bool is_blank(const VTermScreenCell& c) {
  const VTermScreenCellAttrs& a = c.attrs;
  return c.chars[0] == 0 && !a.bold && !a.underline && !a.italic && !a.blink && !a.reverse && !a.strike &&
         !a.font && VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

// Screen callbacks: the user data is the terminal's state.
std::uint64_t area(const VTermRect& r) {
  return static_cast<std::uint64_t>(std::max(r.end_row - r.start_row, 0)) *
         static_cast<std::uint64_t>(std::max(r.end_col - r.start_col, 0));
}

int on_damage(VTermRect rect, void* user) {
  auto& s = *static_cast<Terminal::State*>(user);
  // The cells of one row a write printed to or edited, merged (the commonest damage), so marked directly.
  if (rect.end_row == rect.start_row + 1 && rect.start_row >= 0) {
    s.work.cells += static_cast<std::uint64_t>(std::max(rect.end_col - rect.start_col, 0));
    const std::size_t row = static_cast<std::size_t>(rect.start_row) + s.offset;
    if (row < s.dirty.size()) s.dirty[row] = 1;
    return 1;
  }
  s.work.cells += area(rect);
  s.damage_screen_rows(rect.start_row, rect.end_row);
  return 1;
}

int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
  auto& s = *static_cast<Terminal::State*>(user);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE: s.cursor_visible = value->boolean; break;
    case VTERM_PROP_CURSORBLINK: s.cursor_blinking = value->boolean; break;
    case VTERM_PROP_CURSORSHAPE:
      s.cursor_style = value->number == VTERM_PROP_CURSORSHAPE_UNDERLINE  ? CursorStyle::Underline
                       : value->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? CursorStyle::Bar
                                                                          : CursorStyle::Block;
      break;
    case VTERM_PROP_MOUSE: s.mouse_mode = value->number; break;
    case VTERM_PROP_TITLE:
      if (!s.resetting) s.title = vesk::kit::utf8::lossy(value->string ? value->string : "");
      break;
    case VTERM_PROP_ALTSCREEN:
      s.alternate_screen = value->boolean;
      s.all_dirty = true;
      break;
    default: break;
  }
  return 1;
}

int on_screen_bell(void* user) { return on_bell(&static_cast<Terminal::State*>(user)->effects); }

int on_pushline(int cols, const VTermScreenCell* cells, void* user) {
  static_cast<Terminal::State*>(user)->push_line(cols, cells);
  return 1;
}

int on_popline(int cols, VTermScreenCell* cells, void* user) {
  return static_cast<Terminal::State*>(user)->pop_line(cols, cells) ? 1 : 0;
}

const VTermScreenCallbacks kScreenCallbacks = {
    .damage = on_damage,
    .moverect = nullptr,  // moved rectangles arrive as damage
    .movecursor = nullptr,
    .settermprop = on_settermprop,
    .bell = on_screen_bell,
    .resize = nullptr,
    .sb_pushline = on_pushline,
    .sb_popline = on_popline,
};

// Longest unterminated string or control sequence held back for the next write.
constexpr std::size_t kHoldLimit = 64 * 1024;

}  // namespace

const std::array<Rgb, 256>& palette() {
  static const std::array<Rgb, 256> p = make_palette();
  return p;
}

void on_write_pty(const char* bytes, std::size_t len, void* user) {
  auto& e = *static_cast<Effects*>(user);
  (e.capture ? *e.capture : e.replies).append(bytes, len);
}

int on_bell(void* user) {
  ++static_cast<Effects*>(user)->bells;
  return 1;
}

// ---------------------------------------------------------------- state

namespace {
// The kitty keyboard protocol's flags: disambiguate, event types, alternate keys, all keys as
// escape codes, associated text.
constexpr std::uint32_t kKittyFlags = 0x1F;
}  // namespace

void KeyboardModes::push(bool alternate, std::uint32_t flags) {
  Kitty& k = kitty[alternate];
  if (k.pushed.size() == kStackLimit) k.pushed.erase(k.pushed.begin());
  k.pushed.push_back(k.flags);
  k.flags = flags & kKittyFlags;
}

void KeyboardModes::pop(bool alternate, std::uint32_t count) {
  Kitty& k = kitty[alternate];
  for (; count > 0; --count) {
    if (k.pushed.empty()) {
      k.flags = 0;  // popping past the bottom leaves no enhancement
      return;
    }
    k.flags = k.pushed.back();
    k.pushed.pop_back();
  }
}

void KeyboardModes::set(bool alternate, std::uint32_t flags, std::uint32_t mode) {
  std::uint32_t& current = kitty[alternate].flags;
  flags &= kKittyFlags;
  if (mode == 1) current = flags;
  else if (mode == 2) current |= flags;
  else if (mode == 3) current &= ~flags;
}

void StoredLine::store(const VTermScreenCell* in, std::size_t n) {
  // Written once each, not zeroed first: a line is stored for every line scrolled off.
  cells.clear();
  if (cells.capacity() < n) std::vector<StoredCell>().swap(cells);
  cells.reserve(n);
  marks.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const VTermScreenCell& c = in[i];
    cells.push_back(StoredCell{c.chars[0], c.attrs, c.fg, c.bg});
    if (c.chars[0] != 0 && c.chars[0] != kWideTail && c.chars[1] != 0) {
      auto& extra = marks.emplace_back(static_cast<std::uint16_t>(i), std::array<uint32_t, VTERM_MAX_CHARS_PER_CELL - 1>{});
      std::copy(c.chars + 1, c.chars + VTERM_MAX_CHARS_PER_CELL, extra.second.begin());
    }
  }
}

void StoredLine::expand(std::size_t x, VTermScreenCell& out) const {
  const StoredCell& c = cells[x];
  std::fill(std::begin(out.chars), std::end(out.chars), 0);
  out.chars[0] = c.ch;
  out.width = x + 1 < cells.size() && cells[x + 1].ch == kWideTail ? 2 : 1;
  out.attrs = c.attrs;
  out.fg = c.fg;
  out.bg = c.bg;
  for (const auto& [at, rest] : marks) {
    if (at == x) std::copy(rest.begin(), rest.end(), out.chars + 1);
  }
}

Terminal::State::~State() {
  if (vt) vterm_free(vt);
}

void Terminal::State::damage_screen_rows(int start, int end) {
  // A scroll damages every row of its region at once: marked in one fill.
  const std::size_t first = std::min(static_cast<std::size_t>(std::max(start, 0)) + offset, dirty.size());
  const std::size_t last = std::min(static_cast<std::size_t>(std::max(end, 0)) + offset, dirty.size());
  if (first < last) std::fill_n(dirty.data() + first, last - first, std::uint8_t{1});
}

void Terminal::State::push_line(int cols, const VTermScreenCell* cells) {
  if (limit == 0) return;
  std::size_t n = static_cast<std::size_t>(std::max(cols, 0));
  while (n > 0 && is_blank(cells[n - 1])) --n;
  std::size_t slot;
  if (count < limit) {
    slot = (head + count) % limit;
    ++count;
    if (ring.size() < count) ring.resize(count);
  } else {
    slot = head;
    head = (head + 1) % limit;
    ++dropped;
  }
  ring[slot].store(cells, n);
  if (offset > 0) {
    // The viewport stays on the lines it shows.
    offset = std::min(offset + 1, count);
    all_dirty = true;
  }
}

bool Terminal::State::pop_line(int cols, VTermScreenCell* cells) {
  if (count == 0) return false;
  const StoredLine& line = ring[(head + count - 1) % limit];
  const std::size_t width = static_cast<std::size_t>(std::max(cols, 0));
  const std::size_t n = std::min(line.cells.size(), width);
  for (std::size_t i = 0; i < n; ++i) line.expand(i, cells[i]);
  for (std::size_t i = n; i < width; ++i) cells[i] = blank;
  // A wide character whose right half no longer fits: the emulator would write that half into
  // a cell the row does not have.
  if (width > 0 && cells[width - 1].width > 1) cells[width - 1] = blank;
  --count;
  if (offset > count) offset = count;
  if (offset > 0) all_dirty = true;
  return true;
}

uint64_t Terminal::State::absolute_line(std::size_t viewport_y) const { return dropped + count - offset + viewport_y; }

const VTermScreenCell& Terminal::State::cell_at(int x, int y, VTermScreenCell& scratch) const {
  if (static_cast<std::size_t>(y) < offset) {
    const StoredLine& line = ring[(head + count - offset + static_cast<std::size_t>(y)) % limit];
    if (static_cast<std::size_t>(x) >= line.cells.size()) return blank;
    line.expand(static_cast<std::size_t>(x), scratch);
    return scratch;
  }
  vterm_screen_get_cell(screen, VTermPos{y - static_cast<int>(offset), x}, &scratch);
  return scratch;
}

bool Terminal::State::selected(uint64_t line, int x) const {
  if (!selection) return false;
  const auto& [a, b] = *selection;
  const std::pair<uint64_t, int> here{line, x};
  return here >= a && here <= b;
}

namespace {

// libvterm reads text with an array of as many code points as the bytes from the text's start to the
// end of the write, on the stack: it gets its input in pieces of at most this many bytes.
constexpr std::size_t kPiece = 4096;

// Where libvterm's parser stands, as far as cutting its input goes: inside a string (OSC, DCS) it
// would lose what came before the cut.
enum class Reading : std::uint8_t { Other, Escape, String, StringEscape };

Reading after(Reading r, unsigned char c) {
  if (c == 0x18 || c == 0x1A) return Reading::Other;
  if (c == 0x1B) return r == Reading::String ? Reading::StringEscape : Reading::Escape;
  switch (r) {
    case Reading::Other: return r;
    case Reading::String: return c == 0x07 ? Reading::Other : r;
    case Reading::StringEscape:
      if (c == '\\') return Reading::Other;
      [[fallthrough]];
    case Reading::Escape:
      if (c < 0x20 || c == 0x7F) return r;  // run inside the sequence; NUL and DEL are dropped
      if (c == ']' || c == 'P') return Reading::String;
      return c <= 0x2F ? Reading::Escape : Reading::Other;
  }
  return r;
}

// Where to end a piece of at most `size` bytes of `bytes` (longer than that): before a byte that begins a
// character, and never before a character of no width, which libvterm would then not join to its base
// when the base took the last column (it goes back to before the base). A cut that finds neither
// within a few characters stays where it is.
std::size_t cut_at(std::string_view bytes, std::size_t size) {
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80; };
  std::size_t cut = size;
  while (cut > size - 4 && continuation(cut)) --cut;
  if (continuation(cut)) return size;
  const std::size_t floor = size > 64 ? size - 64 : 0;
  std::size_t whole = cut;
  while (whole > floor && zero_width_at(bytes, whole)) {
    --whole;
    while (whole > floor && continuation(whole)) --whole;
  }
  return zero_width_at(bytes, whole) || whole == 0 ? cut : whole;
}

// The largest slice of a write the pass reads at once.
constexpr std::size_t kSlice = 64 * 1024;
// Buffers grown past these are given back after the write.
constexpr std::size_t kKeptFeed = 256 * 1024;
constexpr std::size_t kKeptSteps = 1024;

// Under a budget a piece of text costs what is left of the budget at most, with this many bytes at least.
constexpr std::size_t kLeastPiece = 4;

// Where to end a piece of about `size` bytes of `bytes` (longer than that). A piece smaller than kPiece
// (under a budget) ends at the first character from `size` on that has a width of its own: the rest of a
// character and the marks after it cost no grid work, so they go with the piece, however many.
std::size_t piece_end(std::string_view bytes, std::size_t size) {
  if (size >= kPiece) return cut_at(bytes, size);
  for (std::size_t at = size; at < bytes.size(); ++at) {
    if ((static_cast<unsigned char>(bytes[at]) & 0xC0) != 0x80 && !zero_width_at(bytes, at)) return at;
  }
  return bytes.size();
}

// The end of the escape or control sequence `bytes` holds open at `at`, or `at` when none is. The pass
// hands libvterm whole sequences with no control inside, and any ESC ends a string, so the last ESC
// before `at` begins the only sequence that can be open there: a piece ends outside strings, but may end
// between an ESC and the byte that makes it a string, which then runs to its end (BEL, ST, CAN or SUB,
// or the end of the bytes, where the slice ends inside it).
std::size_t sequence_end(std::string_view bytes, std::size_t at) {
  const void* last = at == 0 ? nullptr : memrchr(bytes.data(), 0x1B, at);
  if (!last) return at;
  std::size_t i = static_cast<std::size_t>(static_cast<const char*>(last) - bytes.data()) + 1;
  const auto in = [&](unsigned char lo, unsigned char hi) {
    return i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= lo && static_cast<unsigned char>(bytes[i]) <= hi;
  };
  if (i < bytes.size() && bytes[i] == '[') {
    ++i;
    while (in(0x20, 0x3F)) ++i;
  } else {
    while (in(0x20, 0x2F)) ++i;
  }
  if (i >= at && i < bytes.size() && std::string_view("]P_^X").find(bytes[i]) != std::string_view::npos) {
    const std::size_t end = bytes.find_first_of(std::string_view("\x07\x18\x1a\x1b", 4), i + 1);
    if (end == std::string_view::npos) return bytes.size();
    return std::min(bytes.size(), end + (bytes[end] == 0x1B && end + 1 < bytes.size() && bytes[end + 1] == '\\' ? 2 : 1));
  }
  return std::max(at, std::min(i + 1, bytes.size()));
}

// Where the text libvterm ends `bytes` with begins: after their last control, escape or control sequence
// (a control inside a control sequence runs and the sequence goes on), with no string open; npos when
// they end with no text.
std::size_t trailing_text(std::string_view bytes, OpenSequence sequence_open) {
  constexpr std::size_t kNone = std::string_view::npos;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  std::size_t after = bytes.size();
  while (after > 0 && !is_control(byte(after - 1))) --after;
  if (after == bytes.size()) return kNone;
  if (after == 0) {
    if (sequence_open == OpenSequence::None) return 0;
    // The rest of a sequence an earlier call ended inside comes first.
    std::size_t i = 0;
    if (sequence_open == OpenSequence::Escape && byte(0) != '[') {
      while (i < bytes.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) ++i;
    } else {
      if (sequence_open == OpenSequence::Escape) ++i;
      while (i < bytes.size() && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
    }
    return i + 1 < bytes.size() ? i + 1 : kNone;
  }
  const std::size_t control = after - 1;
  std::size_t i = after;
  if (byte(control) == 0x1B) {
    if (i == bytes.size() || std::string_view("]P_^X").find(bytes[i]) != std::string_view::npos) return kNone;
    if (bytes[i] == '[') {
      ++i;
      while (i < bytes.size() && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
    } else {
      while (i < bytes.size() && byte(i) >= 0x20 && byte(i) <= 0x2F) ++i;
    }
    return i + 1 < bytes.size() ? i + 1 : kNone;
  }
  std::size_t begin = control;
  while (begin > 0 && ((byte(begin - 1) >= 0x20 && byte(begin - 1) <= 0x3F) ||
                       (is_control(byte(begin - 1)) && byte(begin - 1) != 0x1B && byte(begin - 1) != 0x18 &&
                        byte(begin - 1) != 0x1A))) {
    --begin;
  }
  if (begin < 2 || bytes[begin - 1] != '[' || byte(begin - 2) != 0x1B) return after;
  while (i < bytes.size() && byte(i) >= 0x20 && byte(i) <= 0x3F) ++i;
  return i + 1 < bytes.size() ? i + 1 : kNone;
}

// The escape or control sequence (not a string) `bytes` end inside, libvterm reading on into the next
// call; `open` the one they begin inside.
OpenSequence open_sequence_at_end(std::string_view bytes, OpenSequence open) {
  const std::size_t esc = bytes.rfind('\x1b');
  if (esc == std::string_view::npos && open == OpenSequence::None) return open;
  std::size_t i = esc == std::string_view::npos ? 0 : esc + 1;
  if (esc != std::string_view::npos) {
    open = OpenSequence::Escape;
    if (i == bytes.size()) return open;
    if (std::string_view("]P_^X").find(bytes[i]) != std::string_view::npos) return OpenSequence::None;
  }
  if (open == OpenSequence::Escape && i < bytes.size() && bytes[i] == '[') {
    open = OpenSequence::Csi;
    ++i;
  }
  // An escape sequence ends at a byte from '0' on, a control sequence from '@' on.
  const unsigned char least_final = open == OpenSequence::Csi ? 0x40 : 0x30;
  for (; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x18 || c == 0x1A || (c >= least_final && c <= 0x7E)) return OpenSequence::None;
  }
  return open;
}

// Where the last character with a width of its own in `bytes` from `from` on begins, with the marks
// after it; npos when there is none.
std::size_t last_character_at(std::string_view bytes, std::size_t from) {
  for (std::size_t at = bytes.size(); at > from;) {
    std::size_t start = at - 1;
    while (start > from && at - start < 4 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) --start;
    if (!zero_width_at(bytes, start)) return start;
    at = start;
  }
  return std::string_view::npos;
}

// Where the characters of no width (marks) from `at` on end.
std::size_t past_marks(std::string_view bytes, std::size_t at) {
  while (zero_width_at(bytes, at)) {
    ++at;
    while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// The length of the UTF-8 sequence `lead` begins (1 for a byte that begins none).
std::size_t utf8_length(unsigned char lead) {
  return lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
}

}  // namespace

// What is left of the budget and half the budget again, at a grid a byte: with the rest of a sequence
// after it (a grid at most), a call stops within twice a budget of four grids or more.
std::uint64_t Terminal::State::begin_call(std::uint64_t budget) {
  call_budget = std::min(budget, UINT64_MAX / 2);
  const std::uint64_t now = spent();
  return budget > UINT64_MAX - now ? UINT64_MAX : now + budget;
}

std::size_t Terminal::State::piece_size(std::uint64_t limit) const {
  if (limit == UINT64_MAX) return kPiece;
  const std::uint64_t room = limit - std::min(limit, spent()) + call_budget / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room / grid_byte(), kLeastPiece, kPiece));
}

std::size_t Terminal::State::stop_between_sequences(std::string_view bytes, std::size_t at) {
  const std::size_t end = sequence_end(bytes, at);
  libvterm_write(bytes.data() + at, end - at);
  return end;
}

std::size_t Terminal::State::input(std::string_view bytes, bool strings, bool in_string, std::uint64_t limit) {
  std::size_t size = piece_size(limit);
  if (!strings) {
    std::size_t at = 0;
    while (bytes.size() - at > size) {
      const std::size_t cut = piece_end(bytes.substr(at), size);
      libvterm_write(bytes.data() + at, cut);
      at += cut;
      if (spent() >= limit) return stop_between_sequences(bytes, at);
      size = piece_size(limit);
    }
    libvterm_write(bytes.data() + at, bytes.size() - at);
    return bytes.size();
  }
  // A string is never cut: a piece ends before the ESC that begins one, or after it when the string
  // alone is longer than a piece (libvterm reads no text inside it).
  Reading reading = in_string ? Reading::String : Reading::Other;
  std::size_t start = 0, cut = 0;
  for (std::size_t i = 0; i < bytes.size() && bytes.size() - start > size; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool outside = reading != Reading::String && reading != Reading::StringEscape;
    // Before a character that has a width of its own, or between stray bytes.
    if (outside && (((c & 0xC0) != 0x80 && !zero_width_at(bytes, i)) || i - cut >= 4)) cut = i;
    if (i - start >= size && cut > start) {
      libvterm_write(bytes.data() + start, cut - start);
      start = cut;
      if (spent() >= limit) return stop_between_sequences(bytes, start);
      size = piece_size(limit);
    }
    reading = after(reading, c);
  }
  libvterm_write(bytes.data() + start, bytes.size() - start);
  return bytes.size();
}

void Terminal::State::libvterm_write(const char* bytes, std::size_t len) {
  work.bytes += len;
  std::string_view in(bytes, len);
  // A mark after a character libvterm waits to wrap after joins it only when the same call gives it both
  // (in another it would get a row of its own): where the one call ended, the character goes again.
  if (waits_to_wrap && zero_width_at(in, 0)) {
    const std::string_view marks = in.substr(0, past_marks(in, 0));
    join_marks(marks);
    in.remove_prefix(marks.size());
    bytes += marks.size();
    len -= marks.size();
  }
  const std::size_t text = in.empty() ? std::string_view::npos : trailing_text(in, sequence_open);
  std::size_t last = text == std::string_view::npos ? text : last_character_at(in, text);
  // Malformed bytes go as they came: libvterm decodes a stray one differently at a call's start.
  if (last != std::string_view::npos && !vesk::kit::utf8::is_valid(in.substr(last))) last = std::string_view::npos;
  if (!in.empty()) sequence_open = open_sequence_at_end(in, sequence_open);
  if (last == std::string_view::npos) {
    if (!in.empty()) waits_to_wrap = false;
    vterm_input_write(vt, bytes, len);
    vterm_screen_flush_damage(screen);
    return;
  }
  // The last character goes in a call of its own, so where the cursor stood before it tells whether
  // libvterm waits to wrap after it, which libvterm does not tell.
  if (last > 0) vterm_input_write(vt, bytes, last);
  VTermPos before;
  vterm_state_get_cursorpos(vstate, &before);
  vterm_input_write(vt, bytes + last, len - last);
  VTermPos after;
  vterm_state_get_cursorpos(vstate, &after);
  // Waiting, the cursor stays on the character it put on the right edge (at the start of the row it
  // wrapped to, for a character as wide as the grid). A wide character that wrapped from the last
  // column of the region's bottom row may leave it where it stood, though not on that character (an
  // ASCII one may show as another in a line-drawing set, but is never wide).
  const bool stayed = (before.row == after.row && before.col == after.col) || after.col == 0;
  VTermScreenCell cell;
  vterm_screen_get_cell(screen, after, &cell);
  const char32_t put = vesk::kit::unicode::decode(in, last).cp;
  waits_to_wrap = stayed && (put < 0x80 || cell.chars[0] == put) &&
                  after.col + std::max<int>(cell.width, 1) >= cols;
  vterm_screen_flush_damage(screen);
}

bool Terminal::State::carry_on(std::uint64_t limit) {
  for (;;) {
    if (slice_left.open && !go_on_with_slice(limit)) return suspend();
    if (writing) {
      if (queued_at < write_end) {
        if (spent() >= limit) return suspend();
        begin_slice(limit);
        continue;
      }
      end_write();
    }
    if (!fresh) return false;
    begin_write();
  }
}

void Terminal::State::drop_input(std::size_t n) {
  if (lending) {
    lent.remove_prefix(n);
  } else {
    queued.erase(0, n);
  }
}

bool Terminal::State::lend(std::string_view bytes, std::uint64_t limit) {
  lent = bytes;
  lending = true;
  fresh = true;
  // Whatever way the call leaves, what it did not carry out is the terminal's own.
  struct TakeBack {
    State& s;
    ~TakeBack() {
      s.queued.assign(s.lent.substr(s.queued_at));
      s.write_end -= std::min(s.write_end, s.queued_at);
      s.queued_at = 0;
      s.lent = {};
      s.lending = false;
    }
  } take_back{*this};
  return carry_on(limit);
}

void Terminal::State::begin_write() {
  drop_input(queued_at);
  queued_at = 0;
  fresh = false;
  const std::string_view all = taken();
  const std::string_view in = all.substr(queued_at);
  std::size_t keep = 0;
  if (const std::size_t tail = unterminated_tail(in); tail != std::string_view::npos) {
    if (in.size() - tail <= kHoldLimit) keep = in.size() - tail;
  }
  write_end = all.size() - keep;
  writing = true;
  effects.capture = nullptr;
  pass.begin_write(cols, rows);
}

void Terminal::State::end_write() {
  writing = false;
  keep_cursor_inside(true);
  drop_input(write_end);
  queued_at = write_end = 0;
  release_buffers();
}

bool Terminal::State::suspend() {
  // Only a string longer than a slice can be open in libvterm here; the cursor waits for its end.
  if (!pass.in_libvterm_string()) keep_cursor_inside();
  if (!lending && queued_at > queued.size() / 2) {
    queued.erase(0, queued_at);
    write_end -= queued_at;
    queued_at = 0;
  }
  return true;
}

void Terminal::State::begin_slice(std::uint64_t limit) {
  const std::string_view rest = taken().substr(queued_at, write_end - queued_at);
  const std::size_t cut = rest.size() <= kSlice ? rest.size() : cut_at(rest, kSlice);
  const std::string_view bytes = rest.substr(0, cut);
  feed.clear();
  steps.clear();
  const bool in_string = pass.in_libvterm_string();
  pass.set_room(limit == UINT64_MAX ? UINT64_MAX : limit - std::min(limit, spent()));
  if (pass.run(bytes, cols, rows, feed, steps)) {
    // Text and control sequences only (raw C1 bytes are text to libvterm in UTF-8): no string, whose
    // reading wants the NUL after the bytes, is begun or open, so libvterm reads them where they are.
    slice_left = OpenSlice{.open = true, .raw = cut};
    return;
  }
  // Steps come between sequences, never inside a string. Output with no string is cut as text alone.
  queued_at += cut;
  slice_left = OpenSlice{
      .open = true, .bytes = cut, .strings = in_string || pass.handed_strings(), .in_string = in_string};
}

// A budget may end before a step, after one, between pieces of REP copies, or between pieces of text
// where libvterm is between sequences.
bool Terminal::State::go_on_with_slice(std::uint64_t limit) {
  OpenSlice& at = slice_left;
  if (at.raw > 0) {
    const std::size_t read = input(taken().substr(queued_at, at.raw), false, false, limit);
    queued_at += read;
    at.raw -= read;
    if (at.raw > 0) return false;
    return close_slice();
  }
  const auto text_to = [&](std::size_t end) {
    at.fed += input({feed.data() + at.fed, end - at.fed}, at.strings, at.fed == 0 && at.in_string, limit);
    return at.fed == end;
  };
  for (; at.step < steps.size(); ++at.step) {
    const Step& step = steps[at.step];
    if (at.fed < step.at && (!text_to(step.at) || spent() >= limit)) return false;
    if (step.kind == Step::Kind::Repeat) {
      if (!repeat(step, limit)) return false;
    } else if (step.kind == Step::Kind::Lines) {
      if (!lines(step, limit)) return false;
    } else {
      take(step);
    }
    if (spent() >= limit && (at.step + 1 < steps.size() || at.fed < feed.size())) {
      ++at.step;
      return false;
    }
  }
  if (at.fed < feed.size() && !text_to(feed.size())) return false;
  return close_slice();
}

bool Terminal::State::close_slice() {
  const bool resized = slice_left.resized;
  slice_left = OpenSlice{};
  if (resized) reset_margins();
  return true;
}

void Terminal::State::release_buffers() {
  pass.release_buffers();
  if (feed.capacity() > kKeptFeed) std::string().swap(feed);
  if (steps.capacity() > kKeptSteps) std::vector<Step>().swap(steps);
  if (queued.capacity() > kKeptFeed && queued.size() <= kKeptFeed) queued.shrink_to_fit();
}

// Under a budget a piece of copies fills fewer lines than what is left of it pays for (each line may
// scroll the grid), half a row of copies at least.
bool Terminal::State::repeat(const Step& step, std::uint64_t limit) {
  std::size_t& done = slice_left.copies;
  if (done == 0 && step.b != 0 && repeat_by_moving(step)) return true;
  const std::string& glyph = step.text;
  const std::uint64_t per_line = grid_byte() + 2u * cols;
  const std::uint64_t lines = std::min<std::uint64_t>((limit - std::min(limit, spent())) / per_line, kPiece);
  const std::uint64_t by_lines = (std::max<std::uint64_t>(lines, 2) - 1) * std::max(cols / 2, 1);
  const std::size_t per_piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece / glyph.size(), by_lines));
  std::string piece;
  for (std::size_t i = 0; i < std::min<std::size_t>(step.a - done, per_piece); ++i) piece += glyph;
  while (done < step.a) {
    const std::size_t n = std::min<std::size_t>(step.a - done, per_piece);
    libvterm_write(piece.data(), n * glyph.size());
    done += n;
    if (done < step.a && spent() >= limit) return false;
  }
  done = 0;
  return true;
}

// After a run of copies filled the screen, the region's rows above the cursor's are full of the character
// and the cursor's row holds it from its start to the cursor, erased after. Fewer copies than a row holds
// that wrap once leave every row as it was but the cursor's, which keeps fewer of them: the line that would
// scroll away goes to the scrollback, the row is erased past the new cursor, and no line moves. Whether it
// is so is checked where it shows (libvterm's width of the character included); else the copies are written.
bool Terminal::State::repeat_by_moving(const Step& step) {
  const Margins& m = step.margins;
  const int w = static_cast<int>(step.b);
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  if (pos.row != m.bottom - 1 || m.bottom - m.top < 2 || pos.col < 0 || pos.col >= cols) return false;
  const std::vector<char32_t> cp = vesk::kit::unicode::chars(step.text);
  if (cp.empty()) return false;
  VTermScreenCell cell;
  const auto holds = [&](int row, int col) {
    vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
    return cell.chars[0] == cp.front() && cell.chars[1] == 0 && cell.width == w;
  };
  const int per_line = std::max(cols / w, 1);
  const int copies = static_cast<int>(step.a);
  // The cursor stands on a copy only while it waits to wrap after the row's last.
  const int at = holds(pos.row, pos.col) ? per_line : pos.col / w;
  if (copies >= per_line || at + copies <= per_line) return false;
  if (!holds(pos.row, 0) || !holds(pos.row - 1, 0) || !holds(pos.row - 1, (per_line - 1) * w)) return false;
  if (m.top == 0 && m.left == 0 && m.right >= cols && !alternate_screen && limit > 0) {
    std::vector<VTermScreenCell> top(cols);
    for (int x = 0; x < cols; ++x) vterm_screen_get_cell(screen, VTermPos{0, x}, &top[static_cast<std::size_t>(x)]);
    push_line(cols, top.data());
  }
  move_cursor(pos.row, (at + copies - per_line) * w, m);
  internal_write("\x1b[K");
  return true;
}

void Terminal::State::line_feeds(const Step& step, std::string_view unit) {
  const Margins& m = step.margins;
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  const std::size_t count = step.a;
  std::size_t moves = count, scrolls = 0;
  // libvterm scrolls the region within its side margins for a line feed as for SU.
  if (pos.row >= 0) {
    const auto row = static_cast<std::size_t>(pos.row);
    const std::size_t bottom = m.bottom, height = rows;
    if (row < bottom) {
      moves = std::min(count, bottom - 1 - row);
      scrolls = count - moves;
    } else {
      moves = std::min(count, row + 1 < height ? height - 1 - row : 0);
    }
  }
  std::string feeds;
  for (std::size_t i = 0; i < std::min<std::size_t>(moves, kPiece); ++i) feeds += unit;
  for (std::size_t left = moves; left > 0;) {
    const std::size_t n = std::min(left, kPiece);
    libvterm_write(feeds.data(), n * unit.size());
    left -= n;
  }
  scroll_up(scrolls, m);
  if (step.kind == Step::Kind::LineFeeds && step.b != 0) libvterm_write("\r", 1);
}

// Rows of text each ended by CR LF (a Lines step): a line feed at the bottom of the region scrolls it, and so
// does a row wider than the grid where it wraps, and libvterm moves every row of the region for each. With the
// cursor at the start of the region's bottom row and the default pen (which libvterm erases the rows a scroll
// brings in with, at every scroll of the step as at the first), rows that scroll it n lines in all scroll it
// by n at once, the cursor goes up n rows, and the rows are written where the scroll left room: the screen, the
// scrollback and the cursor are those of the rows one by one. Otherwise (the cursor higher up, another pen, a
// resize since the step was read, a row that alone scrolls the whole region) a row goes as it came, and the
// next is looked at again. Between groups of rows the budget may end the call.
bool Terminal::State::lines(const Step& step, std::uint64_t limit) {
  std::size_t& done = slice_left.copies;  // bytes of the step's text carried out
  const std::string_view text = step.text;
  const Margins& m = step.margins;
  // The lines a row (up to and including its line feed) scrolls: one, and one more for each wrap.
  const auto scrolls_of = [&](std::size_t from, std::size_t to) {
    std::size_t width = 0;
    for (std::size_t p = from; p < to; ++p) {
      if (text[p] == '\x1b') {
        const std::size_t final_byte = text.find('m', p);  // an SGR, the only sequence a Lines step holds
        if (final_byte >= to) break;
        p = final_byte;
        continue;
      }
      width += text[p] >= 0x20 && text[p] < 0x7F;
    }
    return 1 + (step.b != 0 && width > 0 ? (width - 1) / std::max<std::size_t>(cols, 1) : 0);
  };
  for (bool first = true; done < text.size(); first = false) {
    if (!first && spent() >= limit) return false;
    const std::size_t room = slice_left.resized ? 0 : rows_to_scroll(m);
    std::size_t end = done, scrolls = 0;
    while (end < text.size()) {
      const std::size_t found = text.find('\n', end);
      const std::size_t row_end = found == std::string_view::npos ? text.size() : found + 1;
      const std::size_t row_scrolls = scrolls_of(end, row_end);
      if (scrolls + row_scrolls > room) {
        if (end == done) end = row_end;  // as it came
        break;
      }
      scrolls += row_scrolls;
      end = row_end;
    }
    if (scrolls > 0) {
      internal_write("\x1b[" + std::to_string(scrolls) + "S\x1b[" + std::to_string(scrolls) + "A");
    }
    input(text.substr(done, end - done), false, false, UINT64_MAX);
    done = end;
  }
  done = 0;
  return true;
}

// How many rows the region may scroll at once for a Lines step: none unless the cursor stands at the start
// of its bottom row, the side margins are off and the pen is the default.
std::size_t Terminal::State::rows_to_scroll(const Margins& m) const {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  if (pos.col != 0 || pos.row != m.bottom - 1 || m.left != 0 || m.right < cols || m.bottom - m.top < 2) return 0;
  VTermValue v;
  for (const VTermAttr attr : {VTERM_ATTR_BOLD, VTERM_ATTR_ITALIC, VTERM_ATTR_BLINK, VTERM_ATTR_REVERSE,
                               VTERM_ATTR_STRIKE}) {
    if (!vterm_state_get_penattr(vstate, attr, &v) || v.boolean) return 0;
  }
  for (const VTermAttr attr : {VTERM_ATTR_UNDERLINE, VTERM_ATTR_FONT}) {
    if (!vterm_state_get_penattr(vstate, attr, &v) || v.number != 0) return 0;
  }
  if (!vterm_state_get_penattr(vstate, VTERM_ATTR_FOREGROUND, &v) || !VTERM_COLOR_IS_DEFAULT_FG(&v.color)) return 0;
  if (!vterm_state_get_penattr(vstate, VTERM_ATTR_BACKGROUND, &v) || !VTERM_COLOR_IS_DEFAULT_BG(&v.color)) return 0;
  return static_cast<std::size_t>(m.bottom - m.top - 1);
}

// SU in steps of at most the region's height less one line: at its height libvterm would erase the region
// instead of keeping its lines. Past the region's height every further line is an erased one scrolled
// out again: those go to the scrollback straight away (when the region's lines go there at all).
void Terminal::State::scroll_up(std::size_t lines, const Margins& m) {
  const auto height = static_cast<std::size_t>(std::max(m.bottom - m.top, 1));
  const std::size_t most = std::max<std::size_t>(height - 1, 1);
  std::size_t erased = 0;
  if (height >= 2 && lines > height) {
    erased = lines - height;
    lines = height;
  }
  for (std::size_t left = lines; left > 0;) {
    const std::size_t n = std::min(left, most);
    internal_write("\x1b[" + std::to_string(n) + "S");
    left -= n;
  }
  if (erased > 0 && m.top == 0 && m.left == 0 && m.right >= cols && !alternate_screen) push_erased_lines(erased);
}

// `n` copies of the region's top row, as libvterm erased it, into the scrollback: of more than it keeps,
// only the last it keeps are stored; the others count as dropped.
void Terminal::State::push_erased_lines(std::size_t n) {
  if (limit == 0) return;
  std::vector<VTermScreenCell> row(cols);
  for (int x = 0; x < cols; ++x) vterm_screen_get_cell(screen, VTermPos{0, x}, &row[static_cast<std::size_t>(x)]);
  const bool past_limit = n > limit, scrolled_back = offset > 0;
  if (past_limit) {
    dropped += count + (n - limit);
    head = count = 0;
    n = limit;
  }
  for (std::size_t i = 0; i < n; ++i) push_line(cols, row.data());
  if (past_limit && scrolled_back) {
    offset = count;  // the viewport stays on the lines it shows, all of them gone: the oldest kept
    all_dirty = true;
  }
}

// RIs up to the region's top, then SD for the rest: a scroll down keeps nothing, so one SD does.
void Terminal::State::reverse_indexes(const Step& step) {
  const Margins& m = step.margins;
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  const std::size_t count = step.a;
  const auto row = static_cast<std::size_t>(std::clamp<int>(pos.row, 0, rows - 1));
  std::size_t moves, scrolls = 0;
  if (row >= m.top) {
    moves = std::min(count, row - m.top);
    scrolls = count - moves;
  } else {
    moves = std::min(count, row);
  }
  std::string up;
  for (std::size_t i = 0; i < moves; ++i) up += "\x1bM";
  libvterm_write(up.data(), up.size());
  if (scrolls > 0) internal_write("\x1b[" + std::to_string(std::min<std::size_t>(scrolls, rows)) + "T");
}

// SU, SD, IL or DL of the lines of several in a row.
void Terminal::State::scroll(const Step& step) {
  const Margins& m = step.margins;
  if (step.b == 'S') {
    scroll_up(step.a, m);
    return;
  }
  const std::uint32_t lines = step.b == 'T' ? std::min<std::uint32_t>(step.a, rows) : step.a;
  internal_write("\x1b[" + std::to_string(lines) + static_cast<char>(step.b));
  if (step.b == 'L' || step.b == 'M') after_line_edit(m);
}

void Terminal::State::join_marks(std::string_view marks) {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  VTermScreenCell cell;
  vterm_screen_get_cell(screen, pos, &cell);
  // Nothing came between the character and the marks, so the pen is still the one it was written
  // in; placed again where it stands, the character ends the wait, and written again it begins it anew.
  std::string again = "\x1b[" + std::to_string(pos.col + 1) + "G";
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    vesk::kit::unicode::append_utf8(again, static_cast<char32_t>(cell.chars[i]));
  }
  // A cell keeps its first code points only; more marks would only lengthen libvterm's stack arrays.
  again += vesk::kit::unicode::first_chars(marks, VTERM_MAX_CHARS_PER_CELL);
  vterm_input_write(vt, again.data(), again.size());
}

void Terminal::State::take(const Step& step) {
  switch (step.kind) {
    case Step::Kind::KeepCursorInside: keep_cursor_inside(); break;
    case Step::Kind::SideMarginsOff: side_margins_off(step.margins); break;
    case Step::Kind::EditCharacters: edit_characters(step); break;
    case Step::Kind::SaveCursor: save_cursor(); break;
    case Step::Kind::RestoreCursor: restore_cursor(step.margins); break;
    case Step::Kind::CursorUp:
    case Step::Kind::CursorDown: move_vertically(step); break;
    case Step::Kind::LineEdited: after_line_edit(step.margins); break;
    case Step::Kind::SoftReset:
      saved_cursors[alternate_screen] = {};
      reset_margins();
      break;
    case Step::Kind::Wipe: wipe(step); break;
    case Step::Kind::ModifyOtherKeys: keyboard.modify_other_keys = static_cast<int>(step.a); break;
    case Step::Kind::KittyPush: keyboard.push(alternate_screen, step.a); break;
    case Step::Kind::KittyPop: keyboard.pop(alternate_screen, step.a); break;
    case Step::Kind::KittySet: keyboard.set(alternate_screen, step.a, step.b); break;
    case Step::Kind::ClearScrollback: clear_scrollback(); break;
    case Step::Kind::Colours: colours(step.text, step.b != 0); break;
    case Step::Kind::Reply: effects.replies += step.text; break;
    case Step::Kind::Title: title = vesk::kit::utf8::lossy(step.text); break;
    case Step::Kind::Repeat: repeat(step, UINT64_MAX); break;
    case Step::Kind::Lines: lines(step, UINT64_MAX); break;
    case Step::Kind::LineFeeds: line_feeds(step, "\n"); break;
    case Step::Kind::Indexes: line_feeds(step, "\x1b" "D"); break;
    case Step::Kind::ReverseIndexes: reverse_indexes(step); break;
    case Step::Kind::Scroll: scroll(step); break;
    case Step::Kind::KittyQuery:
      effects.replies += "\x1b[?" + std::to_string(keyboard.kitty[alternate_screen].flags) + "u";
      break;
  }
}

void Terminal::State::wipe(const Step& step) {
  if (step.b != 0 && !may_scroll(step.b - 1, step.margins)) return;  // a later one wipes all the text did
  libvterm_write(step.text.data(), step.text.size());
  if (step.text == "\x1b" "c") {
    keyboard = KeyboardModes{};
    saved_cursors = {};
    reset_colours();
  }
}

// Whether text that moves the cursor `advance` columns at most, written from here, could wrap past the
// bottom of the region and scroll, or could find the cursor waiting to wrap (which ED 2 would end).
bool Terminal::State::may_scroll(std::size_t advance, const Margins& m) const {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  if (pos.row < 0 || pos.col < 0 || pos.row >= rows || pos.col + 2 >= cols) return true;
  const auto row = static_cast<std::size_t>(pos.row), col = static_cast<std::size_t>(pos.col);
  if (row >= m.bottom) return false;  // below the region the cursor stops at the last row
  const std::size_t width = std::max(m.right - m.left, 1);
  return advance + 1 >= cols - col - 1 + (m.bottom - 1 - row) * width;
}

void Terminal::State::clear_scrollback() {
  std::size_t held = ring.capacity() * sizeof(StoredLine);
  for (const StoredLine& line : ring) held += line.cells.capacity() * sizeof(StoredCell);
  dropped += count;
  head = count = offset = 0;
  std::vector<StoredLine>().swap(ring);  // its storage goes back too
  all_dirty = true;
  // The allocator keeps freed blocks below its mmap threshold for the process, which after a long scrollback is
  // most of them: a large clearing gives their pages back to the system now. Small ones (a `clear` run again and
  // again) skip the walk over the heap it costs.
  if (held >= kTrimAfterBytes) ::malloc_trim(0);
}

void Terminal::State::reset_colours() {
  palette = ghostty_vt::palette();
  foreground = kDefaultForeground;
  background = kDefaultBackground;
  cursor_colour = kCursorColour;
  all_dirty = true;
}

namespace {

// An X11 colour as xterm reads it: rgb:R/G/B with one to four hex digits each, or
// #RGB with one to four digits per colour.
std::optional<Rgb> parse_colour(std::string_view text) {
  const auto hex = [](std::string_view digits) -> std::optional<unsigned> {
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (const char c : digits) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<unsigned>(d);
    }
    const unsigned top = (1u << (4 * digits.size())) - 1;
    return (v * 255 + top / 2) / top;  // scaled to 8 bits
  };
  std::array<std::string_view, 3> parts;
  if (text.starts_with("rgb:")) {
    text.remove_prefix(4);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t slash = i < 2 ? text.find('/') : text.size();
      if (slash == std::string_view::npos) return std::nullopt;
      parts[i] = text.substr(0, slash);
      text.remove_prefix(std::min(text.size(), slash + 1));
    }
  } else if (text.starts_with('#') && text.size() > 1 && (text.size() - 1) % 3 == 0 && text.size() <= 13) {
    const std::size_t n = (text.size() - 1) / 3;
    for (std::size_t i = 0; i < 3; ++i) parts[i] = text.substr(1 + i * n, n);
    // #RGB forms keep the digits as the colour's high bits, unlike rgb:.
    Rgb out = 0;
    for (const auto part : parts) {
      unsigned v = 0;
      for (const char c : part) {
        const auto d = hex(std::string_view(&c, 1));
        if (!d) return std::nullopt;
        v = v << 4 | (*d / 17);
      }
      const unsigned bits = 4 * static_cast<unsigned>(n);
      out = out << 8 | (bits >= 8 ? v >> (bits - 8) : v << (8 - bits));
    }
    return out;
  } else {
    return std::nullopt;
  }
  Rgb out = 0;
  for (const auto part : parts) {
    const auto v = hex(part);
    if (!v) return std::nullopt;
    out = out << 8 | *v;
  }
  return out;
}

std::string colour_text(Rgb c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb:%04x/%04x/%04x", (c >> 16 & 0xFF) * 257, (c >> 8 & 0xFF) * 257, (c & 0xFF) * 257);
  return buf;
}

std::vector<std::string_view> fields(std::string_view body) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t semi = body.find(';', at);
    out.push_back(body.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
    if (semi == std::string_view::npos) return out;
    at = semi + 1;
  }
}

}  // namespace

void Terminal::State::colours(std::string_view body, bool st) {
  const auto f = fields(body);
  const std::string end = st ? "\x1b\\" : "\x07";
  const int number = std::atoi(std::string(f[0]).c_str());
  all_dirty = true;
  if (number == 4) {
    for (std::size_t i = 1; i + 1 < f.size(); i += 2) {
      const int index = std::atoi(std::string(f[i]).c_str());
      if (f[i].empty() || f[i].size() > 3 || index < 0 || index > 255) continue;
      auto& entry = palette[static_cast<std::size_t>(index)];
      if (f[i + 1] == "?") effects.replies += "\x1b]4;" + std::to_string(index) + ";" + colour_text(entry) + end;
      else if (const auto c = parse_colour(f[i + 1])) entry = *c;
    }
  } else if (number == 104) {
    if (f.size() == 1) palette = ghostty_vt::palette();
    for (std::size_t i = 1; i < f.size(); ++i) {
      const int index = std::atoi(std::string(f[i]).c_str());
      if (!f[i].empty() && index >= 0 && index <= 255) palette[index] = ghostty_vt::palette()[index];
    }
  } else if (number >= 10 && number <= 12) {
    // OSC 10 ; fg ; bg ; cursor: each further field is the next colour.
    for (std::size_t i = 1; i < f.size() && number + static_cast<int>(i) - 1 <= 12; ++i) {
      const int which = number + static_cast<int>(i) - 1;
      Rgb& target = which == 10 ? foreground : which == 11 ? background : cursor_colour;
      if (f[i] == "?") effects.replies += "\x1b]" + std::to_string(which) + ";" + colour_text(target) + end;
      else if (const auto c = parse_colour(f[i])) target = *c;
    }
  } else if (number == 110) {
    foreground = kDefaultForeground;
  } else if (number == 111) {
    background = kDefaultBackground;
  } else if (number == 112) {
    cursor_colour = kCursorColour;
  }
}

// libvterm 0.1.4 keeps the scroll region and the side margins across a resize, even when they
// no longer fit, and then scrolls rows the grid does not have. As xterm does, a resize puts the
// margins back to the whole grid; the cursor stays where it was (inside the grid). libvterm sets
// side margins (CSI s) whether or not their mode is on and keeps them while it is off, so they are
// reset either way. Both sequences home the cursor, which goes back.
void Terminal::State::reset_margins() {
  leave_string();
  reset_libvterm_margins();
  pass.reset_margins();
}

void Terminal::State::reset_libvterm_margins() {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  const int row = std::clamp(pos.row, 0, rows - 1), col = std::clamp(pos.col, 0, cols - 1);
  internal_write("\x1b[r\x1b[s\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H");
}

// DECSLRM with no parameters ends libvterm's side margins and homes the cursor, which goes back.
void Terminal::State::side_margins_off(const Margins& margins) {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  internal_write("\x1b[s");
  move_cursor(pos.row, pos.col, margins);
}

// ICH and DCH on a row outside the scroll region, which libvterm ignores, run inside a region
// widened to the whole grid for them. Then the cursor is placed again where it is, which ends a
// pending wrap as xterm does after all three.
void Terminal::State::edit_characters(const Step& step) {
  const Margins& m = step.margins;
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  const std::string edit = "\x1b[" + std::to_string(step.a) + static_cast<char>(step.b);
  const bool widen = step.b != 'X' && (pos.row < m.top || pos.row >= m.bottom);
  if (widen) {
    internal_write("\x1b[r");
    move_cursor(pos.row, pos.col, Margins{0, rows, m.left, m.right, m.origin});
  }
  internal_write(edit);
  if (widen) internal_write("\x1b[" + std::to_string(m.top + 1) + ";" + std::to_string(m.bottom) + "r");
  move_cursor(pos.row, pos.col, m);
}

void Terminal::State::internal_write(std::string_view bytes) {
  std::string dropped;
  effects.capture = &dropped;
  libvterm_write(bytes.data(), bytes.size());
  effects.capture = nullptr;
}

// Only a string longer than the wrapper holds back can be open in libvterm between writes: it is
// cancelled before the wrapper writes anything of its own there.
void Terminal::State::leave_string() {
  if (pass.leave_string()) libvterm_write("\x18", 1);
}

// libvterm 0.1.4 leaves the cursor where a shrink or a saved position put it, even on a row the
// grid no longer has, and then erases and writes through it. A cursor position sequence (libvterm
// is always between sequences here, or at the end of a write inside a string) brings it back.
void Terminal::State::keep_cursor_inside(bool write_ended) {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  if (pos.row >= 0 && pos.row < rows && pos.col >= 0 && pos.col < cols) return;
  const int row = std::clamp(pos.row, 0, rows - 1), col = std::clamp(pos.col, 0, cols - 1);
  if (write_ended) leave_string();
  internal_write("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H");
}

void Terminal::State::move_cursor(int row, int col, const Margins& margins) {
  // In origin mode a position counts from the region's corner, and libvterm keeps it inside the region.
  if (margins.origin) {
    row -= margins.top;
    col -= margins.left;
  }
  internal_write("\x1b[" + std::to_string(std::max(row, 0) + 1) + ";" + std::to_string(std::max(col, 0) + 1) + "H");
}

void Terminal::State::save_cursor() {
  SavedCursor& saved = saved_cursors[alternate_screen];
  vterm_state_get_cursorpos(vstate, &saved.pos);
  const auto get = [&](VTermAttr attr) {
    VTermValue v;
    vterm_state_get_penattr(vstate, attr, &v);
    return v;
  };
  saved.bold = get(VTERM_ATTR_BOLD).boolean;
  saved.italic = get(VTERM_ATTR_ITALIC).boolean;
  saved.blink = get(VTERM_ATTR_BLINK).boolean;
  saved.reverse = get(VTERM_ATTR_REVERSE).boolean;
  saved.strike = get(VTERM_ATTR_STRIKE).boolean;
  saved.underline = get(VTERM_ATTR_UNDERLINE).number;
  saved.font = get(VTERM_ATTR_FONT).number;
  const VTermColor fg = get(VTERM_ATTR_FOREGROUND).color, bg = get(VTERM_ATTR_BACKGROUND).color;
  saved.fg = VTERM_COLOR_IS_DEFAULT_FG(&fg) ? std::nullopt : std::optional(fg);
  saved.bg = VTERM_COLOR_IS_DEFAULT_BG(&bg) ? std::nullopt : std::optional(bg);
}

namespace {

void append_colour(std::string& sgr, int base, const std::optional<VTermColor>& c) {
  if (!c) return;
  sgr += sgr.empty() ? "\x1b[" : ";";
  sgr += std::to_string(base);
  if (VTERM_COLOR_IS_INDEXED(&*c)) {
    sgr += ";5;" + std::to_string(c->indexed.idx);
  } else {
    sgr += ";2;" + std::to_string(c->rgb.red) + ";" + std::to_string(c->rgb.green) + ";" + std::to_string(c->rgb.blue);
  }
}

}  // namespace

void Terminal::State::restore_cursor(const Margins& margins) {
  const SavedCursor& saved = saved_cursors[alternate_screen];
  // The pen in libvterm's own terms (blink and font carry faint and concealed), the colours in an SGR
  // of their own to stay within libvterm's 16 parameters.
  std::string pen = "\x1b[0";
  if (saved.bold) pen += ";1";
  if (saved.italic) pen += ";3";
  if (saved.blink) pen += ";5";
  if (saved.reverse) pen += ";7";
  if (saved.strike) pen += ";9";
  if (saved.underline > 0 && saved.underline <= 3) pen += ";4:" + std::to_string(saved.underline);
  if (saved.font > 0 && saved.font <= 9) pen += ";1" + std::to_string(saved.font);
  pen += 'm';
  std::string colours;
  append_colour(colours, 38, saved.fg);
  append_colour(colours, 48, saved.bg);
  if (!colours.empty()) colours += 'm';
  internal_write(pen + colours);
  // A position on a row or column the grid lost since is brought inside by the move.
  move_cursor(saved.pos.row, saved.pos.col, margins);
}

void Terminal::State::move_vertically(const Step& step) {
  const Margins& m = step.margins;
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  const int row = std::clamp(pos.row, 0, rows - 1);
  const std::int64_t count = step.a;
  int target;
  if (step.kind == Step::Kind::CursorUp) {
    const int stop = row >= m.top ? m.top : 0;
    target = static_cast<int>(std::max<std::int64_t>(row - count, stop));
  } else {
    const int stop = row < m.bottom ? m.bottom - 1 : rows - 1;
    target = static_cast<int>(std::min<std::int64_t>(row + count, stop));
  }
  // CPL and CNL end at the left margin, or at the first column from left of it, as a carriage return does.
  const int col = step.b == 0 ? pos.col : pos.col >= m.left ? m.left : 0;
  move_cursor(target, col, m);
}

void Terminal::State::after_line_edit(const Margins& margins) {
  VTermPos pos;
  vterm_state_get_cursorpos(vstate, &pos);
  const bool inside = pos.row >= margins.top && pos.row < margins.bottom && pos.col >= margins.left &&
                      pos.col < margins.right;
  if (inside && pos.col != margins.left) move_cursor(pos.row, margins.left, margins);
}

namespace {

// Whether a string sequence begins at the ESC at `esc` and is still open at `end`.
bool string_open(std::string_view in, std::size_t esc, std::size_t end) {
  if (esc + 1 >= end) return false;
  const char kind = in[esc + 1];
  if (kind != ']' && kind != 'P' && kind != '_' && kind != '^' && kind != 'X') return false;
  for (std::size_t i = esc + 2; i < end; ++i) {
    const char c = in[i];
    if (c == 0x07 || c == 0x18 || c == 0x1A) return false;
  }
  return true;
}

// Sequences are short; a longer one goes on as it did, so a write is never looked through again for one.
constexpr std::size_t kLongestHeld = 256;

// Whether a control sequence begins at `esc` and the input ends inside it, with nothing but parameter
// and intermediate bytes after its "ESC [" (a control inside it would act at once, so such a one is not
// waiting). libvterm would only keep it until its final byte; held back, the write before it is read
// in one piece.
bool csi_open(std::string_view in, std::size_t esc) {
  if (esc + 1 >= in.size() || in[esc + 1] != '[' || in.size() - esc > kLongestHeld) return false;
  for (std::size_t i = esc + 2; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c > 0x3F) return false;
  }
  return true;
}

// How many of `next`'s first bytes finish the control sequence or UTF-8 character `held` (what a write
// held back) ends inside, with the marks after such a character (libvterm joins a mark to a character
// waiting to wrap only when one call gives it both): npos when they do not finish it, or when `held`
// begins a string.
std::size_t completion(std::string_view held, std::string_view next) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(next[i]); };
  if (held[0] != '\x1b') {
    const std::size_t length = utf8_length(static_cast<unsigned char>(held[0]));
    const std::size_t need = length - std::min(length, held.size());
    for (std::size_t i = 0; i < need; ++i) {
      if (i == next.size() || (byte(i) & 0xC0) != 0x80) return std::string_view::npos;
    }
    return past_marks(next, need);
  }
  std::size_t i = 0;
  if (held.size() == 1) {
    if (next.empty() || next[0] != '[') return std::string_view::npos;
    i = 1;
  } else if (held[1] != '[') {
    return std::string_view::npos;
  }
  for (; i < next.size() && held.size() + i < kLongestHeld; ++i) {
    if (byte(i) >= 0x40 && byte(i) <= 0x7E) return i + 1;
    if (byte(i) < 0x20 || byte(i) > 0x3F) return std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

// Where the input ends inside a string sequence (OSC, DCS, APC, PM, SOS) or a control sequence, or
// right after its ESC: the offset of that ESC, or npos. Any ESC ends a string,
// so only one begun at the last ESC (or the one before, when the input ends
// with an ESC that may begin its ST) can still be open.
std::size_t Terminal::State::unterminated_tail(std::string_view in) {
  if (in.empty()) return std::string_view::npos;  // memrchr may not be given the null data of an empty view
  const void* last = memrchr(in.data(), 0x1B, in.size());
  if (!last) return incomplete_utf8_tail(in);
  const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(last) - in.data());
  if (esc + 1 == in.size()) {
    const void* before = memrchr(in.data(), 0x1B, esc);
    if (before) {
      const std::size_t opened = static_cast<std::size_t>(static_cast<const char*>(before) - in.data());
      if (string_open(in, opened, esc)) return opened;
    }
    return esc;
  }
  return string_open(in, esc, in.size()) || csi_open(in, esc) ? esc : incomplete_utf8_tail(in);
}

// A UTF-8 sequence the write ends inside waits for the rest (any other byte would cut it): the offset
// of its lead byte, or npos.
std::size_t Terminal::State::incomplete_utf8_tail(std::string_view in) {
  const std::size_t lookback = std::min<std::size_t>(in.size(), 3);
  for (std::size_t back = 1; back <= lookback; ++back) {
    const auto b = static_cast<unsigned char>(in[in.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return back < utf8_length(b) ? in.size() - back : std::string_view::npos;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------- terminal

Terminal::Terminal(std::unique_ptr<State> state) : state_(std::move(state)) {}
namespace {
// libvterm writes the second half of a wide character into the next cell without checking that
// the row has one: on a grid of one column, program output holding a wide character would
// dereference a missing cell. Two columns always hold it.
constexpr uint16_t kMinCols = 2;
}  // namespace

Terminal::~Terminal() = default;

std::pair<std::unique_ptr<Terminal>, std::optional<Error>> Terminal::create(uint16_t cols, uint16_t rows,
                                                                             std::size_t scrollback_limit) {
  cols = std::max<uint16_t>(cols, kMinCols);
  rows = std::max<uint16_t>(rows, 1);
  auto state = std::make_unique<State>();
  state->vt = vterm_new(rows, cols);
  if (!state->vt) return {nullptr, Error::OutOfMemory};
  State& s = *state;
  s.limit = scrollback_limit;
  vterm_set_utf8(s.vt, 1);
  vterm_output_set_callback(s.vt, on_write_pty, &s.effects);
  s.screen = vterm_obtain_screen(s.vt);
  s.vstate = vterm_obtain_state(s.vt);
  vterm_screen_set_callbacks(s.screen, &kScreenCallbacks, &s);
  // Damage of one row comes as one rectangle for all the cells a write changed there, not one a cell: the
  // rows are marked the same, with a call a row rather than a character. Every write flushes it.
  vterm_screen_set_damage_merge(s.screen, VTERM_DAMAGE_ROW);
  vterm_screen_enable_altscreen(s.screen, 1);
  const VTermColor fg = rgb_colour(kDefaultForeground), bg = rgb_colour(kDefaultBackground);
  vterm_state_set_default_colors(s.vstate, &fg, &bg);
  for (int i = 0; i < 256; ++i) {
    const VTermColor c = rgb_colour(palette()[static_cast<std::size_t>(i)]);
    vterm_state_set_palette_color(s.vstate, i, &c);
  }
  vterm_screen_reset(s.screen, 1);
  vterm_screen_flush_damage(s.screen);
  // The blank a popped scrollback line is padded with.
  std::memset(&s.blank, 0, sizeof s.blank);
  s.blank.width = 1;
  vterm_state_get_default_colors(s.vstate, &s.blank.fg, &s.blank.bg);
  s.blank.fg.type = static_cast<uint8_t>(s.blank.fg.type | VTERM_COLOR_DEFAULT_FG);
  s.blank.bg.type = static_cast<uint8_t>(s.blank.bg.type | VTERM_COLOR_DEFAULT_BG);
  s.cols = cols;
  s.rows = rows;
  s.dirty.assign(rows, 0);
  s.reset_colours();
  s.effects.replies.clear();
  return {std::unique_ptr<Terminal>(new Terminal(std::move(state))), std::nullopt};
}

void Terminal::write(std::span<const uint8_t> bytes) { write(bytes, UINT64_MAX); }

bool Terminal::write(std::span<const uint8_t> bytes, std::uint64_t budget) {
  State& s = *state_;
  const std::uint64_t limit = s.begin_call(budget);
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool idle = !s.writing && !s.fresh && !s.slice_left.open;
  // What the last write held back, finished by this one's first bytes, goes as a write of its own, so
  // the rest is read where it is.
  if (idle && !s.queued.empty()) {
    if (const std::size_t k = completion(s.queued, in); k != std::string_view::npos) {
      s.queued.append(in.substr(0, k));
      s.fresh = true;
      in.remove_prefix(k);
      const bool left = s.carry_on(limit);
      if (in.empty()) return left;
      if (left) {
        s.queued.append(in);
        s.fresh = true;
        return true;
      }
    }
  }
  if (idle && s.queued.empty()) return s.lend(in, limit);
  s.queued.append(in);
  s.fresh = true;
  return s.carry_on(limit);
}

bool Terminal::carry_on(std::uint64_t budget) {
  State& s = *state_;
  return s.carry_on(s.begin_call(budget));
}

std::size_t Terminal::pending() const {
  const State& s = *state_;
  const bool read_slice = s.slice_left.open && s.slice_left.raw == 0;
  return s.queued.size() - s.queued_at + (read_slice ? s.slice_left.bytes : 0);
}

std::string Terminal::take_replies() { return std::exchange(state_->effects.replies, {}); }

void Terminal::reset() {
  State& s = *state_;
  std::string().swap(s.queued);
  s.queued_at = s.write_end = 0;
  s.writing = s.fresh = s.waits_to_wrap = false;
  s.sequence_open = OpenSequence::None;
  s.slice_left = {};
  s.pass.reset();
  s.keyboard = KeyboardModes{};
  s.saved_cursors = {};
  s.reset_colours();
  s.leave_string();
  s.internal_write("\x18");  // out of any sequence libvterm was reading
  s.resetting = true;
  vterm_screen_reset(s.screen, 1);
  vterm_screen_flush_damage(s.screen);
  s.resetting = false;
  s.effects.replies.clear();
  s.all_dirty = true;
}

std::optional<Error> Terminal::resize(uint16_t cols, uint16_t rows, uint32_t cell_width, uint32_t cell_height) {
  State& s = *state_;
  s.cell_width = cell_width;
  s.cell_height = cell_height;
  cols = std::max<uint16_t>(cols, kMinCols);
  rows = std::max<uint16_t>(rows, 1);
  s.dirty.assign(std::max(rows, s.rows), 0);  // the emulator may damage either size while it resizes
  vterm_set_size(s.vt, rows, cols);
  vterm_screen_flush_damage(s.screen);
  s.waits_to_wrap = false;  // libvterm may have moved the cursor off the character
  s.cols = cols;
  s.rows = rows;
  s.dirty.assign(rows, 0);
  s.offset = std::min(s.offset, s.count);
  s.all_dirty = true;
  if (s.slice_left.open) {
    // A slice a budget stopped inside goes on after the resize, its steps with the margins it was read
    // with. libvterm stands between sequences and outside any string there: its margins go back to the
    // whole grid now, and the pass's (with the string the slice may leave open) when the slice ends.
    s.slice_left.resized = true;
    s.reset_libvterm_margins();
  } else {
    s.reset_margins();
  }
  return std::nullopt;
}

void Terminal::scroll(std::optional<int32_t> lines) {
  State& s = *state_;
  std::size_t offset = 0;
  if (lines) {
    const int64_t wanted = static_cast<int64_t>(s.offset) - *lines;
    offset = static_cast<std::size_t>(std::clamp<int64_t>(wanted, 0, static_cast<int64_t>(s.count)));
  }
  if (offset != s.offset) s.all_dirty = true;
  s.offset = offset;
}

std::optional<Error> Terminal::select(std::optional<std::pair<Point, Point>> points) {
  State& s = *state_;
  if (!points) {
    if (s.selection) s.all_dirty = true;
    s.selection.reset();
    return std::nullopt;
  }
  for (const Point& p : {points->first, points->second}) {
    if (p.x >= s.cols || p.y >= s.rows) return Error::OutOfRange;
  }
  std::pair<uint64_t, int> a{s.absolute_line(points->first.y), points->first.x};
  std::pair<uint64_t, int> b{s.absolute_line(points->second.y), points->second.x};
  if (b < a) std::swap(a, b);
  s.selection = std::make_pair(a, b);
  s.all_dirty = true;
  return std::nullopt;
}

std::optional<std::string> Terminal::title() const {
  if (state_->title.empty()) return std::nullopt;
  return state_->title;
}

Frame Terminal::frame(bool full) {
  State& s = *state_;
  Frame f;
  f.cols = s.cols;
  f.rows = s.rows;
  f.cursor_color = s.cursor_colour;
  f.foreground = s.foreground;
  f.background = s.background;
  full = full || s.all_dirty;
  f.cells.resize(std::size_t{s.cols} * s.rows);
  VTermScreenCell scratch;
  for (uint16_t y = 0; y < s.rows; ++y) {
    if (!full && !s.dirty[y]) continue;
    f.changed_rows.push_back(y);
    const uint64_t line = s.absolute_line(y);
    Cell* row = f.cells.data() + std::size_t{y} * s.cols;
    for (uint16_t x = 0; x < s.cols; ++x) {
      fill_cell(s.cell_at(x, y, scratch), s.palette, row[x]);
      row[x].selected = s.selected(line, x);
    }
    // A scrollback line written when the grid was wider may end in a wide character whose right
    // half the row no longer has: it does not fit, as when such a line comes back to the screen.
    if (Cell& last = row[s.cols - 1]; last.width == 2) {
      last.text.clear();
      last.width = 1;
    }
  }
  std::fill(s.dirty.begin(), s.dirty.end(), 0);
  s.all_dirty = false;
  if (s.offset == 0) {
    VTermPos pos;
    vterm_state_get_cursorpos(s.vstate, &pos);
    if (pos.row >= 0 && pos.row < s.rows && pos.col >= 0 && pos.col < s.cols) {
      f.cursor = Cursor{static_cast<uint16_t>(pos.col), static_cast<uint16_t>(pos.row), s.cursor_visible,
                        s.cursor_blinking, s.cursor_style};
    }
  }
  return f;
}

std::string Terminal::selection_text() {
  const Frame f = frame(true);
  std::string out;
  bool first = true;
  for (uint16_t y = 0; y < f.rows; ++y) {
    const auto row = f.row(y);
    if (std::none_of(row.begin(), row.end(), [](const Cell& c) { return c.selected; })) continue;
    std::string line;
    for (const Cell& c : row) {
      // The spacer half of a wide character adds nothing.
      if (!c.selected || c.width == 0) continue;
      line += c.text.empty() ? std::string(" ") : c.text;
    }
    line.erase(line.find_last_not_of(" \t") + 1);
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

uint16_t Terminal::cols() const { return state_->cols; }
uint16_t Terminal::rows() const { return state_->rows; }
bool Terminal::mouse_tracking() const { return state_->mouse_mode != VTERM_PROP_MOUSE_NONE; }
uint32_t Terminal::bells() const { return state_->effects.bells; }
std::size_t Terminal::scrollback_lines() const { return state_->count; }
Terminal::Work Terminal::work() const {
  Work work = state_->work;
  work.checked = state_->pass.checked();
  return work;
}

}  // namespace ghostty_vt
