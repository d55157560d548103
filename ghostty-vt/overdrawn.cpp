#include "ghostty-vt/overdrawn.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace ghostty_vt {
// Nested, so the unity batch that holds this file and its neighbours sees no clash of file-local names.
namespace overdraw_parts {
namespace {

using Kind = OverdrawScratch::Kind;
using Token = OverdrawScratch::Token;

constexpr unsigned char kEscapeByte = 0x1B;
// A span shorter than this is not worth a copy of the slice.
constexpr std::size_t kLeastSpan = 64;

constexpr bool draws(Kind k) { return k == Kind::Text || k == Kind::Erase; }

// The first byte at or after `p` that is not printable ASCII; `end` when none.
const unsigned char* printable_end(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = kOnes * 0x80;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // The lowest byte below 0x20 borrows into its high bit, the lowest at 0x7F carries into it, and one from
    // 0x80 up has it: bytes after the first such may be marked either way.
    if ((((word - kOnes * 0x20) | (word + kOnes) | word) & kHigh) != 0) break;
  }
  while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
  return p;
}

// The parameters of a control sequence, digits and ';' only, as libvterm reads them: each absent (0 digits) or
// a value of nine digits at most.
struct Parameters {
  static constexpr std::size_t kMost = 2;
  std::array<std::uint32_t, kMost> values{};
  std::array<bool, kMost> given{};
  std::size_t count = 0;
};

// Reads [p, end) as at most kMost parameters: false for more, a ':' or a longer number.
bool read_parameters(const unsigned char* p, const unsigned char* end, Parameters& out) {
  out.count = 1;
  std::size_t digits = 0;
  for (; p < end; ++p) {
    if (*p == ';') {
      if (out.count == Parameters::kMost) return false;
      ++out.count;
      digits = 0;
      continue;
    }
    if (*p == ':' || ++digits > 9) return false;
    const std::size_t k = out.count - 1;
    out.values[k] = out.values[k] * 10 + static_cast<std::uint32_t>(*p - '0');
    out.given[k] = true;
  }
  return true;
}

// Whether an SGR's first parameter resets the pen (absent or zero) so that what came before it no longer counts.
bool resets_pen(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p == '0') ++p;
  return p == end || *p == ';';
}

// The cursor as the grammar moves it, while it is known.
struct Cursor {
  bool known = false;
  bool waiting = false;  // text ended in the last column: only a cursor position may follow
  std::uint16_t row = 0;
  std::uint16_t col = 0;
};

class Finder {
 public:
  Finder(std::string_view bytes, std::uint16_t cols, std::uint16_t rows, OverdrawScratch& scratch,
         std::vector<Overdrawn>& spans)
      : begin_(reinterpret_cast<const unsigned char*>(bytes.data())),
        end_(begin_ + bytes.size()),
        cols_(cols),
        rows_(rows),
        s_(scratch),
        spans_(spans) {}

  void run() {
    s_.tokens.clear();
    s_.tokens.reserve(static_cast<std::size_t>(end_ - begin_) / 8);
    for (const unsigned char* p = begin_; p < end_;) {
      const unsigned char c = *p;
      if (c >= 0x20 && c < 0x7F) {
        const unsigned char* const q = printable_end(p, end_);
        text(p, q);
        p = q;
      } else if (c == '\r') {
        if (cursor_.known) {
          cursor_.col = 0;
          cursor_.waiting = false;
        }
        add(p, p + 1, Kind::Return);
        ++p;
      } else if (c == kEscapeByte) {
        p = escape(p);
        if (!p) break;
      } else {
        barrier();
        ++p;
      }
    }
    close_run();
  }

  // The most work (bytes plus cells damaged, as the terminal counts it) libvterm may do reading the bytes, as
  // they came or with the spans left out: a byte outside the grammar may move the whole grid; in it, each cell
  // drawn counts, and a row's damage merged across a gap (after a cursor position or a carriage return) a
  // row at most more.
  std::uint64_t work() const {
    const auto size = static_cast<std::uint64_t>(end_ - begin_);
    return (size - grammar_bytes_) * (std::uint64_t{cols_} * rows_ + 1) + grammar_bytes_ + cells_ +
           gaps_ * std::uint64_t{cols_};
  }

 private:
  void add(const unsigned char* from, const unsigned char* to, Kind kind) {
    grammar_bytes_ += static_cast<std::uint64_t>(to - from);
    if (kind == Kind::Place || kind == Kind::Return) ++gaps_;
    if (kind == Kind::Place) ++places_;
    s_.tokens.push_back(Token{static_cast<std::uint32_t>(from - begin_), static_cast<std::uint32_t>(to - begin_), kind});
  }

  void draw(const unsigned char* from, const unsigned char* to, Kind kind, std::size_t first, std::size_t last) {
    add(from, to, kind);
    Token& t = s_.tokens.back();
    t.row = cursor_.row;
    t.from = static_cast<std::uint16_t>(first);
    t.to = static_cast<std::uint16_t>(last);
    cells_ += last - first;
  }

  void text(const unsigned char* from, const unsigned char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    if (!cursor_.known || cursor_.waiting || cursor_.col + n > cols_) {
      barrier();
      return;
    }
    draw(from, to, Kind::Text, cursor_.col, cursor_.col + n);
    const std::size_t col = cursor_.col + n;
    cursor_.waiting = col == cols_;
    cursor_.col = static_cast<std::uint16_t>(std::min<std::size_t>(col, cols_ - 1u));
  }

  // The sequence at the ESC `p`: where the next token begins, or nullptr when what follows is not looked at.
  const unsigned char* escape(const unsigned char* p) {
    if (end_ - p < 2) return nullptr;
    if (p[1] != '[') {
      // A string's contents are not the grammar's: nothing past its start is looked at.
      if (p[1] == ']' || p[1] == 'P' || p[1] == '_' || p[1] == '^' || p[1] == 'X') return nullptr;
      barrier();
      const unsigned char* q = p + 1;
      while (q < end_ && *q >= 0x20 && *q <= 0x2F) ++q;
      return q < end_ && *q >= 0x30 && *q <= 0x7E ? q + 1 : q;
    }
    const unsigned char* q = p + 2;
    const bool private_mode = q < end_ && *q == '?';
    if (private_mode) ++q;
    const unsigned char* const params = q;
    while (q < end_ && ((*q >= '0' && *q <= '9') || *q == ';' || *q == ':')) ++q;
    if (q == end_) return nullptr;
    const unsigned char final_byte = *q;
    const unsigned char* const after = q + 1;
    Parameters values;
    const bool plain = read_parameters(params, q, values);
    if (private_mode) {
      if (plain && values.count == 1 && values.given[0] && values.values[0] == 25 &&
          (final_byte == 'h' || final_byte == 'l')) {
        add(p, after, Kind::Visibility);
        return after;
      }
    } else if (final_byte == 'm') {
      add(p, after, resets_pen(params, q) ? Kind::PenReset : Kind::Pen);
      return after;
    } else if ((final_byte == 'H' || final_byte == 'f') && plain) {
      const std::uint32_t row = values.given[0] ? values.values[0] : 1;
      const std::uint32_t col = values.count > 1 && values.given[1] ? values.values[1] : 1;
      cursor_ = Cursor{true, false, static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max(row, 1u), rows_) - 1),
                       static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max(col, 1u), cols_) - 1)};
      add(p, after, Kind::Place);
      return after;
    } else if (final_byte == 'K' && plain && values.count == 1 && values.values[0] <= 2 && cursor_.known &&
               !cursor_.waiting) {
      const std::uint32_t mode = values.values[0];
      draw(p, after, Kind::Erase, mode == 0 ? cursor_.col : 0, mode == 1 ? cursor_.col + 1u : cols_);
      return after;
    }
    barrier();
    // Intermediates and the final byte belong to the sequence; anything else begins what follows.
    while (q < end_ && *q >= 0x20 && *q <= 0x2F) ++q;
    return q < end_ && *q >= 0x40 && *q <= 0x7E ? q + 1 : q;
  }

  void barrier() {
    close_run();
    s_.tokens.clear();
    places_ = 0;
    cursor_ = Cursor{};
  }

  // For each token that draws, below which token a span holding it must end: every cell it draws is drawn
  // again at or after the token a span ends before.
  void limits() {
    std::vector<Token>& tokens = s_.tokens;
    if (++s_.round == 0) {
      std::fill(s_.row_round.begin(), s_.row_round.end(), 0);
      s_.round = 1;
    }
    s_.row_round.resize(rows_, 0);
    s_.last_writer.resize(std::size_t{rows_} * cols_);
    s_.text_after.assign(tokens.size() + 1, false);
    for (std::size_t i = tokens.size(); i-- > 0;) {
      Token& t = tokens[i];
      s_.text_after[i] = s_.text_after[i + 1] || t.kind == Kind::Text;
      if (!draws(t.kind)) continue;
      std::uint32_t* const row = s_.last_writer.data() + std::size_t{t.row} * cols_;
      if (s_.row_round[t.row] != s_.round) {
        std::fill(row, row + cols_, 0u);
        s_.row_round[t.row] = s_.round;
      }
      // The last token drawing a cell is the one the backward walk meets first: later ones leave it.
      std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();
      for (std::size_t x = t.from; x < t.to; ++x) limit = std::min(limit, row[x]);
      t.limit = limit;
      if (limit != 0) continue;
      const auto self = static_cast<std::uint32_t>(i + 1);
      for (std::size_t x = t.from; x < t.to; ++x) row[x] = row[x] == 0 ? self : row[x];
    }
  }

  // The run of grammar tokens so far: its first span, from the earliest start that has one.
  void close_run() {
    const std::vector<Token>& tokens = s_.tokens;
    const std::size_t n = tokens.size();
    if (n < 3 || places_ < 2) return;
    limits();
    for (std::size_t a = 0; a < n;) {
      // A span [a, b) may end before a cursor position b when every token in it that draws is drawn over at
      // or after b, and, if it drew text, text follows b (the last character drawn stays the same).
      std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
      bool drew_text = false;
      std::size_t best = 0, j = a;
      for (; j < n; ++j) {
        const Token& t = tokens[j];
        if (t.kind == Kind::Place && j > a && j < bound && (!drew_text || s_.text_after[j])) best = j;
        if (!draws(t.kind)) continue;
        bound = std::min<std::uint64_t>(bound, t.limit);
        drew_text = drew_text || t.kind == Kind::Text;
        if (bound <= j + 1) break;
      }
      if (best != 0 && tokens[best].begin - tokens[a].begin >= kLeastSpan) {
        span(a, best);
        return;
      }
      a = j + 1;
    }
  }

  void span(std::size_t a, std::size_t b) {
    const std::vector<Token>& tokens = s_.tokens;
    Overdrawn out{tokens[a].begin, tokens[b].begin, {}};
    std::size_t pen_from = a;
    const Token* shown = nullptr;
    for (std::size_t i = a; i < b; ++i) {
      if (tokens[i].kind == Kind::PenReset) pen_from = i;
      if (tokens[i].kind == Kind::Visibility) shown = &tokens[i];
    }
    const auto bytes = [&](const Token& t) {
      out.instead.append(reinterpret_cast<const char*>(begin_ + t.begin), t.end - t.begin);
    };
    for (std::size_t i = pen_from; i < b; ++i) {
      if (tokens[i].kind == Kind::Pen || tokens[i].kind == Kind::PenReset) bytes(tokens[i]);
    }
    if (shown) bytes(*shown);
    spans_.push_back(std::move(out));
  }

  const unsigned char* const begin_;
  const unsigned char* const end_;
  const std::uint16_t cols_;
  const std::uint16_t rows_;
  OverdrawScratch& s_;
  std::vector<Overdrawn>& spans_;
  Cursor cursor_;
  std::uint64_t grammar_bytes_ = 0;
  std::uint64_t cells_ = 0;
  std::uint64_t gaps_ = 0;
  std::size_t places_ = 0;  // in the run so far
};

}  // namespace
}  // namespace overdraw_parts

std::uint64_t find_overdrawn(std::string_view bytes, std::uint16_t cols, std::uint16_t rows, OverdrawScratch& scratch,
                             std::vector<Overdrawn>& spans) {
  spans.clear();
  if (cols == 0 || rows == 0 || bytes.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  overdraw_parts::Finder finder(bytes, cols, rows, scratch, spans);
  finder.run();
  return finder.work();
}

}  // namespace ghostty_vt
