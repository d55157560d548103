/*
 * Reduces raw terminal text to the lines worth showing, with their colours where these can be
 * matched. filter_styled reads the text twice: strip_controls gives the plain lines, and sgr_lines
 * gives styled runs from the raw text. The two are paired by line number, filter_line decides what
 * stays of each plain line, and style_of cuts the runs to that part. The kept lines are views into
 * strings held by the Filtered result, so they must not outlive it.
 */
#include "src/terminal/render/filter.h"

#include <algorithm>
#include <array>

#include "src/terminal/render/palette.h"
#include "src/terminal/render/text.h"

namespace kestrin::terminal_render {
namespace {

constexpr char kEsc = '\x1B';
constexpr char kBel = '\x07';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_string_introducer(char c) { return c == 'P' || c == 'X' || c == '^' || c == '_'; }

// Finds a terminator at or after a position, remembering when there is none
// left, so that many unterminated introducers still cost one pass.
class Finder {
 public:
  Finder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  // Positions must not go backwards between calls: the remembered match, or the memory that none
  // is left, holds for later positions alone.
  std::size_t find(std::size_t from) {
    if (none_left_) return std::string_view::npos;
    if (found_ != std::string_view::npos && found_ >= from) return found_;
    found_ = text_.find(needle_, from);
    if (found_ == std::string_view::npos) none_left_ = true;
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  std::size_t found_ = std::string_view::npos;
  bool none_left_ = false;
};

// Removes every match that `match_at` reports at an ESC: the length of the
// match, or 0 for none.
template <class MatchAt>
std::string remove_at_escapes(std::string_view text, MatchAt match_at) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t esc = text.find(kEsc, at);
    if (esc == std::string_view::npos) break;
    const std::size_t length = match_at(esc);
    if (length == 0) {
      // Without a match the ESC is copied as well and the search goes on right after it, so a
      // later pass can still deal with it.
      out.append(text.substr(at, esc + 1 - at));
      at = esc + 1;
    } else {
      out.append(text.substr(at, esc - at));
      at = esc + length;
    }
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// Pass 1: ESC "]" up to and including the next BEL.
std::string remove_osc(std::string_view text) {
  Finder bel(text, std::string_view(&kBel, 1));
  return remove_at_escapes(text, [&](std::size_t esc) -> std::size_t {
    if (esc + 1 >= text.size() || text[esc + 1] != ']') return 0;
    const std::size_t end = bel.find(esc + 2);
    // Without a BEL the text of the sequence stays, and the last pass takes the ESC and "]" alone.
    // The length counts the ESC and the BEL: ESC at 0 and BEL at 5 give 6.
    return end == std::string_view::npos ? 0 : end + 1 - esc;
  });
}

// Pass 2: ESC, ">" or "?", digits and ";", one ASCII letter.
std::string remove_private_modes(std::string_view text) {
  return remove_at_escapes(text, [&](std::size_t esc) -> std::size_t {
    if (esc + 1 >= text.size() || (text[esc + 1] != '>' && text[esc + 1] != '?')) return 0;
    std::size_t k = esc + 2;
    while (k < text.size() && (is_digit(text[k]) || text[k] == ';')) ++k;
    // No letter after the parameters means no match. ESC "?25h" is removed whole, 5 bytes.
    return k < text.size() && is_ascii_letter(text[k]) ? k + 1 - esc : 0;
  });
}

// Pass 3: ESC, one of "PX^_", characters up to the next ESC, which must be followed by "\".
std::string remove_strings(std::string_view text) {
  return remove_at_escapes(text, [&](std::size_t esc) -> std::size_t {
    if (esc + 1 >= text.size() || !is_string_introducer(text[esc + 1])) return 0;
    // Another ESC before the terminator spoils the match, so a string never swallows a sequence
    // inside it.
    const std::size_t next = text.find(kEsc, esc + 2);
    if (next == std::string_view::npos || next + 1 >= text.size() || text[next + 1] != '\\') return 0;
    return next + 2 - esc;
  });
}

// Pass 4: ESC "[", digits, ";" and "?", one ASCII letter.
std::string remove_csi(std::string_view text) {
  return remove_at_escapes(text, [&](std::size_t esc) -> std::size_t {
    if (esc + 1 >= text.size() || text[esc + 1] != '[') return 0;
    std::size_t k = esc + 2;
    while (k < text.size() && (is_digit(text[k]) || text[k] == ';' || text[k] == '?')) ++k;
    return k < text.size() && is_ascii_letter(text[k]) ? k + 1 - esc : 0;
  });
}

bool has_control(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return true;
  return false;
}

// Pass 5: a lone ESC takes the character after it unless that ends a line;
// then every control below U+0020 but TAB and LF goes.
std::string remove_leftovers(std::string text) {
  // Text with nothing to remove is handed back without building a copy.
  if (text.find(kEsc) == std::string::npos && !has_control(text)) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == kEsc) {
      ++i;
      if (i < text.size()) {
        // A whole character is skipped, not a byte, so no broken UTF-8 is left. A line end stays,
        // or two lines would join and the line count would shift.
        const Decoded next = decode_at(text, i);
        if (!is_line_terminator(next.cp)) i += next.len;
      }
      continue;
    }
    // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative and being dropped as
    // controls.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

template <class Pass>
std::string if_escaped(std::string text, Pass pass) {
  // Each pass removes only what begins with an ESC, so text without one passes through unread.
  if (text.find(kEsc) == std::string::npos) return text;
  return pass(text);
}


class SgrScanner {
 public:
  // The scanner and both finders hold views of raw, which must outlive them. One scanner serves
  // one run, which moves the lines out.
  SgrScanner(std::string_view raw, std::span<const uint32_t> base16)
      : raw_(raw), base16_(base16), bel_(raw, std::string_view(&kBel, 1)), st_(raw, "\x1B\\") {}

  std::vector<std::vector<AnsiRun>> run() {
    std::size_t i = 0;
    while (i < raw_.size()) {
      const char c = raw_[i];
      if (c == kEsc) {
        if (i + 1 >= raw_.size()) break;
        const std::optional<std::size_t> next = escape(i);
        // A CSI sequence without a final byte ends the scan here, and the lines so far are still
        // returned.
        if (!next) break;
        i = *next;
      } else if (c == '\n') {
        end_run();
        lines_.push_back(std::move(line_));
        line_.clear();
        ++i;
      } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        ++i;
      } else {
        buffer_ += c;
        ++i;
      }
    }
    end_run();
    // The last line is pushed even when empty, unlike in ansi::parse: "a\n" gives two lines, which
    // agrees with the count of line feeds plus one in filter_styled.
    lines_.push_back(std::move(line_));
    return std::move(lines_);
  }

 private:
  // Where the scan goes on after the ESC at `i`; none ends the scan.
  std::optional<std::size_t> escape(std::size_t i) {
    const Decoded next = decode_at(raw_, i + 1);
    // Drops the ESC alone and lets the main loop see the line end itself.
    if (is_line_terminator(next.cp)) return i + 1;
    const char n = raw_[i + 1];
    if (is_string_introducer(n)) {
      const std::size_t end = st_.find(i + 2);
      // An unterminated string loses its ESC and introducer and keeps its body as text. The
      // terminator, ESC "\", is two bytes long.
      return end == std::string_view::npos ? i + 2 : end + 2;
    }
    if (n == '[') {
      for (std::size_t k = i + 2; k < raw_.size(); ++k) {
        const char f = raw_[k];
        if (f < 0x40 || f > 0x7E) continue;
        if (f == 'm') {
          // Closes the run under the old style before the new one applies.
          end_run();
          style_ = ansi::apply_sgr(style_, raw_.substr(i + 2, k - i - 2), base16_);
        }
        return k + 1;
      }
      return std::nullopt;
    }
    if (n == ']') {
      const std::size_t end = bel_.find(i + 2);
      // As with strings, but the terminator is a single BEL byte.
      return end == std::string_view::npos ? i + 2 : end + 1;
    }
    return i + 1 + next.len;
  }

  void end_run() {
    if (buffer_.empty()) return;
    line_.push_back(AnsiRun{std::move(buffer_), style_});
    buffer_.clear();
  }

  std::string_view raw_;
  std::span<const uint32_t> base16_;
  Finder bel_;
  Finder st_;
  AnsiStyle style_;
  std::string buffer_;
  std::vector<AnsiRun> line_;
  std::vector<std::vector<AnsiRun>> lines_;
};

bool starts_with_any(std::string_view t, std::initializer_list<std::string_view> prefixes) {
  for (const auto p : prefixes)
    if (t.starts_with(p)) return true;
  return false;
}

bool contains_any(std::string_view t, std::initializer_list<std::string_view> needles) {
  for (const auto n : needles)
    if (t.find(n) != std::string_view::npos) return true;
  return false;
}

// Whether every character of `t` is one of `allowed` (each a whole UTF-8 character).
bool only_of(std::string_view t, std::initializer_list<std::string_view> allowed) {
  std::size_t at = 0;
  // Empty text passes, and each allowed entry must be non-empty, or the loop would not move on.
  while (at < t.size()) {
    bool hit = false;
    for (const auto a : allowed) {
      if (t.substr(at).starts_with(a)) {
        at += a.size();
        hit = true;
        break;
      }
    }
    if (!hit) return false;
  }
  return true;
}

// `what` must not be empty: an empty one would match at the same place for ever.
std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(what, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    at = hit + what.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string joined(const std::vector<AnsiRun>& runs) {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

bool has_visible(std::string_view text) { return !trim_start(text).empty(); }

std::optional<LineStyle> style_of(std::string_view plain, const std::string& kept,
                                  const std::vector<AnsiRun>& styled) {
  if (kept.empty()) return std::nullopt;
  bool any_styled = false;
  for (const auto& r : styled) any_styled = any_styled || is_styled(r);
  // The two scans do not accept the same sequences (a CSI with ":" is matched by the scanner
  // alone), so their texts may differ. Byte offsets in the plain line fit the runs only when both
  // texts are equal.
  if (!any_styled || joined(styled) != plain) return std::nullopt;
  // Kept text that is not one unbroken part of the line has no offset, and so gets no style.
  const std::size_t offset = plain.starts_with(kept) ? 0 : plain.find(kept);
  if (offset == std::string_view::npos) return std::nullopt;
  std::vector<AnsiRun> sliced = slice_runs(styled, offset, offset + kept.size());

  const AnsiRun* first = nullptr;
  const AnsiRun* last = nullptr;
  // Looks at the whole line, not the kept part: trailing spaces that were trimmed off still show
  // whether the background runs to the end. Unpainted indent before the first visible run does not
  // count.
  for (const auto& r : styled) {
    if (!first && has_visible(r.text)) first = &r;
    if (!r.text.empty()) last = &r;
  }
  // The line gets a background when its first visible run and its last run share one. Both
  // pointers lead into styled, so moving sliced leaves them valid.
  if (last && last->style.bg && !last->style.inverse && first && first->style.bg == last->style.bg)
    return LineStyle{std::move(sliced), last->style.bg};
  // Without a line background, colour counts only if it lies in the kept part.
  for (const auto& r : sliced)
    if (is_styled(r)) return LineStyle{std::move(sliced), std::nullopt};
  return std::nullopt;
}

}  // namespace

std::string strip_controls(std::string_view raw) {
  std::string text(raw);
  text = if_escaped(std::move(text), remove_osc);
  text = if_escaped(std::move(text), remove_private_modes);
  text = if_escaped(std::move(text), remove_strings);
  text = if_escaped(std::move(text), remove_csi);
  // Must come last: on ESC "[31m" it would take just the ESC and "[", leaving "31m" as text.
  return remove_leftovers(std::move(text));
}

std::vector<std::vector<AnsiRun>> sgr_lines(std::string_view raw, std::span<const uint32_t> base16) {
  return SgrScanner(raw, base16).run();
}

std::optional<std::string> extract_opencode_content(std::string_view line) {
  const std::string_view t = trim(line);
  // An empty string keeps the line as a blank one; nullopt drops it.
  if (t.empty()) return std::string();
  constexpr std::string_view kColumn = "\u2503";
  if (const std::size_t bar = t.find(kColumn); bar != std::string_view::npos) {
    const std::string rest = remove_all(t.substr(bar + kColumn.size()), kColumn);
    const std::string_view content = trim(rest);
    if (content.empty()) return std::nullopt;
    return std::string(content);
  }
  // Drops status texts and lines drawn entirely from one of the listed sets, so "..." goes while a
  // framed line with words stays.
  if (contains_any(t, {"\u25A3 Build", "ctrl+p commands", "esc interrupt", "Build auto", "Build \u00B7"}) ||
      starts_with_any(t, {"\u2579", "\u2580"}) || only_of(t, {"\u2500", "\u2501"}) ||
      only_of(t, {"\u2B1D", "."}) || only_of(t, {"\u256D", "\u256E", "\u256F", "\u2570", "\u2502", " "}))
    return std::nullopt;
  // Only the end is trimmed, so the indent survives.
  return std::string(trim_end(line));
}

std::optional<std::string> filter_line(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return std::string();
  if (starts_with_any(t, {"\u23F5\u23F5", "Crafting\u2026", "Initializing\u2026", "Thinking\u2026"}) ||
      contains_any(t, {"bypass permissions", "<system-reminder>", "</system-reminder>"}))
    return std::nullopt;
  // Passes the untrimmed line on, since its indent is to be kept.
  return extract_opencode_content(line);
}

namespace {

// The kept line as a view: into the line it was read from when it is a part of it, as it most often is, or into a
// copy of its own among the record's texts.
std::string_view kept_view(Filtered& out, std::string_view plain, std::string kept) {
  // plain must itself lie in a string of out.texts, or the views returned here would outlast their
  // text.
  if (kept.empty()) return {};
  if (plain.starts_with(kept)) return plain.substr(0, kept.size());
  if (const std::size_t at = plain.find(kept); at != std::string_view::npos) return plain.substr(at, kept.size());
  return out.texts.emplace_back(std::move(kept));
}

}  // namespace

Filtered filter_styled(std::string_view raw, const TerminalPalette& palette) {
  // The lines are read in place from the stripped text, one at a time: no list of them is made but the kept one.
  Filtered out;
  // The reference and the views into it stay in use while kept_view adds more texts, so adding one
  // must not move the strings already there.
  const std::string& stripped = out.texts.emplace_back(strip_controls(raw));
  const std::size_t count = static_cast<std::size_t>(std::count(stripped.begin(), stripped.end(), '\n')) + 1;
  std::vector<std::vector<AnsiRun>> styled;
  if (raw.find(kEsc) != std::string_view::npos) {
    std::array<uint32_t, 16> base16{};
    for (std::size_t i = 0; i < base16.size(); ++i) base16[i] = ansi_rgb(palette, i);
    styled = sgr_lines(raw, base16);
    // With different counts the lines cannot be paired by number, so the whole text goes without
    // styles.
    if (styled.size() != count) styled.clear();
  }
  out.lines.reserve(count);
  std::size_t start = 0;
  for (std::size_t j = 0; j < count; ++j) {
    // The last line has no line feed, so its end is the size. start then lies past the end, but
    // the loop stops on count before using it.
    const std::size_t end = std::min(stripped.find('\n', start), stripped.size());
    const std::string_view plain = std::string_view(stripped).substr(start, end - start);
    start = end + 1;
    std::optional<std::string> kept = filter_line(plain);
    if (!kept) continue;
    std::optional<LineStyle> style = styled.empty() ? std::nullopt : style_of(plain, *kept, styled[j]);
    // Styles are listed from the first line that has one; a text without colours lists none.
    if (style) {
      // Pads to the index among the kept lines, not to j, since dropped lines take no place.
      out.styles.resize(out.lines.size());
      out.styles.push_back(std::move(style));
    }
    out.lines.push_back(kept_view(out, plain, std::move(*kept)));
  }
  // Pads the tail as well, so styles is either empty or exactly as long as lines.
  if (!out.styles.empty()) out.styles.resize(out.lines.size());
  return out;
}

}  // namespace kestrin::terminal_render
