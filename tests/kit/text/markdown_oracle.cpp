// The chat markdown rules as first written, over regular expressions: the oracle that the
// hand-written readers are compared against, on the test tables and on random text.
#include "tests/kit/text/markdown_oracle.h"

#include <charconv>
#include <cstdint>

#include "kit/text/media_host.h"
#include "kit/text/regex.h"
#include "kit/text/unicode.h"

namespace vesk::kit::markdown_oracle {
namespace {

using regex::Fixed;

constexpr const char* kContext = "markdown regex";

// The host is escaped so that its dots match only dots. The pattern carries no anchors, because it
// is used both as a whole line and inside a markdown link.
std::string file_address_body() {
  return "https://" + regex::escape(media_host) + "/share/[A-Za-z0-9_.-]+\\.[A-Za-z0-9]{1,6}";
}

// The back-reference asks for the same mark each time, at least three in all: "- - -" is a rule
// and "-*-" is not.
const Fixed RULE{kContext, R"(^\s*([-*_])\s*(\1\s*){2,}$)"};
// The same pattern opens and closes a code block, so a fence line that names a language also ends
// a block already open.
const Fixed FENCE{kContext, R"(^\s*```\s*([A-Za-z0-9_+-]*)\s*$)"};
const Fixed QUOTE{kContext, R"(^\s{0,3}> ?(.*)$)"};
const Fixed BULLET{kContext, R"(^\s*[-*+] (.*)$)"};
const Fixed ORDERED{kContext, R"(^\s*(\d+)[.)] (.*)$)"};
const Fixed HEADING{kContext, R"(^(#{1,6}) (.*)$)"};
const Fixed TABLE_SEP{kContext, R"(^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$)"};
// Runs on to the next white space or angle bracket, so it takes in punctuation of the sentence as
// well; shorten_address cuts that off again.
const Fixed BARE_URL{kContext, R"((?i)(?:https?://|www\.)[^\s<>]+)"};
const Fixed IMAGE_MD{kContext, R"(^!\[[^\]]*]\(([^)\s]+)\)$)"};
const Fixed IMAGE_URL{kContext,
                      R"((?i)^https?://[^\s<>()]+\.(?:png|jpe?g|gif|webp)(?:\?[^\s<>()]*)?$)"};
const Fixed FILE_URL{kContext, [] { return "^" + file_address_body() + "$"; }};
// Group 1 is the label and group 2 the address, which file_link reads by number.
const Fixed FILE_MD{kContext, [] { return R"(^\[([^\]]+)]\(()" + file_address_body() + R"()\)$)"; }};
// Groups 1 and 2 are a link's text and address, 3 is bold, 4 code, 5 italic by star and 6 italic
// by underscore; inline_runs depends on this numbering. Bold stands before the single star so that
// "**a**" is not read as italic. The look-arounds keep the underscores of a word such as a_b_c
// from making italics.
const Fixed INLINE{kContext,
                   R"(\[([^\]]+)]\(([^)\s]+)\)|\*\*(.+?)\*\*|`([^`]+)`|)"
                   R"((?<![A-Za-z0-9_*])\*(?!\s)(.+?)(?<!\s)\*(?![A-Za-z0-9_*])|)"
                   R"((?<![A-Za-z0-9_])_(?!\s)(.+?)(?<!\s)_(?![A-Za-z0-9_]))"};

std::string_view trim(std::string_view s) { return unicode::trim(s); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Takes an end position, not included, where substr takes a length.
std::string_view slice(std::string_view s, std::size_t from, std::size_t to) {
  return s.substr(from, to - from);
}

void append(std::vector<MdRun>& to, std::vector<MdRun> more) {
  for (auto& run : more) to.push_back(std::move(run));
}

// Trailing characters of a bare address that belong to the sentence around it.
std::string_view shorten_address(std::string_view candidate) {
  static constexpr std::string_view kTrailing = "!\"'*,.:;?]_}";
  while (!candidate.empty()) {
    const char last = candidate.back();
    if (kTrailing.find(last) != std::string_view::npos) {
      candidate.remove_suffix(1);
      continue;
    }
    // A closing bracket goes only while it has no opening partner in the address. From "a_(b))."
    // the full stop goes first, then one bracket since 1 opening is fewer than 2 closing, and
    // "a_(b)" stays.
    if (last == ')') {
      std::size_t open = 0, close = 0;
      for (const char c : candidate) {
        open += c == '(';
        close += c == ')';
      }
      if (open < close) {
        candidate.remove_suffix(1);
        continue;
      }
    }
    break;
  }
  return candidate;
}

bool starts_www(std::string_view s) {
  if (s.size() < 4 || s[3] != '.') return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (s[i] != 'w' && s[i] != 'W') return false;
  }
  return true;
}

MdRun styled(std::string_view text, bool bold, bool italic) {
  return MdRun{std::string(text), bold, italic, false, std::nullopt};
}

// A number that does not fit 32 bits, such as 4294967296, makes the list start at 1 instead of
// failing.
std::uint32_t list_start(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 1;
  return value;
}

// Counted in bytes and not in columns, so a tab weighs as much as one space.
std::size_t indent_of(std::string_view line) { return line.size() - unicode::trim_start(line).size(); }

bool is_item(std::string_view line) { return BULLET->is(line) || ORDERED->is(line); }

std::vector<std::vector<MdRun>> cell_runs(std::string_view line) {
  std::vector<std::vector<MdRun>> out;
  for (const auto& cell : cells(line)) out.push_back(inline_runs(cell));
  return out;
}

// Gives one line more than there are newlines, so empty text is one empty line. The lines are
// views into the text, which has to outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
    lines.push_back(slice(text, from, at));
    from = at + 1;
  }
  lines.push_back(text.substr(from));
  return lines;
}

// Walks the lines once, with i_ at the next unread line and pending_ holding the paragraph still
// open. Whatever starts another block flushes that paragraph first, which keeps the blocks in text
// order. The lines are views, so the text must live until run ends, and run can serve only once
// because it moves the blocks out.
class BlockParser {
 public:
  explicit BlockParser(std::string_view text) : lines_(split_lines(text)) {}

  std::vector<MdBlock> run() {
    while (i_ < lines_.size()) step();
    flush();
    return std::move(blocks_);
  }

 private:
  void step() {
    const std::string_view line = lines_[i_];
    if (auto fence = FENCE->caps(line)) return code(std::string(fence->group(1)));
    // A blank line ends the open paragraph and leaves no block of its own.
    if (is_blank(line)) return flush(), next();
    if (auto url = image_url(line)) return add(MdBlock{MdBlock::Image{*url}});
    if (auto file = file_link(line)) return add(std::move(*file));
    if (auto heading = HEADING->caps(line)) {
      return add(MdBlock{MdBlock::Heading{static_cast<std::uint8_t>(heading->group(1).size()),
                                          inline_runs(heading->group(2))}});
    }
    // Has to come before the list test, since "- - -" also reads as a bullet whose text is "- -".
    if (RULE->is(line)) return add(MdBlock{MdBlock::Rule{}});
    if (QUOTE->is(line)) return quote();
    // The bar is asked of the header line only, as the separator may go without: "a|b" above "---"
    // is a table. The index check keeps the last line from looking past the end.
    if (line.find('|') != std::string_view::npos && i_ + 1 < lines_.size() &&
        TABLE_SEP->is(lines_[i_ + 1])) {
      return table();
    }
    if (is_item(line)) {
      flush();
      // The list reads as many lines as belong to it and returns the index after them. The line
      // here is an item, so at least one line is used up and the loop in run moves on.
      auto [block, after] = list(lines_, i_);
      blocks_.push_back(std::move(block));
      i_ = after;
      return;
    }
    pending_.push_back(line);
    next();
  }

  void next() { ++i_; }

  void add(MdBlock block) {
    flush();
    blocks_.push_back(std::move(block));
    next();
  }

  // Lines are joined with a space before the inline marks are read, so bold text may begin on one
  // line and end on the next.
  void flush() {
    if (pending_.empty()) return;
    std::string joined;
    for (std::size_t k = 0; k < pending_.size(); ++k) {
      if (k > 0) joined += ' ';
      joined += trim(pending_[k]);
    }
    pending_.clear();
    blocks_.push_back(MdBlock{MdBlock::Paragraph{inline_runs(joined)}});
  }

  void code(std::string lang) {
    flush();
    std::string body;
    // Without a closing fence the code runs to the end of the text. The index then ends one past
    // the line count, which the "less than" test in run allows for.
    std::size_t j = i_ + 1;
    for (; j < lines_.size() && !FENCE->is(lines_[j]); ++j) {
      if (j > i_ + 1) body += '\n';
      body += lines_[j];
    }
    blocks_.push_back(MdBlock{MdBlock::Code{std::move(lang), std::move(body)}});
    i_ = j + 1;
  }

  void quote() {
    flush();
    std::string joined;
    for (; i_ < lines_.size(); ++i_) {
      const auto m = QUOTE->caps(lines_[i_]);
      if (!m) break;
      const std::string_view text = trim(m->group(1));
      // An empty quote line is skipped and does not split the quote: the text before and after it
      // becomes one run of words.
      if (text.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += text;
    }
    blocks_.push_back(MdBlock{MdBlock::Quote{inline_runs(joined)}});
  }

  void table() {
    flush();
    auto header = cell_runs(lines_[i_]);
    // Steps over the header and the separator below it. Rows are kept as they come, with no
    // fitting to the number of header cells.
    i_ += 2;
    std::vector<std::vector<std::vector<MdRun>>> rows;
    for (; i_ < lines_.size(); ++i_) {
      const std::string_view line = lines_[i_];
      if (line.find('|') == std::string_view::npos || is_blank(line)) break;
      rows.push_back(cell_runs(line));
    }
    blocks_.push_back(MdBlock{MdBlock::Table{std::move(header), std::move(rows)}});
  }

  std::vector<std::string_view> lines_;
  std::size_t i_ = 0;
  // Lines of the open paragraph, still untrimmed; flush empties it, and blank lines do not get in.
  std::vector<std::string_view> pending_;
  std::vector<MdBlock> blocks_;
};

}  // namespace

MdRun plain(std::string text) { return MdRun{std::move(text), false, false, false, std::nullopt}; }

// Takes off at most one bar at each end, so "|a|b|" gives a and b. A lone "|" is empty after the
// first cut, which is why the second one tests for that again, and it gives one empty cell.
std::vector<std::string> cells(std::string_view line) {
  line = trim(line);
  if (!line.empty() && line.front() == '|') line.remove_prefix(1);
  if (!line.empty() && line.back() == '|') line.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t bar = line.find('|'); bar != std::string_view::npos; bar = line.find('|', from)) {
    out.emplace_back(trim(slice(line, from, bar)));
    from = bar + 1;
  }
  out.emplace_back(trim(line.substr(from)));
  return out;
}

// Accepts a bare address or the markdown form, but the whole line must be that, and the address
// needs a picture's extension in either case. The alternative text of the markdown form is
// dropped.
std::optional<std::string> image_url(std::string_view line) {
  line = trim(line);
  const auto md = IMAGE_MD->caps(line);
  const std::string_view candidate = md ? md->group(1) : line;
  if (!IMAGE_URL->is(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::optional<MdBlock> file_link(std::string_view line) {
  line = trim(line);
  const auto md = FILE_MD->caps(line);
  const std::string_view address = md ? md->group(2) : line;
  // A picture on the media host fits the file pattern too, so it is turned away here for callers
  // that did not ask image_url first.
  if (!FILE_URL->is(address) || image_url(address)) return std::nullopt;
  // The pattern ensures a dot followed by one to six letters or digits, so "a.tar.GZ" gives "gz"
  // after the lowering.
  std::string ext(address.substr(address.rfind('.') + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<std::string> label;
  if (md) label = std::string(md->group(1));
  return MdBlock{MdBlock::File{std::string(address), std::move(ext), std::move(label)}};
}

std::vector<MdRun> linked(std::string_view text, bool bold, bool italic) {
  std::vector<MdRun> runs;
  std::size_t p = 0;
  for (const auto& m : BARE_URL->all(text)) {
    const std::string_view candidate = shorten_address(m.group(0));
    if (candidate.size() < 5 || candidate.ends_with("://")) continue;
    if (p < m.start()) runs.push_back(styled(slice(text, p, m.start()), bold, italic));
    // Only the link gets the scheme added; the text shown stays as it was typed.
    std::string link = starts_www(candidate) ? "https://" + std::string(candidate)
                                             : std::string(candidate);
    runs.push_back(MdRun{std::string(candidate), bold, italic, false, std::move(link)});
    // Moves on by the shortened length and not to the end of the match, so the punctuation that
    // was cut off appears as plain text after the link.
    p = m.start() + candidate.size();
  }
  if (p < text.size()) runs.push_back(styled(text.substr(p), bold, italic));
  return runs;
}

std::vector<MdRun> inline_runs(std::string_view line) {
  // Found over the whole line first, so that stars, underscores and backticks within an address do
  // not break it up. Links are exempt from this test. A mark that is passed over leaves p alone,
  // and its text later goes through linked as part of the stretch around it.
  const auto addresses = BARE_URL->all(line);
  const auto inside_address = [&](std::size_t at) {
    for (const auto& a : addresses) {
      if (a.start() < at && at < a.end()) return true;
    }
    return false;
  };
  std::vector<MdRun> runs;
  std::size_t p = 0;
  for (const auto& m : INLINE->all(line)) {
    const bool is_link = m.took_part(1);
    if (!is_link && inside_address(m.start())) continue;
    if (p < m.start()) append(runs, linked(slice(line, p, m.start()), false, false));
    if (is_link) {
      runs.push_back(MdRun{std::string(m.group(1)), false, false, false, std::string(m.group(2))});
    } else if (m.took_part(3)) {
      // The inside of bold or italic is searched for addresses only and not for further marks:
      // "**a *b* c**" is one bold run with the inner stars kept.
      append(runs, linked(m.group(3), true, false));
    } else if (m.took_part(4)) {
      runs.push_back(MdRun{std::string(m.group(4)), false, false, true, std::nullopt});
    } else {
      append(runs, linked(m.group(m.took_part(5) ? 5 : 6), false, true));
    }
    p = m.end();
  }
  if (p < line.size()) append(runs, linked(line.substr(p), false, false));
  return runs;
}

// The line at first must be an item, or the list comes back empty with the index unmoved. The
// index returned is that of the first line not used.
std::pair<MdBlock, std::size_t> list(const std::vector<std::string_view>& lines, std::size_t first) {
  const std::string_view f = lines[first];
  const auto first_numbered = ORDERED->caps(f);
  const bool ordered = first_numbered.has_value();
  const std::uint32_t start = ordered ? list_start(first_numbered->group(1)) : 1;
  const std::size_t base = indent_of(f);

  // Holds the indents of the levels now open, growing from bottom to top. Indents of 0, 2, 4, 2, 0
  // give depths 0, 1, 2, 1, 0.
  std::vector<std::size_t> stack;
  std::vector<std::vector<MdRun>> items;
  std::vector<std::uint8_t> depths;
  std::vector<bool> ordered_at;
  std::size_t i = first;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const bool numbered = ORDERED->is(line);
    const auto m = (numbered ? ORDERED : BULLET)->caps(line);
    if (!m) break;
    const std::size_t d = indent_of(line);
    // A change between bullets and numbers ends the list at its own level but not deeper, so a
    // numbered list may hold bullets. That is why the kind is noted for each item.
    if (d <= base && numbered != ordered) break;
    while (!stack.empty() && stack.back() > d) stack.pop_back();
    if (stack.empty() || stack.back() < d) stack.push_back(d);
    // Depth stops at 3, so a fifth level is reported like the fourth.
    depths.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(stack.size() - 1, 3)));
    ordered_at.push_back(numbered);
    std::string text(m->group(numbered ? 2 : 1));
    ++i;
    // A line set in by two spaces that is no item itself continues the item above, joined by one
    // space.
    while (i < lines.size() && lines[i].starts_with("  ") && !is_item(lines[i])) {
      text += ' ';
      text += trim(lines[i]);
      ++i;
    }
    items.push_back(inline_runs(text));
  }
  bool nested = false;
  for (const auto depth : depths) nested = nested || depth != 0;
  // A flat list leaves both vectors empty, so where they are filled they have one entry for each
  // item.
  if (!nested) {
    depths.clear();
    ordered_at.clear();
  }
  return {MdBlock{MdBlock::ListItems{ordered, start, std::move(items), std::move(depths),
                                     std::move(ordered_at)}},
          i};
}

std::vector<MdBlock> parse_blocks(std::string_view text) {
  // Every carriage return goes, not only those before a newline. The parser reads views into this
  // copy, which lives until the blocks, holding strings of their own, are returned.
  std::string without_cr;
  without_cr.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') without_cr += c;
  }
  return BlockParser(without_cr).run();
}

std::vector<MdRun> parse_runs(std::string_view text) {
  std::vector<MdRun> runs;
  bool first = true;
  for (const std::string_view line : split_lines(text)) {
    // The line break goes between lines only, so three lines give two such runs.
    if (!first) runs.push_back(plain("\n"));
    first = false;
    if (const auto heading = HEADING->caps(line)) {
      // The heading's text is one bold run as it stands, with no marks or addresses read in it.
      runs.push_back(MdRun{std::string(heading->group(2)), true, false, false, std::nullopt});
    } else if (const auto bullet = BULLET->caps(line)) {
      // Counts leading spaces only, so a bullet set in by a tab loses its indent, while "  - x"
      // keeps its two spaces before the dot.
      const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
      runs.push_back(plain(std::string(spaces, ' ') + "\u2022 "));
      append(runs, inline_runs(bullet->group(1)));
    } else {
      append(runs, inline_runs(line));
    }
  }
  return runs;
}

}  // namespace vesk::kit::markdown_oracle

