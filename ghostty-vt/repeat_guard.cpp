#include "ghostty-vt/repeat_guard.h"

#include <unicode/uchar.h>

namespace ghostty_vt {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr bool cancels(unsigned char c) { return c == 0x18 || c == 0x1A; }

// Whether libvterm surely gives the code point a cell of its own: not a C1 control, a mark, a
// format character, the zero-width space or a Hangul medial vowel.
bool has_width(char32_t cp) {
  if (cp < 0xA0) return cp >= 0x20 && cp < 0x7F;
  if (cp == 0x200B || (cp >= 0x1160 && cp <= 0x11FF)) return false;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK && type != U_FORMAT_CHAR;
}

// One strict UTF-8 sequence at `i`: its code point and length, or length 0 when it is not one
// (cut short, overlong, a surrogate, past U+10FFFF).
std::pair<char32_t, std::size_t> decode(const std::string& s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || lead > 0xF4 || i + n > s.size()) return {0, 0};
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

}  // namespace

void RepeatGuard::printed(char32_t cp) { last_has_width_ = has_width(cp); }

void RepeatGuard::ground(std::string& bytes, std::size_t& i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c == kEsc) {
    mode_ = Mode::Escape;
  } else if (c < 0x80) {
    if (c >= 0x20 && c != 0x7F) printed(c);  // controls leave the last glyph as it was
  } else {
    const auto [cp, length] = decode(bytes, i);
    if (length == 0) {
      last_has_width_ = false;  // shown as a replacement character, or not: do not guess
    } else {
      printed(cp);
      i += length - 1;
    }
  }
}

void RepeatGuard::pass(std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x00 || c == 0x7F) continue;  // ignored in every state
    switch (mode_) {
      case Mode::Ground:
        ground(bytes, i);
        break;
      case Mode::Escape:
        escape(c);
        break;
      case Mode::Csi:
        csi(bytes[i]);
        break;
      case Mode::String:
        if (c == 0x07 || cancels(c)) mode_ = Mode::Ground;
        else if (c == kEsc) mode_ = Mode::StringEscape;
        break;
      case Mode::StringEscape:
        if (c == '\\') {
          mode_ = Mode::Ground;
        } else {
          mode_ = Mode::Escape;  // ESC inside a string ends it and begins a new sequence
          --i;
        }
        break;
    }
  }
}

void RepeatGuard::escape(unsigned char c) {
  if (c == '[') {
    mode_ = Mode::Csi;
    csi_start_ = true;
    csi_plain_ = true;
  } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
    mode_ = Mode::String;
    last_has_width_ = false;  // what a string shows, if anything, is not followed
  } else if (cancels(c) || (c >= 0x30 && c <= 0x7E)) {
    mode_ = Mode::Ground;
  } else if (c >= 0x80) {
    last_has_width_ = false;  // unsure how the emulator reads it: never let a REP through after it
  }  // ESC, intermediates and other controls keep the sequence open
}

void RepeatGuard::csi(char& byte) {
  const auto c = static_cast<unsigned char>(byte);
  const bool leader = c >= 0x3C && c <= 0x3F;
  if (c == kEsc) {
    mode_ = Mode::Escape;
  } else if (cancels(c)) {
    mode_ = Mode::Ground;
  } else if (c < 0x20) {
    // a control inside the sequence runs and leaves it open
  } else if (c >= 0x40 && c <= 0x7E) {
    if (c == 'b' && csi_plain_ && !last_has_width_) byte = '~';
    mode_ = Mode::Ground;
  } else if (c <= 0x2F) {
    csi_plain_ = false;  // an intermediate byte: not the REP
  } else if (leader && csi_start_) {
    csi_plain_ = false;  // a private leader: not the REP
  } else if (leader || c >= 0x80) {
    last_has_width_ = false;  // a malformed sequence: stay inside it and let no REP through
  }
  csi_start_ = false;
}

}  // namespace ghostty_vt
