#include "ghostty-vt/output_pass.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace ghostty_vt {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr bool cancels(unsigned char c) { return c == 0x18 || c == 0x1A; }
constexpr bool ignored(unsigned char c) { return c == 0x00 || c == 0x7F; }
// The largest parameter handed on: the largest of nine digits. libvterm adds a count to a coordinate in an int,
// so a count near its own limit (2^31 - 2) would overflow; nine digits also read the same whole or cut anywhere.
constexpr std::uint32_t kLargestParameter = 999'999'999;
// Leader and intermediate bytes kept of one sequence; more mean nothing to libvterm either.
constexpr std::size_t kMaxIntermediates = 4;
// The longest colour OSC body read; a longer one is dropped whole.
constexpr std::size_t kMaxCaptured = 4096;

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

// SGR parameters that libvterm cannot carry as sent (what `emit_sgr` mends), as bits below 64.
constexpr std::uint64_t kMendedSgr = 1ull << 2 | 1ull << 5 | 1ull << 6 | 1ull << 8 | 0x3FFull << 10 | 1ull << 22 |
                                     1ull << 25 | 1ull << 28 | 1ull << 58;

constexpr bool mended_sgr(std::uint32_t v) { return v < 64 && (kMendedSgr >> v & 1) != 0; }

// Eight bytes at `p` as one number, the first in its lowest byte.
inline std::uint64_t little_endian_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The high bit of the first byte of `word` (read little-endian) that is not an ASCII digit, with none
// before it marked; bytes after it may be marked either way, as a carry out of it can reach them.
constexpr std::uint64_t non_digits(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80;
  const std::uint64_t offset = word ^ (kOnes * '0');  // a digit's byte becomes its value, 0 to 9
  return ((offset + kOnes * (0x80 - 10)) | offset) & kHigh;
}

// How many digits stand at `p`, counting no further than ten (more than libvterm keeps): eight bytes
// at a time when there are eight, which most parameters end within.
inline std::size_t digits_at(const unsigned char* p, const unsigned char* end) {
  std::size_t n = 0;
  if (end - p >= 8) {
    const std::uint64_t word = little_endian_word(p);
    if (const std::uint64_t other = non_digits(word); other != 0) {
      return static_cast<std::size_t>(std::countr_zero(other)) / 8;
    }
    n = 8;
  }
  while (n < 10 && p + n < end && static_cast<unsigned>(p[n] - '0') <= 9) ++n;
  return n;
}

// The value of `n` digits at `p` (at most nine).
inline std::uint32_t number(const unsigned char* p, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < n; ++k) value = value * 10 + (p[k] - '0');
  return value;
}

// Follows an SGR's parameters one at a time for anything libvterm cannot carry as sent (what
// `emit_sgr` mends); most hold nothing. A colour's own parameters (after 38 or 48 and 5 or 2) and
// sub-parameters are not looked at.
class SgrCheck {
 public:
  // Whether nothing read so far decides how the next parameter is read.
  bool plain() const { return skip_ == 0 && !sub_ && !colour_; }
  // "38;5;", "48;5;", "38;2;" or "48;2;" read whole (`kind` is '5' or '2'), when `plain`.
  void colour(unsigned char kind) { skip_ = kind == '5' ? 1 : 3; }
  // The next parameter, followed by `separator` (0 after the last): `value()` gives it, asked only when
  // it is looked at.
  template <typename Value>
  void parameter(Value value, unsigned char separator) {
    if (sub_) {
      sub_ = separator == ':';
      return;
    }
    if (skip_ > 0) {
      --skip_;
      return;
    }
    const std::uint32_t v = value();
    if (colour_) {
      colour_ = false;
      if (v == 5 || v == 2) {
        skip_ = v == 5 ? 1 : 3;
        return;
      }
    }
    const bool colour_code = v == 38 || v == 48;
    if (separator == ':') {
      mend_ = mend_ || mended_sgr(v) || colour_code;
      sub_ = true;
    } else {
      mend_ = mend_ || mended_sgr(v);
      colour_ = colour_code && separator == ';';
    }
  }
  bool needs_mending() const { return mend_; }

 private:
  unsigned skip_ = 0;    // parameters still to pass over unlooked at: a colour's
  bool sub_ = false;     // passing over sub-parameters
  bool colour_ = false;  // the parameter before was 38 or 48: this one tells how many are its own
  bool mend_ = false;
};

// Whether an SGR of `count` parameters read whole holds anything libvterm cannot carry as sent.
bool sgr_needs_mending(const std::uint32_t* values, const char* separators, std::size_t count) {
  SgrCheck sgr;
  for (std::size_t i = 0; i < count; ++i) {
    sgr.parameter([&] { return values[i]; }, i + 1 < count ? static_cast<unsigned char>(separators[i]) : 0);
  }
  return sgr.needs_mending();
}

// One palette colour, "38;5;N" or "48;5;N" with N of three digits at most, at `p`: where its index ends
// and the byte there (0 when `p` holds none). Reads 9 bytes.
struct PaletteGroup {
  const unsigned char* end;
  unsigned char separator;
};

[[gnu::always_inline]] inline PaletteGroup palette_group(const unsigned char* p) {
  const std::uint64_t word = little_endian_word(p);
  // "38;5;" or "48;5;": the first five bytes read as one number.
  if ((word & 0xFFFFFFFFFFull) - 0x3B353B3833ull > 1) return {p, 0};
  // The index's digits: bytes 5 to 7 of the word. After fewer than three the separator is in the word,
  // so the next group's address waits on no second load; a fourth digit is no separator either.
  const std::uint64_t other = non_digits(word) >> 40;
  const unsigned char after_three = p[8];
  const unsigned first_other = static_cast<unsigned>(std::countr_zero(other)) & ~7u;
  const std::size_t digits = other == 0 ? 3 : first_other / 8;
  return {p + 5 + digits, other == 0 ? after_three : static_cast<unsigned char>(word >> (40 + first_other))};
}

// Palette colours, "38;5;N" and "48;5;N" of three digits at most, each followed by ';' or by the final
// 'm': read a group at a time, as they are most of a colourful redraw. Gives where the groups read end
// (past the 'm', setting `whole`, or at the parameter after the last ';'), adding their parameters to
// `count`. libvterm carries them as sent.
[[gnu::always_inline]] inline const unsigned char* palette_colours(const unsigned char* p, const unsigned char* end,
                                                                  std::size_t& count, bool& whole) {
  while (end - p >= 16 && count + 3 < kMaxParameters) {
    const PaletteGroup group = palette_group(p);
    if (group.separator != ';' && group.separator != 'm') break;
    count += 3;
    p = group.end;
    whole = group.separator == 'm';
    if (whole) return p + 1;
    ++p;
  }
  return p;
}

// The end (past its 'm') of an SGR of one or two palette colours whose parameters begin at `params`, as a
// colourful redraw writes for each cell; nullptr for any other. Reads 18 bytes.
[[gnu::always_inline]] inline const unsigned char* palette_sgr(const unsigned char* params) {
  const PaletteGroup first = palette_group(params);
  if (first.separator == 'm') return first.end + 1;
  if (first.separator != ';') return nullptr;
  const PaletteGroup second = palette_group(first.end + 1);
  return second.separator == 'm' ? second.end + 1 : nullptr;
}

// SGRs of palette colours alone from the ESC at `p`, each after the first following one printable character,
// as a colourful redraw writes cell after cell: read here without a call per SGR. Gives where they end
// (`p` when the first is no such SGR) and sets `last_cell` to the character of the last cell read.
[[gnu::always_inline]] inline const unsigned char* palette_cells(const unsigned char* p, const unsigned char* end,
                                                                const unsigned char*& last_cell) {
  if (end - p < 2 || p[1] != '[') return p;
  std::size_t count = 0;
  bool whole = false;
  const unsigned char* at = palette_colours(p + 2, end, count, whole);
  if (!whole) return p;
  while (end - at >= 3 + 18 && at[1] == kEsc && at[2] == '[' && *at >= 0x20 && *at < 0x7F) {
    const unsigned char* const next = palette_sgr(at + 3);
    if (!next) break;
    last_cell = at;
    at = next;
  }
  return at;
}

// Final bytes of plain control sequences (no leader, no intermediate) that the pass neither mends
// nor follows, whatever their parameters, and that programs send most: cursor moves and erasing.
// SGR is checked apart. A final that `finish_csi` looks at must not be here.
constexpr bool unmended_final(unsigned char c) {
  switch (c) {
    case 'C': case 'D': case 'G': case 'H': case 'K': case '`': case 'd': case 'f':
      return true;
    default:
      return false;
  }
}

// DEC private modes that `private_mode` follows or mends: a mode that must leave this list when it comes to.
constexpr bool followed_private_mode(std::uint32_t mode) {
  return mode == 6 || mode == 7 || mode == 47 || mode == 69 || mode == 1047 || mode == 1048 || mode == 1049;
}

// The end of a DEC private mode set or reset of one parameter the pass does not follow (`CSI ? 25 l`, as a
// full-screen program hides its cursor around every redraw) whose parameters begin at `params` (after the
// '?'); nullptr for any other. libvterm reads it as sent.
const unsigned char* unfollowed_private_mode(const unsigned char* params, const unsigned char* end) {
  std::uint32_t mode = 0;
  const unsigned char* p = params;
  for (; p < end && p - params < 5 && static_cast<unsigned>(*p - '0') <= 9; ++p) mode = mode * 10 + (*p - '0');
  if (p == params || p == end || p - params == 5 || (*p != 'h' && *p != 'l') || followed_private_mode(mode)) {
    return nullptr;
  }
  return p + 1;
}

// A short plain control sequence, its parameters (digits, ';' and ':') and final byte within the eight bytes at
// `params` (after the '['), as most of a redraw's are ("\x1b[0m", "\x1b[1;34m", "\x1b[12;1H", "\x1b[K"): its end
// when it goes to libvterm as it came; nullptr for any other, which the general reading then decides.
const unsigned char* short_unmended_csi(const unsigned char* params, const unsigned char* end) {
  constexpr std::uint32_t kSgrMissing = 0xFFFFFFFF;  // an absent parameter, read as none of those mended
  if (end - params < 8) return nullptr;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80;
  // The high bit of the first byte outside '0' to ';' (0x30 to 0x3B), as in `non_digits`.
  const std::uint64_t offset = little_endian_word(params) ^ (kOnes * '0');
  const std::uint64_t other = ((offset + kOnes * (0x80 - 12)) | offset) & kHigh;
  if (other == 0) return nullptr;
  const auto n = static_cast<std::size_t>(std::countr_zero(other)) / 8;
  const unsigned char final_byte = params[n];
  // At most seven parameters of at most seven digits: within what libvterm keeps, none capped.
  if (unmended_final(final_byte)) return params + n + 1;
  if (final_byte != 'm') return nullptr;
  SgrCheck sgr;
  std::uint32_t value = 0;
  bool any_digit = false;
  for (std::size_t k = 0; k <= n; ++k) {
    const unsigned char c = params[k];
    if (c <= '9') {
      value = value * 10 + (c - '0');
      any_digit = true;
      continue;
    }
    if (c == ':') return nullptr;
    sgr.parameter([&] { return any_digit ? value : kSgrMissing; }, k == n ? 0 : ';');
    value = 0;
    any_digit = false;
  }
  return sgr.needs_mending() ? nullptr : params + n + 1;
}

constexpr bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many continuation bytes a UTF-8 lead byte takes; 0 for a byte that begins no sequence.
constexpr std::size_t continuations(unsigned char c) {
  return c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
}

// The first ESC or byte above ASCII at or after `p`; `end` when none.
const unsigned char* plain_end(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t esc = word ^ (kOnes * kEsc);  // a zero byte where an ESC was
    if (((esc - kOnes) & ~esc & kHigh) != 0 || (word & kHigh) != 0) break;
  }
  while (p < end && *p != kEsc && *p < 0x80) ++p;
  return p;
}

// The length of the UTF-8 sequence at `p` when libvterm may read it as it is: a whole character
// other than a C1 control, or a continuation byte with no lead (one replacement character, and
// nothing left open). 0 for a lead byte whose sequence is cut, by any byte or by `end`, for a C1
// control, and for a byte no UTF-8 has (C0, C1, F5 to FF), which libvterm would read as the lead of
// a sequence and keep open past controls.
std::size_t whole_sequence(const unsigned char* p, const unsigned char* end) {
  if (continuation(*p)) return 1;
  const std::size_t n = continuations(*p);
  if (n == 0 || static_cast<std::size_t>(end - p) <= n) return 0;
  if (*p == 0xC2 && p[1] < 0xA0) return 0;
  for (std::size_t k = 1; k <= n; ++k) {
    if (!continuation(p[k])) return 0;
  }
  return n + 1;
}

// The first ESC at or after `p`, or the first byte of text libvterm may not read as it is (see
// `whole_sequence`); `end` when none.
const unsigned char* text_end(const unsigned char* p, const unsigned char* end) {
  for (;;) {
    p = plain_end(p, end);
    if (p == end || *p == kEsc) return p;
    const std::size_t length = whole_sequence(p, end);
    if (length == 0) return p;
    p += length;
  }
}

// Line feeds (LF, VT, FF) in a row, with carriage returns among them: from `start`, the first, to `last`,
// the last line feed. Fewer than kLeastRun are left to libvterm as they are.
struct FeedRun {
  std::size_t start;
  std::size_t last;
  std::uint32_t feeds;
  bool carriage_return;  // a carriage return came between the first line feed and the last
};
constexpr std::uint32_t kLeastRun = 3;
constexpr bool line_feed(unsigned char c) { return c == '\n' || c == '\v' || c == '\f'; }

// The first line feed at or after `p`, or `end`.
const unsigned char* next_line_feed(const unsigned char* p, const unsigned char* end) {
  // Eight bytes at a time past those that hold no byte from 0x0A to 0x0C (one test of each byte's range).
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow7 = kOnes * 127, kHigh = kOnes * 128;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t low = word & kLow7;
    if ((((kOnes * (127 + 13) - low) & ~word & (low + kOnes * (127 - 9))) & kHigh) != 0) break;
  }
  while (p < end && !line_feed(*p)) ++p;
  return p;
}

std::optional<FeedRun> find_run(std::string_view s, std::size_t from) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  for (const unsigned char* p = begin + from;;) {
    p = next_line_feed(p, end);
    if (p == end) return std::nullopt;
    FeedRun run{static_cast<std::size_t>(p - begin), 0, 0, false};
    bool returned = false;
    for (; p < end && (line_feed(*p) || *p == '\r'); ++p) {
      if (*p == '\r') {
        returned = true;
        continue;
      }
      ++run.feeds;
      run.last = static_cast<std::size_t>(p - begin);
      run.carriage_return = run.carriage_return || returned;
      returned = false;
    }
    if (run.feeds >= kLeastRun) return run;
  }
}

// Rows of text a listing writes: printable ASCII and SGRs, each row ended by CR LF, the pen the default (an SGR
// that resets it last, or none) wherever the rows scroll the region but at the first line feed (the terminal
// checks that one): at every later line feed, and with autowrap on where a row wider than the grid wraps. From
// the line feed after a CR, `start`, to just after the last line feed, `end`.
struct RowRun {
  std::size_t start;
  std::size_t end;
  std::uint32_t feeds;
};
constexpr std::uint32_t kLeastRows = 3;

// The end of the SGR at `esc` (ESC [ digits and semicolons m), or 0 for anything else; `resets` tells whether
// it is SGR 0.
std::size_t sgr_end(std::string_view s, std::size_t esc, bool& resets) {
  std::size_t p = esc + 1;
  if (p >= s.size() || s[p] != '[') return 0;
  resets = true;
  for (++p; p < s.size(); ++p) {
    const char c = s[p];
    if (c == 'm') return p + 1;
    if (c != '0') resets = false;
    if ((c < '0' || c > '9') && c != ';') return 0;
  }
  return 0;
}

// The end of one row at `at`: just after its CR LF; 0 when the text there is no such row or scrolls with the
// pen changed (`changed` carries whether an SGR other than a reset came last, from row to row). Without
// autowrap a row never wraps; with it, the character after each grid's width of them wraps first.
std::size_t row_end(std::string_view s, std::size_t at, std::size_t cols, bool autowrap, bool& changed) {
  std::size_t width = 0;
  for (std::size_t p = at; p < s.size();) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c >= 0x20 && c < 0x7F) {
      if (autowrap && width > 0 && width % cols == 0 && changed) return 0;
      ++width;
      ++p;
    } else if (c == kEsc) {
      bool resets = false;
      p = sgr_end(s, p, resets);
      if (p == 0) return 0;
      changed = !resets;
    } else {
      return c == '\r' && p + 1 < s.size() && s[p + 1] == '\n' && !changed ? p + 2 : 0;
    }
  }
  return 0;
}

// The first rows at or after `from` whose CR stands at or after `floor`: kLeastRows line feeds at least.
std::optional<RowRun> find_rows(std::string_view s, std::size_t from, std::size_t floor, std::size_t cols,
                                bool autowrap) {
  for (std::size_t p = from; p < s.size();) {
    p = s.find('\n', p);
    if (p == std::string_view::npos) return std::nullopt;
    if (p == 0 || p - 1 < floor || s[p - 1] != '\r') {
      ++p;
      continue;
    }
    RowRun run{p, p + 1, 1};
    bool changed = false;
    for (std::size_t end; (end = row_end(s, run.end, cols, autowrap, changed)) != 0;) {
      run.end = end;
      ++run.feeds;
    }
    if (run.feeds >= kLeastRows) return run;
    p = run.end;
  }
  return std::nullopt;
}

// Whether a run of text holds anything but C0 controls and DEL, looking from its end.
bool prints(const unsigned char* begin, const unsigned char* end) {
  while (end > begin) {
    const unsigned char c = *--end;
    if (c >= 0x20 && c != 0x7F) return true;
  }
  return false;
}

}  // namespace

bool zero_width_at(std::string_view s, std::size_t i) {
  if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0xC0) return false;
  const auto [cp, length] = decode(s, i);
  return length != 0 && !has_width(cp);
}

void OutputPass::begin_write(std::uint16_t cols, std::uint16_t rows) {
  cols_ = std::max<std::uint16_t>(cols, 1);
  rows_ = std::max<std::uint16_t>(rows, 1);
  repeat_budget_ = 2 * (std::size_t{rows_} + 3) * cols_;
  run_glyph_.clear();
}

void OutputPass::begin_csi() {
  csi_.leader = 0;
  csi_.leaders = 0;
  csi_.values[0] = kMissing;
  csi_.count = 1;
  csi_.dropping = false;
  csi_.in_parameters = true;
  csi_.intermediates.clear();
}

bool OutputPass::in_libvterm_string() const {
  return (mode_ == Mode::String || mode_ == Mode::StringEscape) && body_ == Body::Libvterm;
}

bool OutputPass::leave_string() {
  if ((mode_ != Mode::String && mode_ != Mode::StringEscape) || body_ != Body::Libvterm) return false;
  mode_ = Mode::Ground;
  return true;
}

void OutputPass::reset() {
  mode_ = Mode::Ground;
  title_ = false;
  last_glyph_.clear();
  alternate_ = left_right_margins_ = origin_ = newline_mode_ = double_lines_ = insert_ = single_shift_ = false;
  autowrap_ = true;
  region_ = {};
}

// The last character of a run of text becomes the one a REP repeats; controls leave it as it was,
// and a mark or a malformed byte (shown as a replacement character) leaves nothing to repeat.
void OutputPass::text(std::string_view run) {
  for (std::size_t end = run.size(); end > 0;) {
    const auto c = static_cast<unsigned char>(run[end - 1]);
    if (c < 0x80) {
      --end;
      if (c >= 0x20 && c != 0x7F) {
        last_glyph_.assign(1, static_cast<char>(c));
        single_shift_ = false;
        return;
      }
      continue;
    }
    single_shift_ = false;
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(run[start]) & 0xC0) == 0x80) --start;
    const auto [cp, length] = decode(run, start);
    if (length != end - start) {
      last_glyph_.clear();
      return;
    }
    // After a combining mark there is nothing to repeat, as in xterm.
    if (has_width(cp)) last_glyph_.assign(run.substr(start, length));
    else last_glyph_.clear();
    return;
  }
}

// Copies past those that fill every row from wherever the cursor stands only scroll lines away: from
// there on the screen comes back the same after each line's worth of copies, so a REP writes at most
// a screenful and two lines, keeping its count's remainder by lines (and so the cursor's column); once
// the copies of the character handed on in a row (REPs and the character itself, nothing between) are
// that many, only that remainder. libvterm wraps at the grid's edge whatever the side margins. Each line
// libvterm scrolls moves the whole grid: past a budget of two such screenfuls in one write (every copy
// counts), a REP writes at most two lines' worth.
std::size_t OutputPass::repeat_copies(std::uint32_t count, const std::string& out, std::size_t step_count) {
  const auto [cp, length] = decode(last_glyph_, 0);
  const int east_asian =
      length == 0 ? U_EA_NEUTRAL : u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
  const bool wide = east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH;
  wide_ = wide;
  const std::size_t per_line = std::max<std::size_t>(wide ? cols_ / 2 : cols_, 1);
  const std::size_t filling = cols_ + (std::size_t{rows_} + 1) * per_line;
  if (!run_goes_on(out, step_count)) {
    run_glyph_ = last_glyph_;
    run_copies_ = 0;
  }
  std::size_t copies;
  filled_ = run_copies_ >= filling;
  if (filled_) {
    copies = count % per_line;
  } else {
    copies = count <= filling ? count : filling + (count - filling) % per_line;
    if (copies > repeat_budget_ && copies >= 2 * per_line) copies = per_line + copies % per_line;
  }
  repeat_budget_ -= std::min(repeat_budget_, copies);
  run_copies_ += copies;  // the caller marks where its step ends
  return copies;
}

// Whether only copies of the run's character went to libvterm since its last REP, and no step: they
// join the run. What was looked at once is not looked at again: the check goes on from where it
// stopped, and a failed one ends the run.
bool OutputPass::run_goes_on(const std::string& out, std::size_t step_count) {
  const std::size_t n = run_glyph_.size();
  if (n == 0) return false;
  bool same = run_glyph_ == last_glyph_ && step_count == run_steps_ && out.size() >= run_checked_ &&
              (out.size() - run_checked_) % n == 0;
  for (std::size_t at = run_checked_; same && at < out.size(); at += n) {
    same = out.compare(at, n, run_glyph_) == 0;
    checked_ += n;
  }
  if (!same) {
    run_glyph_.clear();
    return false;
  }
  run_copies_ += (out.size() - run_checked_) / n;
  run_checked_ = out.size();
  return true;
}

void OutputPass::line_feeds(std::string& out, std::size_t from, std::vector<Step>& steps) const {
  // libvterm keeps a double-width line's cursor within half the row, which a scroll does not tell apart.
  if (double_lines_) return;
  feed_runs(out, from, steps);
  line_rows(out, from, steps);
}

bool OutputPass::rows_allowed() const {
  const Margins m = margins();
  return !double_lines_ && m.left == 0 && m.right >= cols_ && m.bottom - m.top >= 2;
}

void OutputPass::line_rows(std::string& out, std::size_t from, std::vector<Step>& steps) const {
  if (!rows_allowed()) return;
  // The carriage return before the first line feed must go to libvterm before the step: after the last step.
  const std::size_t floor = steps.empty() ? 0 : steps.back().at;
  std::optional<RowRun> run = find_rows(out, std::max(from, floor), floor, cols_, autowrap_);
  if (!run) return;
  const std::size_t base = run->start;
  const std::string rest = out.substr(base);
  out.resize(base);
  run->start -= base;
  run->end -= base;
  std::size_t at = 0;  // in rest
  for (; run; run = find_rows(rest, at, at, cols_, autowrap_)) {
    out.append(rest, at, run->start - at);
    steps.push_back({out.size(), Step::Kind::Lines, margins(), run->feeds, autowrap_ ? 1u : 0u});
    steps.back().text.assign(rest, run->start, run->end - run->start);
    at = run->end;
  }
  out.append(rest, at);
}

void OutputPass::feed_runs(std::string& out, std::size_t from, std::vector<Step>& steps) const {
  // A run may have begun in the text handed on just before, as long as no step came since.
  const std::size_t floor = steps.empty() ? 0 : steps.back().at;
  while (from > floor && (line_feed(static_cast<unsigned char>(out[from - 1])) || out[from - 1] == '\r')) --from;
  std::optional<FeedRun> run = find_run(out, from);
  if (!run) return;
  const std::size_t base = run->start;
  const std::string rest = out.substr(base);
  out.resize(base);
  run->start -= base;
  run->last -= base;
  std::size_t at = 0;  // in rest
  for (; run; run = find_run(rest, at)) {
    out.append(rest, at, run->start - at);
    // All but the last line feed: the last goes to libvterm as it came, and with it what it does in
    // newline mode. A run that begins with the line feed an earlier run kept joins that run.
    Step* earlier = steps.empty() ? nullptr : &steps.back();
    if (earlier && earlier->kind == Step::Kind::LineFeeds && earlier->at == out.size()) {
      earlier->a += run->feeds - 1;
      earlier->b |= run->carriage_return ? 1u : 0u;
    } else {
      steps.push_back({out.size(), Step::Kind::LineFeeds, margins(), run->feeds - 1, run->carriage_return ? 1u : 0u});
    }
    at = run->last;
  }
  out.append(rest, at);
}

void OutputPass::index(unsigned char c, std::string& out, std::vector<Step>& steps) const {
  const std::size_t n = out.size();
  const bool follows = !double_lines_ && n >= 2 && out[n - 2] == '\x1b' && out[n - 1] == static_cast<char>(c) &&
                       (steps.empty() || steps.back().at <= n - 2);
  if (!follows) {
    out += '\x1b';
    out += static_cast<char>(c);
    return;
  }
  // The one before goes into the step; this one stands where it stood.
  const Step::Kind kind = c == 'M' ? Step::Kind::ReverseIndexes : Step::Kind::Indexes;
  if (!steps.empty() && steps.back().kind == kind && steps.back().at == n - 2) {
    ++steps.back().a;
  } else {
    steps.push_back({n - 2, kind, margins(), 1});
  }
}

bool OutputPass::scroll(unsigned char final_byte, std::string& out, std::vector<Step>& steps) const {
  if (double_lines_) return false;
  const Margins m = margins();
  const std::uint32_t n = std::max<std::uint32_t>(value(0, 1), 1);
  // SU by the region's height or more erases it in libvterm, with nothing kept: that one goes as it came.
  if (final_byte == 'S' && n >= static_cast<std::uint32_t>(m.bottom - m.top)) return false;
  if (!steps.empty()) {
    Step& last = steps.back();
    if (last.kind == Step::Kind::Scroll && last.b == final_byte && last.at == out.size()) {
      last.a = std::min(last.a + n, kLargestParameter);
      return true;
    }
  }
  steps.push_back({out.size(), Step::Kind::Scroll, m, n, final_byte});
  return true;
}

void OutputPass::control_inside(unsigned char c, std::string& out, std::vector<Step>& steps) const {
  const std::size_t from = out.size();
  out += static_cast<char>(c);
  if (line_feed(c)) line_feeds(out, from, steps);
}

// How far text can move the cursor, in columns at most (CR and BS counted as nothing, a tab as a row), or
// nullopt when it holds anything but printable characters, CR, BS, HT and BEL.
static std::optional<std::size_t> text_advance(std::string_view text, std::size_t cols) {
  std::size_t advance = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x80) ++advance;
    else if (c >= 0xC0) advance += 2;  // a wide character at most
    else if (c == '\t') advance += cols;
    else if (c < 0x80 && c != '\r' && c != '\b' && c != 0x07) return std::nullopt;
  }
  return advance;
}

void OutputPass::wipe(Wipe kind, std::string_view seq, std::string& out, std::vector<Step>& steps) {
  // RIS supersedes all three, ED 2 a DECALN (which leaves the lines' double width alone), each itself.
  const auto supersedes = [kind](const Step& earlier) {
    const auto was = static_cast<Wipe>(earlier.a & 3);
    return kind == Wipe::Reset || kind == was || (kind == Wipe::Erase && was == Wipe::Align);
  };
  const auto last_wipe = [&]() -> Step* {
    return !steps.empty() && steps.back().kind == Step::Kind::Wipe && supersedes(steps.back()) ? &steps.back()
                                                                                                : nullptr;
  };
  // One with nothing after it goes.
  while (last_wipe() && last_wipe()->at == out.size()) steps.pop_back();
  // One with only text after it goes unless that text would scroll lines away once it is gone (and what
  // double-width lines there were stay for it): the terminal tells when it comes to it.
  if (Step* earlier = last_wipe(); earlier && earlier->b == 0 && (earlier->a & kDoubleLinesBefore) == 0) {
    const auto advance = text_advance(std::string_view(out).substr(earlier->at), cols_);
    if (advance) earlier->b = 1 + static_cast<std::uint32_t>(std::min<std::size_t>(*advance, 0x7FFFFFFF));
  }
  run_glyph_.clear();
  steps.push_back({out.size(), Step::Kind::Wipe, margins(),
                   static_cast<std::uint32_t>(kind) | (double_lines_ ? kDoubleLinesBefore : 0u), 0});
  steps.back().text.assign(seq);
}

// Text as libvterm is to read it: only whole UTF-8 sequences. libvterm keeps a sequence that a control
// or an escape sequence cuts open, joins it to the bytes after and then writes past its array; xterm
// shows the cut sequence as a replacement character. So does the pass, for a lead byte with the
// continuation bytes it had and for a byte no UTF-8 has, wherever the write was cut (the terminal
// holds back a sequence the write ends inside). C1 controls written as UTF-8 (U+0080 to U+009F) go:
// libvterm prints them as glyphs one column wide to the left, and in insert mode moves the row by a
// negative width.
void OutputPass::append_text(std::string_view run, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(run.data());
  const auto* const end = p + run.size();
  while (p < end) {
    const unsigned char* const whole = text_end(p, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(whole - p));
    p = whole;
    if (p == end) return;
    if (p[0] == 0xC2 && end - p > 1 && continuation(p[1]) && p[1] < 0xA0) {
      p += 2;  // a C1 control
      continue;
    }
    const std::size_t n = continuations(*p++);
    for (std::size_t k = 0; k < n && p < end && continuation(*p); ++k) ++p;
    out.append("\xef\xbf\xbd");
  }
}

// The bytes from `i` on that need nothing of the pass, to be handed on in one piece: text without C1
// controls, and plain control sequences that are neither mended nor followed. Most output is only
// this. Gives the offset of the first byte the rest of the pass must read.
std::size_t OutputPass::as_they_came(std::string_view in, std::size_t i, bool* line_feeds) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = begin + in.size();
  const unsigned char* p = begin + i;
  // The last run of text that printed anything: it alone decides what a REP repeats.
  const unsigned char* printed = nullptr;
  const unsigned char* printed_end = nullptr;
  // A slice with no line feed anywhere (a full-screen program's redraw) has none in its text: told once a run
  // of the pass rather than for every run of text between its sequences.
  if (feedless_) line_feeds = nullptr;
  while (p < end) {
    const unsigned char* const run = p;
    if (end - p >= 2 && p[1] == kEsc && *p >= 0x20 && *p < 0x7F) {
      // One character between sequences, as colourful output writes cell by cell.
      printed = run;
      printed_end = ++p;
    } else {
      p = text_end(p, end);
      if (p > run && prints(run, p)) {
        printed = run;
        printed_end = p;
      }
      // Line feeds come only in text: with none there, there is no run of them to look for.
      if (line_feeds && !*line_feeds) *line_feeds = next_line_feed(run, p) != p;
    }
    if (p == end || *p != kEsc) break;
    const unsigned char* cell = nullptr;
    if (const unsigned char* const cells_end = palette_cells(p, end, cell); cells_end != p) {
      if (cell) {
        printed = cell;
        printed_end = cell + 1;
      }
      p = cells_end;
      continue;
    }
    const unsigned char* const after = unmended_csi(p, end);
    if (!after) break;
    positions_ += after[-1] == 'H' || after[-1] == 'f' ? 1 : 0;
    p = after;
  }
  if (printed) {
    text({reinterpret_cast<const char*>(printed), static_cast<std::size_t>(printed_end - printed)});
  }
  return static_cast<std::size_t>(p - begin);
}

// The end of a plain control sequence at `esc` that goes to libvterm as it came, with no more
// parameters than libvterm keeps, none capped and a final byte the pass leaves alone; nullptr for
// any other.
const unsigned char* OutputPass::unmended_csi(const unsigned char* esc, const unsigned char* end) {
  const unsigned char* p = esc + 1;
  if (p == end || *p != '[') return nullptr;
  if (end - p > 1 && p[1] == '?') return unfollowed_private_mode(p + 2, end);
  if (const unsigned char* const after = short_unmended_csi(p + 1, end)) return after;
  SgrCheck sgr;
  std::size_t count = 0;
  bool whole = false;
  p = palette_colours(p + 1, end, count, whole);
  if (whole) return p;
  for (;; ++p) {
    // A colour's "38;5;", "48;5;", "38;2;" or "48;2;", most of a colour-heavy SGR's parameters,
    // taken whole.
    if (end - p >= 8 && count + 2 < kMaxParameters && sgr.plain()) {
      const std::uint64_t word = little_endian_word(p);
      const unsigned first = p[0], kind = p[3];
      if ((word & 0xFF00FFFF00ull) == 0x3B003B3800ull && (first == '3' || first == '4') &&
          (kind == '5' || kind == '2')) {
        sgr.colour(static_cast<unsigned char>(kind));
        count += 2;
        p += 5;
      }
    }
    const std::size_t digits = digits_at(p, end);
    if (digits > 9 || digits == static_cast<std::size_t>(end - p)) return nullptr;
    const unsigned char separator = p[digits];
    sgr.parameter([p, digits] { return digits == 0 ? kMissing : number(p, digits); }, separator);
    p += digits;
    ++count;
    if (separator != ';' && separator != ':') break;
    if (count == kMaxParameters) return nullptr;
  }
  // A leader, an intermediate or a control ends the parameters here as well: none is a final byte.
  if (*p == 'm') return sgr.needs_mending() ? nullptr : p + 1;
  return unmended_final(*p) ? p + 1 : nullptr;
}

std::size_t OutputPass::ground(std::string_view in, std::size_t i, std::string& out, std::vector<Step>& steps) {
  const std::size_t from = out.size();
  // Runs of line feeds are looked for only when the text handed on holds one.
  bool feeds = false;
  const std::size_t unmended = as_they_came(in, i, &feeds);
  out.append(in.substr(i, unmended - i));
  i = unmended;
  if (i == in.size()) {
    if (feeds) line_feeds(out, from, steps);
    return i;
  }
  // Text between sequences is often a character or two: look at those before calling memchr.
  const char* esc = nullptr;
  const char* const stop = in.data() + in.size();
  const char* const near = in.size() - i > 8 ? in.data() + i + 8 : stop;
  for (const char* k = in.data() + i; k < near; ++k) {
    if (*k == '\x1b') {
      esc = k;
      break;
    }
  }
  if (!esc && near < stop) esc = static_cast<const char*>(std::memchr(near, kEsc, static_cast<std::size_t>(stop - near)));
  const std::size_t end = esc ? static_cast<std::size_t>(esc - in.data()) : in.size();
  if (end > i) {
    const std::string_view run = in.substr(i, end - i);
    append_text(run, out);
    text(run);
    const auto* const first = reinterpret_cast<const unsigned char*>(run.data());
    feeds = feeds || (!feedless_ && next_line_feed(first, first + run.size()) != first + run.size());
  }
  if (feeds) line_feeds(out, from, steps);
  if (!esc) return end;
  if (const std::size_t after = whole_csi(in, end, out, steps)) return after;
  mode_ = Mode::Escape;
  esc_intermediates_.clear();
  return end + 1;
}

// The common case read in one go: a control sequence whole inside this write, with no control, ESC or
// malformed byte inside it. Gives the offset after it, or 0 to read it byte by byte instead.
std::size_t OutputPass::whole_csi(std::string_view in, std::size_t esc, std::string& out,
                                  std::vector<Step>& steps) {
  // Raw pointers: this loop runs for every sequence of every write.
  const auto* const begin = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = begin + in.size();
  const unsigned char* p = begin + esc + 1;
  if (p >= end || *p != '[') return 0;
  begin_csi();
  bool as_sent = true;  // nothing dropped, capped or trimmed
  for (++p; p < end && *p >= 0x3C && *p <= 0x3F; ++p) {
    if (csi_.leaders++ == 0) csi_.leader = static_cast<char>(*p);
  }
  // The parameters, kept in registers while they are read; a larger number is capped.
  std::uint64_t value = 0;
  bool any_digit = false;
  const auto parameter = [&]() -> std::uint32_t {
    if (!any_digit) return kMissing;
    if (value <= kLargestParameter) return static_cast<std::uint32_t>(value);
    as_sent = false;
    return kLargestParameter;
  };
  std::size_t count = 1;
  bool dropping = false;
  for (; p < end; ++p) {
    const unsigned c = *p;
    const unsigned digit = c - '0';
    if (digit <= 9) {
      if (value <= kLargestParameter) value = value * 10 + digit;
      any_digit = true;
      continue;
    }
    if (c != ';' && c != ':') break;
    if (dropping) continue;
    csi_.values[count - 1] = parameter();
    if (count == kMaxParameters) {
      dropping = true;
      continue;
    }
    csi_.separators[count - 1] = static_cast<char>(c);
    value = 0;
    any_digit = false;
    ++count;
  }
  if (!dropping) csi_.values[count - 1] = parameter();
  csi_.count = count;
  csi_.dropping = dropping;
  for (; p < end && *p >= 0x20 && *p <= 0x2F; ++p) {
    if (csi_.intermediates.size() < kMaxIntermediates) csi_.intermediates += static_cast<char>(*p);
    else as_sent = false;
  }
  if (p >= end || *p < 0x40 || *p > 0x7E) return 0;
  const auto after = static_cast<std::size_t>(p + 1 - begin);
  if (as_sent && !dropping && csi_.leaders <= kMaxIntermediates) raw_ = in.substr(esc, after - esc);
  csi_.in_parameters = false;
  finish_csi(*p, out, steps);
  raw_ = {};
  return after;
}

void OutputPass::escape(unsigned char c, std::string& out, std::vector<Step>& steps) {
  if (c < 0x20) {
    control_inside(c, out, steps);
  } else if (c <= 0x2F) {
    if (esc_intermediates_.size() < kMaxIntermediates) esc_intermediates_ += static_cast<char>(c);
  } else if (c == '[') {
    // libvterm begins a control sequence or a string at these whatever intermediates came before.
    mode_ = Mode::Csi;
    begin_csi();
  } else if (c == ']') {
    mode_ = Mode::OscCommand;
    osc_number_.clear();
  } else if (c == 'P') {
    // libvterm reads one DCS, DECRQSS, and answers an unknown request with a pointer it never set:
    // the body is read here and only a request it knows goes on.
    mode_ = Mode::String;
    body_ = Body::Wrapper;
    dcs_ = true;
    title_ = false;
    captured_.clear();
  } else if ((c == '_' || c == '^' || c == 'X') && esc_intermediates_.empty()) {
    mode_ = Mode::String;
    body_ = Body::Ignored;
    title_ = false;
  } else if ((c == '7' || c == '8') && esc_intermediates_.empty()) {
    // DECSC and DECRC: the wrapper keeps a saved cursor for each screen, as xterm does (libvterm has one).
    mode_ = Mode::Ground;
    if (c == '7') steps.push_back({out.size(), Step::Kind::SaveCursor});
    else steps.push_back({out.size(), Step::Kind::RestoreCursor, margins()});
  } else if (c == 'c' && esc_intermediates_.empty()) {
    mode_ = Mode::Ground;
    wipe(Wipe::Reset, "\x1b" "c", out, steps);
    alternate_ = left_right_margins_ = origin_ = newline_mode_ = double_lines_ = insert_ = single_shift_ = false;
    autowrap_ = true;
    region_ = {};
  } else if (((c == 'D' && newline_mode_) || c == 'M') && esc_intermediates_.empty()) {
    // IND in newline mode (a line feed would return the carriage) and RI join runs of their own.
    mode_ = Mode::Ground;
    index(c, out, steps);
  } else if ((c == 'E' || (c == 'D' && !newline_mode_)) && esc_intermediates_.empty()) {
    // NEL is CR LF, and IND is LF outside newline mode, to libvterm: as those they join a run of line feeds.
    mode_ = Mode::Ground;
    const std::size_t from = out.size();
    out += c == 'E' ? "\r\n" : "\n";
    line_feeds(out, from, steps);
  } else if (c == '8' && esc_intermediates_ == "#") {
    mode_ = Mode::Ground;
    wipe(Wipe::Align, "\x1b#8", out, steps);
  } else if (c <= 0x7E) {
    // DECDHL and DECDWL: from here until ED 2 or RIS, line feeds go to libvterm one by one.
    if (esc_intermediates_ == "#" && (c == '3' || c == '4' || c == '6')) double_lines_ = true;
    if (esc_intermediates_.empty() && (c == 'N' || c == 'O')) single_shift_ = true;
    out += static_cast<char>(kEsc);
    out += esc_intermediates_;
    out += static_cast<char>(c);
    mode_ = Mode::Ground;
  }  // bytes from 0x80 up are ignored inside an escape sequence
}

void OutputPass::csi(unsigned char c, std::string& out, std::vector<Step>& steps) {
  if (c < 0x20) {
    control_inside(c, out, steps);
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
      csi_.values[csi_.count++] = kMissing;
      return;
    }
    csi_.in_parameters = false;
  }
  if (c <= 0x2F) {
    if (csi_.intermediates.size() < kMaxIntermediates) csi_.intermediates += static_cast<char>(c);
  } else if (c >= 0x40 && c <= 0x7E) {
    finish_csi(c, out, steps);
  } else {
    mode_ = Mode::Ground;  // a malformed sequence: libvterm drops it whole too
  }
}

void OutputPass::emit_csi(unsigned char final_byte, std::string& out) const {
  if (!raw_.empty()) {
    out.append(raw_.data(), raw_.size());
    return;
  }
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
  if (csi_.leader == '>' && final_byte == 'n') {
    // xterm's "disable key modifier options": CSI > 4 n turns modifyOtherKeys off.
    if (value(0, kMissing) == 4) steps.push_back({at, Step::Kind::ModifyOtherKeys, 0});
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

// DEC private modes the pass follows or mends (those of `followed_private_mode`; any other is read where it is
// when it comes alone); whether the sequence was handled here.
bool OutputPass::private_mode(unsigned char final_byte, std::string& out, std::vector<Step>& steps) {
  const bool set = final_byte == 'h';
  const auto screens = [](std::uint32_t mode) { return mode == 47 || mode == 1047 || mode == 1048 || mode == 1049; };
  const bool one_at_a_time = std::any_of(csi_.values.begin(), csi_.values.begin() + csi_.count, screens);
  // The screens and their saved cursors are the wrapper's to order: such a sequence goes one mode
  // at a time.
  bool margins_off = false;
  for (std::size_t i = 0; i < csi_.count; ++i) {
    const std::uint32_t mode = csi_.values[i];
    if (mode == 69) {
      // xterm ends the side margins with the mode; libvterm keeps them for when it comes back.
      left_right_margins_ = set;
      if (!set) region_.left = region_.right = 0;
      margins_off = margins_off || !set;
    }
    if (mode == 6) origin_ = set;
    if (mode == 7) autowrap_ = set;
    if (!one_at_a_time || mode == kMissing) continue;
    if (screens(mode)) {
      screen_mode(mode, set, out, steps);
    } else {
      out += "\x1b[?";
      append_number(out, mode);
      out += static_cast<char>(final_byte);
    }
  }
  if (!one_at_a_time) emit_csi(final_byte, out);
  if (margins_off) steps.push_back({out.size(), Step::Kind::SideMarginsOff, margins()});
  return true;
}

// 47 and 1047 switch screens (xterm reads 47 as 1047), 1048 saves or restores the cursor, 1049 does
// both: it saves before switching to the alternate screen and restores after switching back, so the
// cursor lands in the main screen's own slot. Switching to the screen already shown changes nothing
// (libvterm would clear the alternate screen again).
void OutputPass::screen_mode(std::uint32_t mode, bool set, std::string& out, std::vector<Step>& steps) {
  const bool cursor = mode == 1048 || mode == 1049;
  if (cursor && set) steps.push_back({out.size(), Step::Kind::SaveCursor});
  if (mode != 1048 && alternate_ != set) {
    out += set ? "\x1b[?1047h" : "\x1b[?1047l";
    alternate_ = set;
    if (!set) steps.push_back({out.size(), Step::Kind::KeepCursorInside});
  }
  if (cursor && !set) steps.push_back({out.size(), Step::Kind::RestoreCursor, margins()});
}

Margins OutputPass::margins() const {
  Margins m;
  m.top = std::min(region_.top, rows_);
  m.bottom = region_.bottom == 0 ? rows_ : std::min(region_.bottom, rows_);
  m.left = left_right_margins_ ? std::min(region_.left, cols_) : 0;
  m.right = left_right_margins_ && region_.right != 0 ? std::min(region_.right, cols_) : cols_;
  m.origin = origin_;
  return m;
}

void OutputPass::set_region(unsigned char final_byte, std::string& out) {
  const bool rows = final_byte == 'r';
  const std::uint32_t size = rows ? rows_ : cols_;
  const std::uint32_t first = std::max<std::uint32_t>(value(0, 1), 1);
  const std::uint32_t last = value(1, 0) == 0 ? size : std::min(value(1, 0), size);
  if (first >= last) return;  // xterm ignores it (libvterm would home the cursor)
  const auto from = static_cast<std::uint16_t>(first - 1);
  const auto to = static_cast<std::uint16_t>(last == size ? 0 : last);
  if (rows) {
    region_.top = from;
    region_.bottom = to;
  } else {
    region_.left = from;
    region_.right = to;
  }
  out += "\x1b[";
  append_number(out, first);
  out += ';';
  append_number(out, last);
  out += static_cast<char>(final_byte);
}

bool OutputPass::vertical_move(unsigned char final_byte, std::size_t at, std::vector<Step>& steps) const {
  // In origin mode libvterm keeps the cursor inside the region itself.
  if (origin_) return false;
  const Margins m = margins();
  const bool up = final_byte == 'A' || final_byte == 'F';
  const bool to_margin = final_byte == 'E' || final_byte == 'F';
  const bool stops = up ? m.top > 0 : m.bottom < rows_;
  if (!stops && !(to_margin && m.left > 0)) return false;
  steps.push_back({at, up ? Step::Kind::CursorUp : Step::Kind::CursorDown, m, std::max<std::uint32_t>(value(0, 1), 1),
                   to_margin ? 1u : 0u});
  return true;
}

void OutputPass::finish_csi(unsigned char final_byte, std::string& out, std::vector<Step>& steps) {
  mode_ = Mode::Ground;
  const bool plain = csi_.leaders == 0 && csi_.intermediates.empty();
  if (plain) {
    switch (final_byte) {
      case 'b': {
        // REP as copies of the character, which libvterm places (and wraps) like any other.
        if (last_glyph_.empty()) return;
        const std::size_t copies = repeat_copies(std::max<std::uint32_t>(value(0, 1), 1), out, steps.size());
        if (copies > 0) {
          // After a filled screen the terminal may move the cursor instead (b 1 narrow, 2 wide).
          const std::uint32_t filled = filled_ && autowrap_ && !double_lines_ && !left_right_margins_ ? (wide_ ? 2u : 1u) : 0u;
          steps.push_back({out.size(), Step::Kind::Repeat, static_cast<std::uint32_t>(copies), filled, last_glyph_});
          steps.back().margins = margins();
        }
        run_checked_ = out.size();
        run_steps_ = steps.size();
        return;
      }
      case 'm':
        emit_sgr(out);
        return;
      case 'J':
        if (value(0, 0) == 3) {
          steps.push_back({out.size(), Step::Kind::ClearScrollback});
          return;
        }
        if (value(0, 0) == 2 && csi_.count == 1) {
          std::string seq;
          emit_csi(final_byte, seq);
          wipe(Wipe::Erase, seq, out, steps);
          double_lines_ = false;
          return;
        }
        break;
      case 'A': case 'B': case 'E': case 'F':
        if (vertical_move(final_byte, out.size(), steps)) return;
        break;
      case 'S': case 'T':
        if (csi_.count == 1 && scroll(final_byte, out, steps)) return;
        break;
      case 'L': case 'M':
        // xterm puts the cursor at the left margin when insert or delete line acts; libvterm leaves it.
        if (csi_.count == 1 && scroll(final_byte, out, steps)) return;
        emit_csi(final_byte, out);
        steps.push_back({out.size(), Step::Kind::LineEdited, margins()});
        return;
      case 'r':
        set_region(final_byte, out);
        return;
      case '@': case 'P': case 'X':
        // libvterm ignores ICH and DCH on a row outside the scroll region and keeps a pending wrap
        // after all three; xterm does neither. The terminal carries them out.
        steps.push_back({out.size(), Step::Kind::EditCharacters, margins(), std::max<std::uint32_t>(value(0, 1), 1),
                         final_byte});
        return;
      case 's':
        // With left and right margin mode on, CSI s sets those margins; with it off, it is SCO save.
        if (left_right_margins_) set_region(final_byte, out);
        else steps.push_back({out.size(), Step::Kind::SaveCursor});
        return;
      case 'u':
        if (csi_.count == 1 && csi_.values[0] == kMissing) {
          steps.push_back({out.size(), Step::Kind::RestoreCursor, margins()});
          return;
        }
        break;
      default: break;
    }
  }
  if (keyboard_sequence(final_byte, out.size(), steps)) return;
  if (csi_.leader == '?' && csi_.leaders == 1 && csi_.intermediates.empty() &&
      (final_byte == 'h' || final_byte == 'l') && private_mode(final_byte, out, steps)) {
    return;
  }
  emit_csi(final_byte, out);
  if (plain && (final_byte == 'h' || final_byte == 'l')) {
    for (std::size_t i = 0; i < csi_.count; ++i) {
      if (csi_.values[i] == 20) newline_mode_ = final_byte == 'h';
      if (csi_.values[i] == 4) insert_ = final_byte == 'h';
    }
  }
  if (csi_.leaders == 0 && csi_.intermediates == "!" && final_byte == 'p') {
    // A soft reset also ends insert mode and origin mode, as in xterm.
    // libvterm 0.1.4 keeps its region, side margins and newline mode across CSI ! p: they go here, and
    // the terminal ends its region and side margins with the cursor left where it is.
    out += "\x1b[4l\x1b[20l\x1b[?69l";
    if (origin_) out += "\x1b[?6l";
    origin_ = left_right_margins_ = newline_mode_ = insert_ = false;
    region_ = {};
    steps.push_back({out.size(), Step::Kind::SoftReset});
  }
}

// SGR as libvterm can carry it. libvterm drops faint and concealed before any callback, so they
// travel as attributes it keeps but nothing here draws: faint as blink, concealed as the first
// alternate font (the program's own blink and fonts are dropped; 22 clears the faint carrier with
// bold). The underline colour (58) is dropped whole, and a direct colour with a colour-space field
// (38:2:cs:r:g:b) is read without that field.
void OutputPass::emit_sgr(std::string& out) const {
  // Most SGRs hold nothing to mend: look first, without building anything.
  if (!sgr_needs_mending(csi_.values.data(), csi_.separators.data(), csi_.count)) {
    emit_csi('m', out);
    return;
  }
  struct Group {
    std::array<std::uint32_t, kMaxParameters> v;
    std::size_t n = 0;
  };
  std::array<Group, kMaxParameters> in;
  std::size_t groups = 0;
  in[0].n = 0;
  for (std::size_t i = 0; i < csi_.count; ++i) {
    Group& g = in[groups];
    g.v[g.n++] = csi_.values[i];
    if (csi_.separators[i] != ':' || i + 1 == csi_.count) {
      if (++groups < kMaxParameters) in[groups].n = 0;
    }
  }
  // The mended parameters go out in as many SGRs as it takes to keep each within libvterm's 16
  // (22 becomes two); an attribute with its colour stays in one.
  std::string body;
  std::size_t in_body = 0;
  const auto room = [&](std::size_t needed) {
    if (in_body + needed <= kMaxParameters) return;
    out += "\x1b[";
    out += body;
    out += 'm';
    body.clear();
    in_body = 0;
  };
  const auto add = [&](std::initializer_list<std::uint32_t> values) {
    room(values.size());
    for (const std::uint32_t v : values) {
      if (!body.empty()) body += ';';
      if (v != kMissing) append_number(body, v);
      ++in_body;
    }
  };
  for (std::size_t i = 0; i < groups; ++i) {
    const Group& g = in[i];
    const std::uint32_t v = g.v[0] == kMissing ? 0 : g.v[0];
    if (v == 38 || v == 48 || v == 58) {
      std::array<std::uint32_t, 5> colour{};  // 5 or 2, then the index or r, g, b
      std::size_t n = 0;
      if (g.n > 1) {
        const bool direct = g.v[1] == 2;
        const std::size_t skip = direct && g.n >= 6 ? 3 : 2;  // past the colour space when there is one
        colour[n++] = g.v[1];
        for (std::size_t k = skip; k < g.n && n < (direct ? 4u : 2u); ++k) colour[n++] = g.v[k];
      } else {
        const std::uint32_t kind = i + 1 < groups ? in[i + 1].v[0] : kMissing;
        const std::size_t want = kind == 5 ? 2 : kind == 2 ? 4 : 1;
        for (std::size_t k = 0; k < want && i + 1 < groups; ++k) colour[n++] = in[++i].v[0];
      }
      if (v == 58) continue;
      room(1 + n);
      body += body.empty() ? "" : ";";
      append_number(body, v);
      for (std::size_t k = 0; k < n; ++k) {
        body += ';';
        if (colour[k] != kMissing) append_number(body, colour[k]);
      }
      in_body += 1 + n;
      continue;
    }
    switch (v) {
      case 2: add({5}); break;
      case 8: add({11}); break;
      case 22: add({22, 25}); break;
      case 28: add({10}); break;
      case 5: case 6: case 25: break;
      default:
        if (v >= 10 && v <= 19) break;
        // Anything else as the program sent it, sub-parameters included.
        room(g.n);
        if (!body.empty()) body += ';';
        append_number(body, v);
        for (std::size_t k = 1; k < g.n; ++k) {
          body += ':';
          if (g.v[k] != kMissing) append_number(body, g.v[k]);
        }
        in_body += g.n;
        break;
    }
  }
  if (body.empty()) return;  // nothing left that libvterm can carry; an empty SGR would reset
  out += "\x1b[";
  out += body;
  out += 'm';
}

// A string's body up to its end or an ESC. Controls inside it are part of the string, not run
// (libvterm would run them); APC, PM and SOS end only at ST.
std::size_t OutputPass::string(std::string_view in, std::size_t i, std::string& out) {
  std::string* to = body_ == Body::Libvterm ? &out : body_ == Body::Wrapper ? &captured_ : nullptr;
  // The wrapper keeps one byte past its cap, to see that the body went past it.
  const std::size_t cap = title_ ? kMaxTitle : kMaxCaptured;
  const auto keep = [&](std::string_view piece) {
    if (to == &captured_) piece = piece.substr(0, cap + 1 - std::min(cap + 1, captured_.size()));
    if (to) to->append(piece);
  };
  std::size_t j = i;
  for (; j < in.size(); ++j) {
    const auto c = static_cast<unsigned char>(in[j]);
    if (c >= 0x20 && c != 0x7F) continue;
    if (c == kEsc || cancels(c) || (c == 0x07 && body_ != Body::Ignored)) break;
    keep(in.substr(i, j - i));
    i = j + 1;
  }
  keep(in.substr(i, j - i));
  if (body_ == Body::Wrapper && captured_.size() > cap) {
    // A colour OSC or DCS past its cap means nothing; a title keeps what fits, cut before a character.
    std::size_t cut = title_ ? cap : 0;
    while (cut > 0 && (static_cast<unsigned char>(captured_[cut]) & 0xC0) == 0x80) --cut;
    captured_.resize(cut);
    body_ = Body::Dropped;
  }
  return j;
}

void OutputPass::osc_command(unsigned char c, std::string& out) {
  if (c >= '0' && c <= '9') {
    if (osc_number_.size() < 8) osc_number_ += static_cast<char>(c);
    return;
  }
  const int number = osc_number_.empty() ? -1 : std::stoi(osc_number_);
  const bool colours = number == 4 || (number >= 10 && number <= 12) || number == 104 ||
                       (number >= 110 && number <= 112);
  mode_ = Mode::String;
  dcs_ = false;
  title_ = false;
  if (number >= 0 && number <= 2) {
    // The title is the wrapper's (libvterm copies it onto its stack); an icon name, or a title without
    // its ';', is nobody's.
    title_ = number != 1 && c == ';';
    body_ = title_ ? Body::Wrapper : Body::Dropped;
    captured_.clear();
    return;
  }
  if (colours) {
    body_ = Body::Wrapper;
    captured_ = osc_number_;
  } else {
    body_ = Body::Libvterm;
    out += "\x1b]";
    strings_ = true;
    out += osc_number_;
  }
  if (c != 0x07) (body_ == Body::Wrapper ? captured_ : out) += static_cast<char>(c);
}

void OutputPass::end_string(bool st, std::string& out, std::vector<Step>& steps) {
  mode_ = Mode::Ground;
  if (body_ == Body::Libvterm) out += st ? "\x1b\\" : "\x07";
  if (title_) {
    title_ = false;
    steps.push_back({out.size(), Step::Kind::Title, 0, 0, std::exchange(captured_, {})});
    return;
  }
  if (body_ != Body::Wrapper) return;
  if (!dcs_) {
    steps.push_back({out.size(), Step::Kind::Colours, 0, st ? 1u : 0u, captured_});
    return;
  }
  if (!captured_.starts_with("$q")) return;  // no other DCS means anything to libvterm
  const std::string_view request = std::string_view(captured_).substr(2);
  if (request == "m" || request == "r" || request == "s" || request == " q" || request == "\"q") {
    out += "\x1bP";
    strings_ = true;
    out += captured_;
    out += "\x1b\\";
  } else {
    steps.push_back({out.size(), Step::Kind::Reply, 0, 0, "\x1bP0$r\x1b\\"});  // xterm's "not valid"
  }
}

bool OutputPass::leave_out_overdrawn(std::string_view in, std::string& out) {
  const std::uint64_t work = find_overdrawn(in, cols_, rows_, overdraw_, overdrawn_);
  if (overdrawn_.empty() || work >= room_) return false;
  std::size_t at = 0;
  for (const Overdrawn& span : overdrawn_) {
    out.append(in.substr(at, span.begin - at));
    out += span.instead;
    at = span.end;
  }
  out.append(in.substr(at));
  return true;
}

void OutputPass::release_buffers() {
  // Past 256 KiB (a large grid's cells, a large slice's tokens) they are given back, as the terminal's own are.
  constexpr std::size_t kKept = 256 * 1024;
  if (overdraw_.last_writer.capacity() * sizeof(std::uint32_t) > kKept ||
      overdraw_.tokens.capacity() * sizeof(OverdrawScratch::Token) > kKept) {
    overdraw_ = {};
  }
}

bool OutputPass::run(std::string_view in, std::uint16_t cols, std::uint16_t rows, std::string& out,
                     std::vector<Step>& steps) {
  cols_ = std::max<std::uint16_t>(cols, 1);
  rows_ = std::max<std::uint16_t>(rows, 1);
  strings_ = false;
  {
    const auto* const first = reinterpret_cast<const unsigned char*>(in.data());
    feedless_ = next_line_feed(first, first + in.size()) == first + in.size();
  }
  std::size_t i = 0;
  if (mode_ == Mode::Ground) {
    bool line_feeds_in_text = false;
    const bool single_shift = single_shift_;
    positions_ = 0;
    i = as_they_came(in, 0, &line_feeds_in_text);
    if (i == in.size() &&
        (double_lines_ || !line_feeds_in_text || (!find_run(in, 0) && !(rows_allowed() && find_rows(in, 0, 0, cols_, autowrap_))))) {
      run_glyph_.clear();
      // A full-screen program's frames, several in one slice: the earlier ones need not be drawn. Looking costs
      // about a tenth of what libvterm spends on the slice, so only a slice placing the cursor half as many
      // times again as the grid has rows (a good part of it drawn twice) is looked at. Cursor positions are
      // relative to the grid only outside origin mode; text drawn over must not move what stands after it
      // (insert mode) nor take a single shift from the text after it.
      const bool frames = 2 * positions_ >= 3 * std::size_t{rows_} && positions_ >= 2;
      const bool plain_modes = !single_shift && !insert_ && !origin_ && !left_right_margins_ && !double_lines_;
      if (frames && plain_modes && leave_out_overdrawn(in, out)) {
        return false;
      }
      return true;
    }
    out.append(in.substr(0, i));
    if (line_feeds_in_text) line_feeds(out, 0, steps);
  }
  while (i < in.size()) {
    if (mode_ == Mode::Ground) {
      i = ground(in, i, out, steps);
      continue;
    }
    if (mode_ == Mode::String) {
      i = string(in, i, out);
      if (i == in.size()) break;
    }
    const auto c = static_cast<unsigned char>(in[i++]);
    if (ignored(c)) continue;
    if (mode_ == Mode::String) {
      if (c == 0x07) {
        end_string(false, out, steps);
        continue;
      }
      if (c == kEsc) {
        mode_ = Mode::StringEscape;
        continue;
      }
    } else if (mode_ == Mode::StringEscape) {
      if (c == '\\') {
        end_string(true, out, steps);
        continue;
      }
      // ESC inside a string ends it and begins a new sequence. libvterm is told with CAN, which
      // abandons the string as it would: a lone ESC would leave it inside an escape sequence that
      // the pass may not hand on whole.
      if (body_ == Body::Libvterm) out += '\x18';
      mode_ = Mode::Escape;
      esc_intermediates_.clear();
    } else if (mode_ == Mode::OscCommand && !cancels(c) && c != kEsc && (c >= 0x20 || c == 0x07)) {
      osc_command(c, out);
      if (c == 0x07) end_string(false, out, steps);
      continue;
    } else if (mode_ == Mode::OscCommand && c == kEsc) {
      osc_command(';', out);  // the body, if any, is empty
      if (body_ == Body::Libvterm) {
        out.pop_back();
      } else if (title_) {
        title_ = false;  // no ';' came: not a title
        body_ = Body::Dropped;
      } else if (body_ == Body::Wrapper) {
        captured_.pop_back();
      }
      mode_ = Mode::StringEscape;
      continue;
    } else if (mode_ == Mode::OscCommand && c < 0x20 && !cancels(c)) {
      continue;  // part of the string, not run
    }
    if (cancels(c)) {
      if (mode_ != Mode::String || body_ == Body::Libvterm) out += static_cast<char>(c);
      mode_ = Mode::Ground;
    } else if (c == kEsc) {
      mode_ = Mode::Escape;
      esc_intermediates_.clear();
    } else if (mode_ == Mode::Escape) {
      escape(c, out, steps);
    } else {
      csi(c, out, steps);
    }
  }
  // A run of copies still going on goes on into the next slice of the write, whose output begins empty.
  if (run_goes_on(out, steps.size())) run_checked_ = run_steps_ = 0;
  return false;
}

}  // namespace ghostty_vt
