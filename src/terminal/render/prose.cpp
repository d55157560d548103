/*
 * Turns the lines of one message into prose items. render_prose decides whether the printed
 * colours are kept, removes the leading bullet and the common indent, and passes the lines to a
 * ProseRenderer made for that one call. Its step method sorts each line by how it begins and
 * gathers paragraph, list and fence lines, which the flush methods turn into items when another
 * kind of line or the end comes. Spans come from the printed runs when colours are kept, and from
 * the highlighter otherwise.
 */
#include "src/terminal/render/prose.h"

#include <algorithm>

#include "src/terminal/render/patterns.h"
#include "src/terminal/render/spans.h"
#include "src/terminal/render/text.h"

namespace kestrin::terminal_render {
namespace {

constexpr std::string_view kBullet = "\u25CF";
constexpr std::string_view kFence = "```";
constexpr std::string_view kQuote = "\u258E";
constexpr std::size_t kHeadingWidth = 80;

enum class Group { Paragraph, Other };

// Whether a styled run stands anywhere but as the bullet alone in the first
// run of the first line.
bool keeps_colours(std::span<const std::optional<LineStyle>> styles) {
  for (std::size_t i = 0; i < styles.size(); ++i) {
    if (!styles[i]) continue;
    const auto& runs = styles[i]->runs;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (!is_styled(runs[r])) continue;
      // A coloured bullet says nothing about the text, which can then still go through the
      // highlighter.
      if (i == 0 && r == 0 && trim(runs[r].text) == kBullet) continue;
      return true;
    }
  }
  return false;
}

// Line i (i >= 1) without its first `indent` UTF-16 units; a shorter line
// loses only its leading space-set characters.
SText dedent(const SText& line, std::size_t indent) {
  if (jlen(line.text) < indent) return line.trim_start();
  std::size_t at = 0;
  std::size_t units = 0;
  while (at < line.text.size() && units < indent) {
    const Decoded d = decode_at(line.text, at);
    // A character above U+FFFF is two units and is cut whole, even when only one unit was left to
    // remove.
    units += d.cp >= 0x10000 ? 2 : 1;
    at += d.len;
  }
  return line.sub(at, line.text.size());
}

// The pieces are views into `line`, which read_box needs to work out their offsets. Bars at the
// ends give empty pieces: "│a│b│" splits into "", "a", "b" and "".
std::vector<std::string_view> split_bars(std::string_view line) {
  constexpr std::string_view kBar = "\u2502";
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = line.find(kBar, start);
    if (hit == std::string_view::npos) {
      pieces.push_back(line.substr(start));
      return pieces;
    }
    pieces.push_back(line.substr(start, hit - start));
    start = hit + kBar.size();
  }
}

// The state of one pass over a message. paragraph_ and list_ are never both filled: an item
// flushes the paragraph, and plain text joins a list that is open. Opening a fence flushes both.
// run moves the items out, so each message needs an object of its own.
class ProseRenderer {
 public:
  ProseRenderer(Highlighter& highlighter, const TerminalPalette& palette, bool coloured)
      : highlighter_(highlighter), palette_(palette), coloured_(coloured) {}

  std::vector<ProseItem> run(const std::vector<SText>& lines) {
    for (std::size_t i = 0; i < lines.size();) i = step(lines, i);
    flush_paragraph();
    flush_list();
    // A fence still open when the message ends is written out all the same, so a snapshot taken
    // halfway through a code block shows its lines.
    if (in_fence_) emit_fence();
    return std::move(items_);
  }

 private:
  // Handles line i; returns the index of the next line to read.
  std::size_t step(const std::vector<SText>& lines, std::size_t i) {
    const SText& line = lines[i];
    const SText trimmed = line.trim();
    const std::string_view t = trimmed.text;
    // This test comes first so that code is not read as markup: "# x" inside a fence stays a code
    // line. The untrimmed text is kept for its indentation.
    if (in_fence_) {
      if (t.starts_with(kFence)) emit_fence();
      else fence_lines_.push_back(line.text);
      return i + 1;
    }
    if (t.starts_with(kFence)) {
      flush_paragraph();
      flush_list();
      in_fence_ = true;
      fence_lang_ = std::string(trim(t.substr(kFence.size())));
      return i + 1;
    }
    // A blank line ends a list as well, so items on either side of one land in separate list
    // blocks.
    if (t.empty()) {
      flush_paragraph();
      flush_list();
      return i + 1;
    }
    if (t.starts_with("\u250C")) {
      flush_paragraph();
      flush_list();
      // Line i itself starts with a corner and belongs to the box, so the index returned is past i
      // and the walk moves on.
      return box_table(lines, i);
    }
    if (t.starts_with(kQuote)) {
      flush_paragraph();
      flush_list();
      items_.push_back(ProseItem::Quote{spans_of({trimmed.sub(kQuote.size(), t.size()).trim()}, Group::Other)});
      return i + 1;
    }
    if (const auto m = full_match(patterns::HEADER, t)) {
      flush_paragraph();
      flush_list();
      // Offsets into the trimmed text, so that sub cuts the runs along with it and the heading
      // keeps its colours.
      const auto g = m->span(2);
      items_.push_back(ProseItem::Heading{static_cast<uint32_t>(m->group(1).size()),
                                          spans_of({trimmed.sub(g.start, g.end)}, Group::Other)});
      return i + 1;
    }
    if (matches(patterns::HR, t)) {
      flush_paragraph();
      flush_list();
      items_.push_back(ProseItem::Rule{});
      return i + 1;
    }
    bool ordered = false;
    auto item = full_match(patterns::BULLET_ITEM, t);
    if (!item) {
      item = full_match(patterns::NUMBERED_ITEM, t);
      ordered = item.has_value();
    }
    if (item) {
      flush_paragraph();
      // A block has a single ordered flag, so going from bullets to numbers, or back, starts a new
      // list.
      if (!list_.empty() && list_ordered_ != ordered) flush_list();
      if (list_.empty()) list_ordered_ = ordered;
      const auto g = item->span(1);
      list_.push_back({trimmed.sub(g.start, g.end)});
      // Counted on the untrimmed line, since `trimmed` has lost its indent. Two spaces make a
      // level, up to 3: 1 space gives 0, 4 give 2, and 6 or more give 3.
      const std::size_t spaces = leading_spaces(line.text);
      depths_.push_back(spaces < 6 ? static_cast<uint32_t>(spaces / 2) : 3u);
      return i + 1;
    }
    // Plain text after an item continues that item whatever its indent, until a blank line or
    // another kind of block ends the list.
    if (!list_.empty()) {
      list_.back().push_back(trimmed);
    } else {
      paragraph_.push_back(trimmed);
      // The same line with its indent, which flush_paragraph needs to spot and keep a layout. Both
      // lists must grow and be cleared together.
      printed_.push_back(line);
    }
    return i + 1;
  }

  // Kept colours come from the runs alone, with a plain space between lines. Otherwise the lines
  // are joined before highlighting, so the highlighter sees a phrase wrapped over two lines as one
  // text.
  std::vector<Span> spans_of(const std::vector<SText>& group, Group kind) {
    if (coloured_) {
      std::vector<Span> all;
      for (std::size_t k = 0; k < group.size(); ++k) {
        if (k > 0) all.push_back(plain_span(" "));
        if (group[k].runs)
          for (auto& s : ansi_spans(*group[k].runs, palette_)) all.push_back(std::move(s));
      }
      return css_collapse(all);
    }
    std::string text;
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (k > 0) text += ' ';
      text += group[k].text;
    }
    if (kind == Group::Paragraph) text = std::string(trim(collapse_js_space(text)));
    return css_collapse(highlighter_.highlight(text));
  }

  // For preformatted lines: unlike spans_of it collapses no space, so columns stay aligned.
  std::vector<Span> line_spans(const SText& line) const {
    if (coloured_ && line.runs) return ansi_spans(*line.runs, palette_);
    if (coloured_) return {};
    return {plain_span(line.text)};
  }

  void flush_paragraph() {
    if (paragraph_.empty()) return;
    // An indented line after the first means the program laid the text out itself. With colours
    // kept, such a paragraph goes out line by line as printed; without them it is reflowed.
    // Starting at begin() + 1 is valid because printed_ has as many lines as paragraph_, which is
    // not empty here.
    const bool indented_continuation =
        std::any_of(printed_.begin() + 1, printed_.end(), [](const SText& l) {
          const auto c = first_char(l.text);
          return c && is_js_space(*c);
        });
    if (coloured_ && printed_.size() > 1 && indented_continuation) {
      ProseItem::Pre pre;
      for (const auto& l : printed_) pre.lines.push_back(line_spans(l));
      items_.push_back(std::move(pre));
    } else {
      std::vector<Span> spans = spans_of(paragraph_, Group::Paragraph);
      // A paragraph of one short, wholly bold line becomes a level 2 heading. Its bold flags are
      // cleared, as the item itself now marks it as a heading.
      if (coloured_ && printed_.size() == 1 && is_bold_heading(spans)) {
        for (auto& s : spans) s.style.bold = false;
        items_.push_back(ProseItem::Heading{2, std::move(spans)});
      } else if (!spans.empty()) {
        items_.push_back(ProseItem::Paragraph{std::move(spans)});
      }
    }
    paragraph_.clear();
    printed_.clear();
  }

  static bool is_bold_heading(const std::vector<Span>& spans) {
    if (spans.empty()) return false;
    std::size_t width = 0;
    for (const auto& s : spans) {
      width += jlen(s.text);
      // Blank spans count towards the width but need not be bold, so two bold words with a plain
      // space between them still pass.
      if (!trim(s.text).empty() && !s.style.bold) return false;
    }
    return width <= kHeadingWidth;
  }

  void flush_list() {
    if (list_.empty()) return;
    ProseItem::ListBlock block;
    block.ordered = list_ordered_;
    for (const auto& item : list_) block.items.push_back(spans_of(item, Group::Other));
    // depths_ has one entry for each item of list_. A flat list leaves the block's depths empty,
    // so readers must take empty as all zero.
    if (std::any_of(depths_.begin(), depths_.end(), [](uint32_t d) { return d != 0; })) block.depths = depths_;
    items_.push_back(std::move(block));
    list_.clear();
    depths_.clear();
  }

  void emit_fence() {
    std::string joined;
    for (std::size_t k = 0; k < fence_lines_.size(); ++k) {
      if (k > 0) joined += '\n';
      joined += fence_lines_[k];
    }
    // The language is moved out here, and the clear below puts the string back into a known state
    // for the next fence.
    items_.push_back(ProseItem::CodeFence{std::move(fence_lang_), visual_lines(joined)});
    in_fence_ = false;
    fence_lang_.clear();
    fence_lines_.clear();
  }

  // A table drawn with ┌ ├ └ borders and │ between cells, from line i.
  std::size_t box_table(const std::vector<SText>& lines, std::size_t i) {
    std::vector<SText> box;
    std::size_t end = i;
    for (; end < lines.size(); ++end) {
      SText t = lines[end].trim();
      if (!(t.text.starts_with("\u250C") || t.text.starts_with("\u2502") || t.text.starts_with("\u251C") ||
            t.text.starts_with("\u2514")))
        break;
      box.push_back(std::move(t));
    }
    // A box that does not read as a table is kept as preformatted lines, so none of its text is
    // lost.
    if (auto table = read_box(box)) {
      items_.push_back(ProseItem::Table{std::move(*table)});
    } else {
      ProseItem::Pre pre;
      for (const auto& l : box) pre.lines.push_back(line_spans(l));
      items_.push_back(std::move(pre));
    }
    return end;
  }

  using Cell = std::vector<SText>;

  // Reads the rows of a box, the first as the header, or gives nothing when the bars do not form a
  // grid. Lines that do not start with a bar only mark where a row ends.
  std::optional<TermTable> read_box(const std::vector<SText>& box) {
    const auto separators = static_cast<std::size_t>(std::count_if(
        box.begin(), box.end(), [](const SText& l) { return l.text.starts_with("\u251C"); }));
    std::vector<std::vector<Cell>> rows;
    std::size_t bars = 0;
    bool after_row = false;
    for (const SText& line : box) {
      const std::string_view t = line.text;
      if (!t.starts_with("\u2502")) {
        after_row = false;
        continue;
      }
      const std::vector<std::string_view> pieces = split_bars(t);
      // The number of bars: "│a│b│" has 3 and so 2 cells. Each row line must have as many as the
      // first one.
      const std::size_t count = pieces.size() - 1;
      if (count < 2 || (bars != 0 && count != bars)) return std::nullopt;
      if (bars == 0) bars = count;
      // With two or more separators, the lines between borders are one row whose cells wrapped.
      // With fewer, only the header can wrap: once a second row exists, each further line starts
      // its own. So a header, one separator and three lines make three body rows.
      if (!after_row || (separators < 2 && rows.size() >= 2)) rows.emplace_back(count - 1);
      for (std::size_t c = 0; c + 1 < count; ++c) {
        const std::string_view piece = pieces[c + 1];
        // The piece is a view into the line, so the pointer difference is its byte offset, and sub
        // can cut the runs to the cell too.
        const auto start = static_cast<std::size_t>(piece.data() - t.data());
        SText cell = line.sub(start, start + piece.size()).trim();
        // Cells left blank on a wrapped line are skipped, so joining the parts adds no stray
        // spaces.
        if (!cell.text.empty()) rows.back()[c].push_back(std::move(cell));
      }
      after_row = true;
    }
    if (rows.empty()) return std::nullopt;
    TermTable table;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::string> texts;
      std::vector<std::vector<Span>> spans;
      for (const Cell& cell : rows[r]) {
        std::string text;
        for (std::size_t k = 0; k < cell.size(); ++k) {
          if (k > 0) text += ' ';
          text += cell[k].text;
        }
        spans.push_back(cell_spans(cell, text));
        texts.push_back(std::move(text));
      }
      if (r == 0) {
        table.header = std::move(texts);
        table.header_spans = std::move(spans);
      } else {
        table.rows.push_back(std::move(texts));
        table.row_spans.push_back(std::move(spans));
      }
    }
    return table;
  }

  std::vector<Span> cell_spans(const Cell& cell, const std::string& text) {
    if (cell.empty()) return {};
    if (!coloured_) return css_collapse(highlighter_.highlight(text));
    std::vector<Span> all;
    for (std::size_t k = 0; k < cell.size(); ++k) {
      if (k > 0) all.push_back(plain_span(" "));
      if (cell[k].runs)
        for (auto& s : ansi_spans(*cell[k].runs, palette_)) all.push_back(std::move(s));
    }
    return css_collapse(all);
  }

  // References only: the highlighter and the palette must outlive this object.
  Highlighter& highlighter_;
  const TerminalPalette& palette_;
  const bool coloured_;
  std::vector<ProseItem> items_;
  std::vector<SText> paragraph_;
  std::vector<SText> printed_;
  std::vector<std::vector<SText>> list_;
  std::vector<uint32_t> depths_;
  bool list_ordered_ = false;
  bool in_fence_ = false;
  std::string fence_lang_;
  std::vector<std::string> fence_lines_;
};

}  // namespace

std::vector<ProseItem> render_prose(std::span<const std::string_view> lines, Highlighter& highlighter,
                                    const TerminalPalette& palette, std::span<const std::optional<LineStyle>> styles) {
  if (lines.empty()) return {};
  const bool coloured = keeps_colours(styles);
  std::vector<SText> texts;
  texts.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SText line{std::string(lines[i]), std::nullopt};
    if (coloured) {
      const bool styled = i < styles.size() && styles[i];
      // With colours kept, spans are made from runs alone, so a line without a style gets one
      // default run over its whole text; without it the line would vanish from the output.
      line.runs = styled ? styles[i]->runs : std::vector<AnsiRun>{AnsiRun{std::string(lines[i]), AnsiStyle{}}};
    }
    texts.push_back(std::move(line));
  }
  SText& first = texts[0];
  if (first.text.starts_with(kBullet)) {
    std::size_t cut = kBullet.size();
    // Only one space goes with the bullet, and nothing is decoded when the bullet is the whole
    // line.
    if (cut < first.text.size()) {
      const Decoded next = decode_at(first.text, cut);
      if (is_js_space(next.cp)) cut += next.len;
    }
    first = first.sub(cut, first.text.size());
  }
  // The first line is left out because it began with the bullet, and blank lines because they
  // would pull the indent down to 0. Indents of 2 and 4 remove 2 from each line, leaving 0 and 2,
  // which step reads as list depths 0 and 1.
  std::size_t indent = SIZE_MAX;
  for (std::size_t i = 1; i < texts.size(); ++i)
    if (!trim(texts[i].text).empty()) indent = std::min(indent, leading_spaces(texts[i].text));
  if (indent == SIZE_MAX) indent = 0;
  for (std::size_t i = 1; i < texts.size(); ++i) texts[i] = dedent(texts[i], indent);
  return ProseRenderer(highlighter, palette, coloured).run(texts);
}

}  // namespace kestrin::terminal_render
