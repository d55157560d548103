/*
 * Turns the lines of a technical block into typed lines: text, headings, rules, tables and code
 * fences. A single pass looks at each line in turn, with a table taking several at once, and
 * carries two states along: whether a fence is open and whether a menu is. Text and fence content
 * go through two separate runs that settle blank lines, and the text run must be closed before
 * another kind of line is put, or the sink would get them out of order. One overload streams to a
 * sink, the other collects the same lines in a vector.
 */
#include "src/terminal/render/technical.h"

#include <utility>

#include "src/terminal/render/patterns.h"
#include "src/terminal/render/run.h"
#include "src/terminal/render/spans.h"
#include "src/terminal/render/text.h"

namespace kestrin::terminal_render {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::size_t kOptionWidth = 80;
constexpr std::size_t kQuestionWidth = 120;
constexpr std::size_t kShortestMarkup = 2;

struct TextLines {
  static bool blank(const TermLine& line) {
    const auto* text = std::get_if<TermLine::Text>(&line.value);
    return text && text->spans.empty();
  }
  static TermLine empty() { return TermLine::Text{}; }
};

struct FenceLines {
  static bool blank(const std::string& line) { return line.empty(); }
  static std::string empty() { return {}; }
};

struct ToSink {
  LineSink* sink;
  void operator()(TermLine line) const { sink->put(std::move(line)); }
};

struct ToList {
  std::vector<std::string>* list;
  void operator()(std::string line) const { list->push_back(std::move(line)); }
};

class ListSink final : public LineSink {
 public:
  explicit ListSink(std::vector<TermLine>& lines) : lines_(lines) {}
  void put(TermLine line) override { lines_.push_back(std::move(line)); }

 private:
  std::vector<TermLine>& lines_;
};

// The line must have at least two leading spaces with something other than white space after them,
// and its trimmed text may have at most 79 UTF-16 units. "  2. No" passes, " 2. No" does not.
bool is_option(std::string_view line, std::string_view t) {
  const std::size_t spaces = leading_spaces(line);
  if (spaces < 2 || spaces >= line.size()) return false;
  return !is_js_space(decode_at(line, spaces).cp) && jlen(t) < kOptionWidth;
}

// "Continue?" passes; "continue?" fails for its small first letter and "Proceed [y/n]?" for its
// brackets. The trimmed text may have at most 119 UTF-16 units.
bool is_question(std::string_view t) {
  return t.ends_with('?') && !t.empty() && t[0] >= 'A' && t[0] <= 'Z' && jlen(t) < kQuestionWidth &&
         t.find_first_of("[\\]{|}") == std::string_view::npos;
}

class TechnicalRenderer {
 public:
  TechnicalRenderer(Highlighter& highlighter, const TerminalPalette& palette,
                    std::span<const std::optional<LineStyle>> styles, LineSink& out)
      : highlighter_(highlighter), palette_(palette), styles_(styles), out_(out) {}

  void run(std::span<const std::string_view> lines) {
    std::size_t i = 0;
    while (i < lines.size()) i = step(lines, i);
    // A fence still open when the lines run out is emitted with what it has. If the opening line
    // was the only line, the flag keeps a gap from being settled, so the code list stays empty.
    if (in_fence_) close_fence(lines.size() == 1);
    text_.drain();
  }

 private:
  std::size_t step(std::span<const std::string_view> lines, std::size_t i) {
    const std::string_view line = lines[i];
    const std::string_view t = trim(line);
    const bool first = i == 0;
    if (t.starts_with(kFence)) {
      if (!in_fence_) {
        close_text(first);
        in_fence_ = true;
        fence_lang_ = std::string(trim(t.substr(kFence.size())));
      } else {
        close_fence(first);
      }
      return i + 1;
    }
    if (in_fence_) {
      // The untrimmed line is added, so indentation survives. The opening line came earlier, so
      // `first` is false here and the first code line settles a gap before it: a fence around "x"
      // yields "" and "x".
      fence_.add(std::string(line), first);
      return i + 1;
    }
    // A heading, a rule and a table row each take at least two characters: a shorter line is text, unsearched.
    if (t.size() < kShortestMarkup) {
      text_.add(text_line(line, t, i), first);
      return i + 1;
    }
    if (const auto m = full_match(patterns::HEADER, t)) {
      // Text before the heading goes out first. With none pending after an earlier heading, the
      // gap itself is settled, so two headings in a row get one blank line between them.
      close_text(first);
      const auto level = static_cast<uint32_t>(m->group(1).size());
      out_.put(TermLine::Heading{level, highlighter_.highlight(m->group(2)), level == 1});
      in_menu_ = false;
      return i + 1;
    }
    if (matches(patterns::HR, t)) {
      close_text(first);
      out_.put(TermLine::Rule{});
      in_menu_ = false;
      return i + 1;
    }
    if (i + 1 < lines.size() && matches(patterns::TABLE_ROW, line) && matches(patterns::TABLE_SEP, lines[i + 1])) {
      std::size_t end = i + 1;
      while (end < lines.size() && matches(patterns::TABLE_ROW, lines[end])) ++end;
      close_text(first);
      out_.put(TermLine::Table{table(lines, i, end)});
      in_menu_ = false;
      return end;
    }
    text_.add(text_line(line, t, i), first);
    return i + 1;
  }

  TermLine text_line(std::string_view line, std::string_view t, std::size_t i) {
    // Tested before in_menu_ changes, so the marker line that opens a menu gets no colour, while a
    // later indented marker line does. Blank lines leave an open menu open; other text that is not
    // an option closes it.
    const bool option = in_menu_ && is_option(line, t);
    std::optional<uint32_t> colour;
    if (t.starts_with("\u276F")) {
      in_menu_ = true;
      if (option) colour = palette_.unsel;
    } else if (option) {
      colour = palette_.unsel;
    } else {
      in_menu_ = t.empty() && in_menu_;
      if (is_question(t)) colour = palette_.question;
    }
    const std::optional<LineStyle>* style = i < styles_.size() && styles_[i] ? &styles_[i] : nullptr;
    // A styled line takes its look from its ANSI runs and drops the colour chosen above, but it
    // has still updated in_menu_ for the lines after it.
    if (style) return TermLine::Text{ansi_spans((*style)->runs, palette_), std::nullopt, (*style)->row_background};
    return TermLine::Text{highlighter_.highlight(line), colour, std::nullopt};
  }

  TermTable table(std::span<const std::string_view> lines, std::size_t from, std::size_t to) {
    TermTable table;
    const auto spans_of = [&](const std::vector<std::string>& cells) {
      std::vector<std::vector<Span>> spans;
      for (const auto& c : cells) spans.push_back(css_collapse(highlighter_.highlight(c)));
      return spans;
    };
    table.header = parse_cells(lines[from]);
    table.header_spans = spans_of(table.header);
    // Line from + 1 is the separator and yields no row. Rows keep their own cell counts; none is
    // padded to the header's.
    for (std::size_t k = from + 2; k < to; ++k) {
      table.rows.push_back(parse_cells(lines[k]));
      table.row_spans.push_back(spans_of(table.rows.back()));
    }
    return table;
  }

  void close_text(bool first_line) {
    text_.close_pending(first_line);
    text_.drain();
  }

  void close_fence(bool first_line) {
    fence_.close_pending(first_line);
    fence_.drain();
    // Draining has to come first, since it writes the last lines into fence_lines_. The exchange
    // leaves that list empty for the next fence.
    out_.put(TermLine::CodeFence{std::move(fence_lang_), std::exchange(fence_lines_, {})});
    in_fence_ = false;
    fence_lang_.clear();
  }

  Highlighter& highlighter_;
  const TerminalPalette& palette_;
  std::span<const std::optional<LineStyle>> styles_;
  LineSink& out_;
  std::vector<std::string> fence_lines_;
  // Must stay declared after out_, whose reference is read here. Both runs hold pointers into what
  // this object refers to or owns, so a copy's fence_ would write to the original's list.
  Run<TermLine, TextLines, ToSink> text_{ToSink{&out_}};
  Run<std::string, FenceLines, ToList> fence_{ToList{&fence_lines_}};
  bool in_fence_ = false;
  std::string fence_lang_;
  bool in_menu_ = false;
};

}  // namespace

// Strips one outer bar per side, so "| a | b |" gives "a" and "b", and "||a|" gives "" and "a".
// There is at least one cell, even for an empty line.
std::vector<std::string> parse_cells(std::string_view line) {
  std::string_view t = trim(line);
  if (t.starts_with('|')) t.remove_prefix(1);
  if (t.ends_with('|')) t.remove_suffix(1);
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = t.find('|', start);
    const std::string_view piece = t.substr(start, bar == std::string_view::npos ? bar : bar - start);
    cells.emplace_back(trim(piece));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

void render_technical(std::span<const std::string_view> lines, Highlighter& highlighter, const TerminalPalette& palette,
                      std::span<const std::optional<LineStyle>> styles, LineSink& out) {
  TechnicalRenderer(highlighter, palette, styles, out).run(lines);
}

std::vector<TermLine> render_technical(std::span<const std::string_view> lines, Highlighter& highlighter,
                                       const TerminalPalette& palette,
                                       std::span<const std::optional<LineStyle>> styles) {
  std::vector<TermLine> out;
  out.reserve(lines.size() + 1);  // a line gives at most one line, and a gap one more
  ListSink sink(out);
  render_technical(lines, highlighter, palette, styles, sink);
  return out;
}

}  // namespace kestrin::terminal_render
