#include "kit/text/markdown_scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kit/text/markdown_shapes.h"

namespace vesk::kit::markdown::scan {
namespace {

using shapes::space_at;
using shapes::space_before;

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A closer of `mark` at `at`: after a character that is not white space, and not before a
// letter, digit, "_" or (for "*") another "*".
template <char mark>
bool closes(std::string_view s, std::size_t at) {
  if (s[at] != mark || at == 0 || space_before(s, at)) return false;
  return at + 1 == s.size() || !(word_char(s[at + 1]) || (mark == '*' && s[at + 1] == '*'));
}

}  // namespace

std::optional<Mark> Marks::at(std::size_t i) {
  switch (s_[i]) {
    case '[': return link(i);
    case '*':
      if (auto found = bold(i)) return found;
      return italic(i, '*');
    case '`': return code(i);
    case '_': return italic(i, '_');
    default: return std::nullopt;
  }
}

std::optional<Mark> Marks::link(std::size_t i) {
  const std::size_t close = close_bracket_.byte_at_or_after(s_, i + 1, ']');
  if (close == s_.size() || close < i + 2 || !has(close + 1, '(')) return std::nullopt;
  const std::size_t from = close + 2;
  const std::size_t end = target_end_.at_or_after(s_, from, [](std::string_view s, std::size_t at) {
    return s[at] == ')' || space_at(s, at) != 0;
  });
  if (end == from || !has(end, ')')) return std::nullopt;
  return Mark{Mark::Kind::Link, {i, end + 1}, {i + 1, close}, {from, end}};
}

std::optional<Mark> Marks::bold(std::size_t i) {
  if (!has(i + 1, '*')) return std::nullopt;
  const std::size_t close = double_star_.at_or_after(s_, i + 3, [](std::string_view s, std::size_t at) {
    return s[at] == '*' && at + 1 < s.size() && s[at + 1] == '*';
  });
  if (close == s_.size() || bold_line_feed_.byte_at_or_after(s_, i + 2, '\n') < close) {
    return std::nullopt;
  }
  return Mark{Mark::Kind::Bold, {i, close + 2}, {i + 2, close}, {}};
}

std::optional<Mark> Marks::code(std::size_t i) {
  const std::size_t close = backtick_.byte_at_or_after(s_, i + 1, '`');
  if (close == s_.size() || close < i + 2) return std::nullopt;
  return Mark{Mark::Kind::Code, {i, close + 1}, {i + 1, close}, {}};
}

std::optional<Mark> Marks::italic(std::size_t i, char mark) {
  const auto joins = [mark](char c) { return word_char(c) || (mark == '*' && c == '*'); };
  if (i > 0 && joins(s_[i - 1])) return std::nullopt;
  if (i + 1 >= s_.size() || space_at(s_, i + 1) != 0) return std::nullopt;
  const std::size_t close = mark == '*' ? star_closer_.at_or_after(s_, i + 2, closes<'*'>)
                                        : underscore_closer_.at_or_after(s_, i + 2, closes<'_'>);
  Next& line_feed = mark == '*' ? star_line_feed_ : underscore_line_feed_;
  if (close == s_.size() || line_feed.byte_at_or_after(s_, i + 1, '\n') < close) return std::nullopt;
  return Mark{Mark::Kind::Italic, {i, close + 1}, {i + 1, close}, {}};
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool letters_at(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

// The end of "http://", "https://" or "www." at `at` ("s" also as U+017F, which folds to it),
// or npos.
std::size_t address_start_end(std::string_view s, std::size_t at) {
  if (letters_at(s, at, "www") && at + 3 < s.size() && s[at + 3] == '.') return at + 4;
  if (!letters_at(s, at, "http")) return std::string_view::npos;
  std::size_t end = at + 4;
  if (letters_at(s, end, "s")) {
    end += 1;
  } else if (s.substr(end, 2) == "\xC5\xBF") {
    end += 2;
  }
  return s.substr(end, 3) == "://" ? end + 3 : std::string_view::npos;
}

// A few bytes to look for, eight bytes of the text at a time: most of a line holds none of them.
template <char... kBytes>
struct AnyOf {
  static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

  // Whether a byte of `word` is one of kBytes, with `fold` or-ed into every byte first.
  static bool in_word(std::uint64_t word, std::uint64_t fold) {
    word |= fold;
    const auto zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    return (zero_byte(word ^ (kOnes * static_cast<unsigned char>(kBytes))) || ...);
  }
  static bool is(char c, unsigned char fold) {
    const auto b = static_cast<unsigned char>(static_cast<unsigned char>(c) | fold);
    return ((b == static_cast<unsigned char>(kBytes)) || ...);
  }
  // The first place at or after `from` whose byte, or-ed with `fold`, is one of kBytes; or the end.
  static std::size_t find(std::string_view s, std::size_t from, unsigned char fold = 0) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine has them.
    const __m128i folds16 = _mm_set1_epi8(static_cast<char>(fold));
    while (from + 16 <= s.size()) {
      const __m128i block =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from)), folds16);
      const __m128i hits = (_mm_cmpeq_epi8(block, _mm_set1_epi8(kBytes)) | ...);
      if (const int mask = _mm_movemask_epi8(hits); mask != 0) return from + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
      from += 16;
    }
#endif
    const std::uint64_t folds = kOnes * fold;
    while (from + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + from, 8);
      if (in_word(word, folds)) break;
      from += 8;
    }
    while (from < s.size() && !is(s[from], fold)) ++from;
    return from;
  }
};

// The bytes a mark may begin with; those a bare address may, in either case (or-ing 0x20 folds only "H" and
// "W" onto "h" and "w").
using MarkStarts = AnyOf<'[', '*', '`', '_'>;
using AddressStarts = AnyOf<'h', 'w'>;
constexpr unsigned char kAsciiLower = 0x20;

}  // namespace

std::optional<Mark> Marks::next() {
  for (at_ = MarkStarts::find(s_, at_); at_ < s_.size(); at_ = MarkStarts::find(s_, at_ + 1)) {
    if (auto mark = at(at_)) {
      at_ = mark->whole.to;
      return mark;
    }
  }
  return std::nullopt;
}

std::optional<Span> Addresses::next() {
  for (at_ = AddressStarts::find(text_, at_, kAsciiLower); at_ < text_.size();
       at_ = AddressStarts::find(text_, at_, kAsciiLower)) {
    const std::size_t from = at_++;
    // "h" goes on with "t" and "w" with "w" in an address: most words with those letters are ruled out here.
    const char second = from + 1 < text_.size() ? lower(text_[from + 1]) : 0;
    if (second != (lower(text_[from]) == 'h' ? 't' : 'w')) continue;
    const std::size_t body = address_start_end(text_, from);
    if (body == std::string_view::npos) continue;
    std::size_t end = body;
    while (end < text_.size() && text_[end] != '<' && text_[end] != '>' && space_at(text_, end) == 0) ++end;
    if (end == body) continue;
    at_ = end;
    return Span{from, end};
  }
  return std::nullopt;
}

}  // namespace vesk::kit::markdown::scan
