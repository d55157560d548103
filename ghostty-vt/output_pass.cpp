#include "ghostty-vt/output_pass.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

namespace ghostty_vt {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr bool cancels(unsigned char c) { return c == 0x18 || c == 0x1A; }
constexpr bool ignored(unsigned char c) { return c == 0x00 || c == 0x7F; }
// The largest parameter libvterm reads as given (its own "missing" mark is one above).
constexpr std::uint32_t kLargestParameter = 0x7FFFFFFE;
// Leader and intermediate bytes kept of one sequence; more mean nothing to libvterm either.
constexpr std::size_t kMaxIntermediates = 4;

// Whether libvterm gives the code point a cell of its own: not a C1 control, a mark, a format
// character, the zero-width space or a Hangul medial vowel.
bool has_width(char32_t cp) {
  if (cp < 0xA0) return cp >= 0x20 && cp < 0x7F;
  if (cp == 0x200B || (cp >= 0x1160 && cp <= 0x11FF)) return false;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK && type != U_FORMAT_CHAR;
}

// One strict UTF-8 sequence at `i`: its code point and length, or length 0 when it is not one
// (cut short, overlong, a surrogate, past U+10FFFF).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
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

void append_number(std::string& out, std::uint32_t v) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

void OutputPass::reset() {
  mode_ = Mode::Ground;
  last_glyph_.clear();
}

// The last character of a run of text that takes a cell of its own becomes the one a REP repeats;
// controls and marks leave it as it was, and a malformed byte (shown as a replacement character)
// leaves nothing to repeat.
void OutputPass::text(std::string_view run) {
  for (std::size_t end = run.size(); end > 0;) {
    const auto c = static_cast<unsigned char>(run[end - 1]);
    if (c < 0x80) {
      --end;
      if (c >= 0x20 && c != 0x7F) {
        last_glyph_.assign(1, static_cast<char>(c));
        return;
      }
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(run[start]) & 0xC0) == 0x80) --start;
    const auto [cp, length] = decode(run, start);
    if (length != end - start) {
      last_glyph_.clear();
      return;
    }
    if (has_width(cp)) {
      last_glyph_.assign(run.substr(start, length));
      return;
    }
    end = start;
  }
}

std::size_t OutputPass::ground(std::string_view in, std::size_t i, std::string& out) {
  const void* esc = std::memchr(in.data() + i, kEsc, in.size() - i);
  const std::size_t end = esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - in.data()) : in.size();
  if (end > i) {
    const std::string_view run = in.substr(i, end - i);
    out.append(run);
    text(run);
  }
  if (esc) {
    mode_ = Mode::Escape;
    esc_intermediates_.clear();
    return end + 1;
  }
  return end;
}

void OutputPass::escape(unsigned char c, std::string& out, std::vector<Step>& steps) {
  if (c < 0x20) {
    out += static_cast<char>(c);  // a control inside the sequence runs at once
  } else if (c <= 0x2F) {
    if (esc_intermediates_.size() < kMaxIntermediates) esc_intermediates_ += static_cast<char>(c);
  } else if (c == '[') {
    // libvterm begins a control sequence or a string at these whatever intermediates came before.
    mode_ = Mode::Csi;
    csi_ = Csi{};
    csi_.values.fill(kMissing);
  } else if (c == ']' || c == 'P') {
    out += static_cast<char>(kEsc);
    out += static_cast<char>(c);
    mode_ = Mode::String;
  } else if (c <= 0x7E) {
    out += static_cast<char>(kEsc);
    out += esc_intermediates_;
    out += static_cast<char>(c);
    mode_ = Mode::Ground;
    if (c == '8' && esc_intermediates_.empty()) steps.push_back({out.size(), Step::Kind::KeepCursorInside});
    if (c == 'c' && esc_intermediates_.empty()) steps.push_back({out.size(), Step::Kind::FullReset});
  }  // bytes from 0x80 up are ignored inside an escape sequence
}

void OutputPass::csi(unsigned char c, std::size_t cells, std::string& out, std::vector<Step>& steps) {
  if (c < 0x20) {
    out += static_cast<char>(c);
    return;
  }
  if (csi_.in_parameters) {
    const bool at_start = csi_.count == 1 && csi_.values[0] == kMissing;
    if (c >= 0x3C && c <= 0x3F && at_start && !csi_.dropping) {
      if (csi_.leaders++ == 0) csi_.leader = static_cast<char>(c);
      return;
    }
    if (c >= '0' && c <= '9') {
      if (csi_.dropping) return;
      std::uint32_t& v = csi_.values[csi_.count - 1];
      const std::uint64_t next = (v == kMissing ? 0 : std::uint64_t{v} * 10) + (c - '0');
      v = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, kLargestParameter));
      return;
    }
    if (c == ';' || c == ':') {
      if (csi_.count == kMaxParameters) csi_.dropping = true;
      if (csi_.dropping) return;
      csi_.separators[csi_.count - 1] = static_cast<char>(c);
      ++csi_.count;
      return;
    }
    csi_.in_parameters = false;
  }
  if (c <= 0x2F) {
    if (csi_.intermediates.size() < kMaxIntermediates) csi_.intermediates += static_cast<char>(c);
  } else if (c >= 0x40 && c <= 0x7E) {
    finish_csi(c, cells, out, steps);
  } else {
    mode_ = Mode::Ground;  // a malformed sequence: libvterm drops it whole too
  }
}

void OutputPass::emit_csi(unsigned char final_byte, std::string& out) const {
  out += "\x1b[";
  out.append(std::min<std::size_t>(csi_.leaders, kMaxIntermediates), csi_.leader);
  for (std::size_t i = 0; i < csi_.count; ++i) {
    if (csi_.values[i] != kMissing) append_number(out, csi_.values[i]);
    if (i + 1 < csi_.count) out += csi_.separators[i];
  }
  out += csi_.intermediates;
  out += static_cast<char>(final_byte);
}

std::uint32_t OutputPass::value(std::size_t i, std::uint32_t otherwise) const {
  return i < csi_.count && csi_.values[i] != kMissing ? csi_.values[i] : otherwise;
}

bool OutputPass::keyboard_sequence(unsigned char final_byte, std::size_t at, std::vector<Step>& steps) const {
  if (csi_.leaders != 1 || !csi_.intermediates.empty()) return false;
  if (csi_.leader == '>' && final_byte == 'm') {
    // modifyOtherKeys: CSI > 4 ; level m; CSI > 4 m and CSI > m put it back to off.
    if (value(0, 4) != 4) return true;
    steps.push_back({at, Step::Kind::ModifyOtherKeys, std::min<std::uint32_t>(value(1, 0), 2)});
    return true;
  }
  if (final_byte != 'u') return false;
  switch (csi_.leader) {
    case '>': steps.push_back({at, Step::Kind::KittyPush, value(0, 0)}); return true;
    case '<': steps.push_back({at, Step::Kind::KittyPop, std::max<std::uint32_t>(value(0, 1), 1)}); return true;
    case '=': steps.push_back({at, Step::Kind::KittySet, value(0, 0), value(1, 1)}); return true;
    case '?': steps.push_back({at, Step::Kind::KittyQuery}); return true;
    default: return false;
  }
}

void OutputPass::finish_csi(unsigned char final_byte, std::size_t cells, std::string& out,
                            std::vector<Step>& steps) {
  mode_ = Mode::Ground;
  const bool plain = csi_.leaders == 0 && csi_.intermediates.empty();
  if (plain && final_byte == 'b') {
    // REP as copies of the character, which libvterm places (and wraps) like any other; more than
    // the grid holds would only scroll it by.
    if (last_glyph_.empty()) return;
    const std::uint32_t asked = csi_.values[0] == kMissing || csi_.values[0] == 0 ? 1 : csi_.values[0];
    const std::size_t copies = std::min<std::size_t>(asked, std::max<std::size_t>(cells, 1));
    out.reserve(out.size() + copies * last_glyph_.size());
    for (std::size_t i = 0; i < copies; ++i) out += last_glyph_;
    return;
  }
  if (keyboard_sequence(final_byte, out.size(), steps)) return;
  emit_csi(final_byte, out);
  if (csi_.leader == '?' && csi_.leaders == 1 && csi_.intermediates.empty() && final_byte == 'l') {
    for (std::size_t i = 0; i < csi_.count; ++i) {
      const std::uint32_t mode = csi_.values[i];
      if (mode == 47 || mode == 1047 || mode == 1048 || mode == 1049) {
        steps.push_back({out.size(), Step::Kind::KeepCursorInside});
        break;
      }
    }
  }
}

// The body of an OSC or DCS string, which libvterm reads itself: up to its end or an ESC.
std::size_t OutputPass::string(std::string_view in, std::size_t i, std::string& out) {
  std::size_t j = i;
  while (j < in.size()) {
    const auto c = static_cast<unsigned char>(in[j]);
    if (c == 0x07 || c == kEsc || cancels(c)) break;
    ++j;
  }
  out.append(in.substr(i, j - i));
  if (j == in.size()) return j;
  const auto c = static_cast<unsigned char>(in[j]);
  if (c == kEsc) {
    mode_ = Mode::StringEscape;
  } else {
    out += static_cast<char>(c);
    mode_ = Mode::Ground;
  }
  return j + 1;
}

void OutputPass::run(std::string_view in, std::size_t cells, std::string& out, std::vector<Step>& steps) {
  for (std::size_t i = 0; i < in.size();) {
    if (mode_ == Mode::Ground) {
      i = ground(in, i, out);
      continue;
    }
    if (mode_ == Mode::String) {
      i = string(in, i, out);
      continue;
    }
    const auto c = static_cast<unsigned char>(in[i++]);
    if (ignored(c)) continue;
    if (mode_ == Mode::StringEscape) {
      if (c == '\\') {
        out += "\x1b\\";
        mode_ = Mode::Ground;
        continue;
      }
      // ESC inside a string ends it and begins a new sequence.
      out += static_cast<char>(kEsc);
      mode_ = Mode::Escape;
      esc_intermediates_.clear();
    }
    if (cancels(c)) {
      out += static_cast<char>(c);
      mode_ = Mode::Ground;
    } else if (c == kEsc) {
      mode_ = Mode::Escape;
      esc_intermediates_.clear();
    } else if (mode_ == Mode::Escape) {
      escape(c, out, steps);
    } else {
      csi(c, cells, out, steps);
    }
  }
}

}  // namespace ghostty_vt
