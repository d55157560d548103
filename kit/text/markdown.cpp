#include "kit/text/markdown.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kit/text/markdown_shapes.h"
#include "kit/text/markdown_scan.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace vesk::kit::markdown {
namespace {

std::string_view trim(std::string_view s) { return unicode::trim(s); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string_view slice(std::string_view s, std::size_t from, std::size_t to) {
  return s.substr(from, to - from);
}

// Trailing characters of a bare address that belong to the sentence around it.
std::string_view shorten_address(std::string_view candidate) {
  static constexpr std::string_view kTrailing = "!\"'*,.:;?]_}";
  std::size_t open = 0, close = 0;
  for (const char c : candidate) {
    open += c == '(';
    close += c == ')';
  }
  while (!candidate.empty()) {
    const char last = candidate.back();
    if (kTrailing.find(last) != std::string_view::npos) {
      candidate.remove_suffix(1);
      continue;
    }
    if (last == ')' && open < close) {
      candidate.remove_suffix(1);
      --close;
      continue;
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

// What a bare address links to: itself, with "https://" before one that starts "www.".
std::string address_link(std::string_view address) {
  return starts_www(address) ? "https://" + std::string(address) : std::string(address);
}

constexpr std::uint8_t kBold = 1, kItalic = 2, kCode = 4;

std::uint8_t style_of(bool bold, bool italic) {
  return static_cast<std::uint8_t>((bold ? kBold : 0) | (italic ? kItalic : 0));
}

// Where the inline rules put their runs: here as records of their own (braced, as clang 14 makes no aggregate from
// parentheses).
class Records {
 public:
  explicit Records(std::vector<MdRun>& runs) : runs_(runs) {}

  void styled(std::string_view text, bool bold, bool italic) {
    runs_.push_back(MdRun{std::string(text), bold, italic, false, std::nullopt});
  }
  void address(std::string_view address, bool bold, bool italic) {
    runs_.push_back(MdRun{std::string(address), bold, italic, false, address_link(address)});
  }
  void link(std::string_view text, std::string_view target) {
    runs_.push_back(MdRun{std::string(text), false, false, false, std::string(target)});
  }
  void code(std::string_view text) { runs_.push_back(MdRun{std::string(text), false, false, true, std::nullopt}); }

  // Room for the runs the marks of `line` give at the least, so that a line of many marks grows the run list once
  // rather than step by step.
  void expect_marks(std::string_view line) {
    if (line.size() < 64) return;  // a mark takes three bytes or more: too few to matter
    std::size_t marks = 0;
    scan::Marks counter(line);
    while (counter.next()) ++marks;
    if (marks > 16) runs_.reserve(runs_.size() + 2 * marks + 1);
  }

 private:
  std::vector<MdRun>& runs_;
};

std::uint32_t list_start(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 1;
  return value;
}

// The runs of `text` in one style, its bare addresses linked; addresses are only looked for in
// well-formed text, which `valid` says `text` is known to be.
template <class Sink>
void append_linked(Sink& sink, std::string_view text, bool bold, bool italic, bool valid = false) {
  std::size_t p = 0;
  // An address shorter than "www.a" is not linked, so a shorter text has none to look for.
  if (text.size() >= 5 && (valid || utf8::is_valid(text))) {
    scan::Addresses addresses(text);
    while (const auto address = addresses.next()) {
      const std::string_view candidate = shorten_address(slice(text, address->from, address->to));
      if (candidate.size() < 5 || candidate.ends_with("://")) continue;
      if (p < address->from) sink.styled(slice(text, p, address->from), bold, italic);
      sink.address(candidate, bold, italic);
      p = address->from + candidate.size();
    }
  }
  if (p < text.size()) sink.styled(text.substr(p), bold, italic);
}

// The bare addresses of a line, found once: a mark inside one (a link's excepted) is text of the address, and a
// piece of the line that none of them reaches holds no address of its own (an address found in the piece alone
// would be found in the line at the same place, or inside one found there), so it is not searched again. Kept
// when they are few; past that, every piece is searched.
class LineAddresses {
 public:
  explicit LineAddresses(std::string_view line) : walk_(line) {
    while (const auto address = walk_.next()) {
      if (count_ == kKept) {
        next_ = address;
        return;
      }
      kept_[count_++] = *address;
    }
    all_kept_ = true;
  }
  // For rising positions only.
  bool covers(std::size_t at) {
    if (!all_kept_) {
      while (next_ && next_->to <= at) next_ = walk_.next();
      return next_ && next_->from < at;
    }
    while (covering_ < count_ && kept_[covering_].to <= at) ++covering_;
    return covering_ < count_ && kept_[covering_].from < at;
  }
  // For pieces in rising order: whether [from, to) may hold an address.
  bool reach(std::size_t from, std::size_t to) {
    if (!all_kept_) return true;
    while (reaching_ < count_ && kept_[reaching_].to <= from) ++reaching_;
    return reaching_ < count_ && kept_[reaching_].from < to;
  }

 private:
  static constexpr std::size_t kKept = 8;
  scan::Addresses walk_;
  std::array<scan::Span, kKept> kept_;  // the first count_ are set
  std::size_t count_ = 0;
  bool all_kept_ = false;
  std::optional<scan::Span> next_;  // once more than kKept: the walk's next address
  std::size_t covering_ = 0;
  std::size_t reaching_ = 0;
};

template <class Sink>
void append_inline(Sink& sink, std::string_view line) {
  if (!utf8::is_valid(line)) return append_linked(sink, line, false, false);
  sink.expect_marks(line);
  LineAddresses addresses(line);
  // A piece of the line in one style, its addresses linked when the line has any there.
  const auto piece = [&](std::size_t from, std::size_t to, bool bold, bool italic) {
    const std::string_view text = slice(line, from, to);
    if (addresses.reach(from, to)) return append_linked(sink, text, bold, italic, true);
    if (!text.empty()) sink.styled(text, bold, italic);
  };
  const auto text_of = [&](scan::Span span) { return slice(line, span.from, span.to); };
  std::size_t p = 0;
  scan::Marks marks(line);
  while (const auto mark = marks.next()) {
    const bool is_link = mark->kind == scan::Mark::Kind::Link;
    if (!is_link && addresses.covers(mark->whole.from)) continue;
    if (p < mark->whole.from) piece(p, mark->whole.from, false, false);
    switch (mark->kind) {
      case scan::Mark::Kind::Link: sink.link(text_of(mark->text), text_of(mark->target)); break;
      case scan::Mark::Kind::Bold: piece(mark->text.from, mark->text.to, true, false); break;
      case scan::Mark::Kind::Code: sink.code(text_of(mark->text)); break;
      case scan::Mark::Kind::Italic: piece(mark->text.from, mark->text.to, false, true); break;
    }
    p = mark->whole.to;
  }
  if (p < line.size()) piece(p, line.size(), false, false);
}

// Run lists made one after another: each is gathered in one list kept for the whole parse, then moved into a
// list of its own exact size, so that a paragraph of many runs allocates its list once rather than step by step.
class RunLists {
 public:
  std::vector<MdRun> of(std::string_view line) {
    gathered_.clear();
    Records records(gathered_);
    append_inline(records, line);
    return {std::make_move_iterator(gathered_.begin()), std::make_move_iterator(gathered_.end())};
  }

 private:
  std::vector<MdRun> gathered_;
};

std::size_t indent_of(std::string_view line) { return line.size() - unicode::trim_start(line).size(); }

bool is_item(std::string_view line) { return shapes::bullet(line) || shapes::ordered(line); }

std::vector<std::vector<MdRun>> cell_runs(std::string_view line, RunLists& run_lists) {
  std::vector<std::vector<MdRun>> out;
  for (const auto& cell : cells(line)) out.push_back(run_lists.of(cell));
  return out;
}

std::pair<MdBlock, std::size_t> list_of(const std::vector<std::string_view>& lines, std::size_t first,
                                        RunLists& run_lists);

// The line feeds of a text, counted eight bytes at a time.
std::size_t line_feeds_in(std::string_view text) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL, kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  std::size_t count = 0, at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t x = word ^ kFeeds;  // a zero byte for each line feed
    const std::uint64_t zero_bytes = ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;  // a 1 at each one's bottom
    count += static_cast<std::size_t>((zero_bytes * 0x0101010101010101ULL) >> 56);
  }
  for (; at < text.size(); ++at) count += text[at] == '\n';
  return count;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  // Counted first: a list grown step by step holds its old and new blocks at once, three slots a line.
  std::vector<std::string_view> lines;
  lines.reserve(line_feeds_in(text) + 1);
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
    lines.push_back(slice(text, from, at));
    from = at + 1;
  }
  lines.push_back(text.substr(from));
  return lines;
}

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
    if (auto fence = shapes::fence(line)) return code(std::string(*fence));
    if (is_blank(line)) return flush(), next();
    if (auto url = image_url(line)) return add(MdBlock{MdBlock::Image{*url}});
    if (auto file = file_link(line)) return add(std::move(*file));
    if (auto heading = shapes::heading(line)) {
      return add(MdBlock{MdBlock::Heading{static_cast<std::uint8_t>(heading->level),
                                          run_lists_.of(heading->text)}});
    }
    if (shapes::rule(line)) return add(MdBlock{MdBlock::Rule{}});
    if (shapes::quote(line)) return quote();
    if (line.find('|') != std::string_view::npos && i_ + 1 < lines_.size() &&
        shapes::table_separator(lines_[i_ + 1])) {
      return table();
    }
    if (is_item(line)) {
      flush();
      auto [block, after] = list_of(lines_, i_, run_lists_);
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

  void flush() {
    if (pending_.empty()) return;
    if (pending_.size() == 1) {
      blocks_.push_back(MdBlock{MdBlock::Paragraph{run_lists_.of(trim(pending_[0]))}});
      pending_.clear();
      return;
    }
    joined_.clear();
    for (std::size_t k = 0; k < pending_.size(); ++k) {
      if (k > 0) joined_ += ' ';
      joined_ += trim(pending_[k]);
    }
    pending_.clear();
    blocks_.push_back(MdBlock{MdBlock::Paragraph{run_lists_.of(joined_)}});
  }

  void code(std::string lang) {
    flush();
    std::string body;
    std::size_t j = i_ + 1;
    for (; j < lines_.size() && !shapes::fence(lines_[j]); ++j) {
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
      const auto m = shapes::quote(lines_[i_]);
      if (!m) break;
      const std::string_view text = trim(*m);
      if (text.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += text;
    }
    blocks_.push_back(MdBlock{MdBlock::Quote{run_lists_.of(joined)}});
  }

  void table() {
    flush();
    auto header = cell_runs(lines_[i_], run_lists_);
    i_ += 2;
    std::vector<std::vector<std::vector<MdRun>>> rows;
    for (; i_ < lines_.size(); ++i_) {
      const std::string_view line = lines_[i_];
      if (line.find('|') == std::string_view::npos || is_blank(line)) break;
      rows.push_back(cell_runs(line, run_lists_));
    }
    blocks_.push_back(MdBlock{MdBlock::Table{std::move(header), std::move(rows)}});
  }

  std::vector<std::string_view> lines_;
  std::size_t i_ = 0;
  std::vector<std::string_view> pending_;
  std::string joined_;
  RunLists run_lists_;
  std::vector<MdBlock> blocks_;
};

}  // namespace

MdRun plain(std::string text) { return MdRun{std::move(text), false, false, false, std::nullopt}; }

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

std::optional<std::string> image_url(std::string_view line) {
  line = trim(line);
  const std::string_view candidate = shapes::markdown_image(line).value_or(line);
  if (!shapes::image_address(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::optional<MdBlock> file_link(std::string_view line) {
  line = trim(line);
  const auto md = shapes::markdown_file(line);
  const std::string_view address = md ? md->address : line;
  if (!shapes::file_address(address) || image_url(address)) return std::nullopt;
  std::string ext(address.substr(address.rfind('.') + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<std::string> label;
  if (md) label = std::string(md->label);
  return MdBlock{MdBlock::File{std::string(address), std::move(ext), std::move(label)}};
}

std::vector<MdRun> linked(std::string_view text, bool bold, bool italic) {
  std::vector<MdRun> runs;
  Records records(runs);
  append_linked(records, text, bold, italic);
  return runs;
}

std::vector<MdRun> inline_runs(std::string_view line) {
  std::vector<MdRun> runs;
  Records records(runs);
  append_inline(records, line);
  return runs;
}

std::pair<MdBlock, std::size_t> list(const std::vector<std::string_view>& lines, std::size_t first) {
  RunLists run_lists;
  return list_of(lines, first, run_lists);
}

namespace {

std::pair<MdBlock, std::size_t> list_of(const std::vector<std::string_view>& lines, std::size_t first,
                                        RunLists& run_lists) {
  const std::string_view f = lines[first];
  const auto first_numbered = shapes::ordered(f);
  const bool ordered = first_numbered.has_value();
  const std::uint32_t start = ordered ? list_start(first_numbered->digits) : 1;
  const std::size_t base = indent_of(f);

  struct Item {
    bool numbered;
    std::string_view text;
    std::size_t indent;
    std::size_t after;  // the line after the item and its continuation lines
  };
  const auto item_at = [&](std::size_t i) -> std::optional<Item> {
    if (i >= lines.size()) return std::nullopt;
    const auto number = shapes::ordered(lines[i]);
    const bool numbered = number.has_value();
    const auto text = numbered ? std::optional(number->text) : shapes::bullet(lines[i]);
    if (!text) return std::nullopt;
    const std::size_t indent = indent_of(lines[i]);
    if (indent <= base && numbered != ordered) return std::nullopt;
    std::size_t after = i + 1;
    while (after < lines.size() && lines[after].starts_with("  ") && !is_item(lines[after])) ++after;
    return Item{numbered, *text, indent, after};
  };
  // Found first, so that a list of many items fills its lists once.
  std::vector<Item> found;
  for (auto item = item_at(first); item; item = item_at(item->after)) found.push_back(*item);

  std::vector<std::size_t> stack;
  std::vector<std::vector<MdRun>> items;
  std::vector<std::uint8_t> depths;
  std::vector<bool> ordered_at;
  items.reserve(found.size());
  depths.reserve(found.size());
  ordered_at.reserve(found.size());
  std::size_t i = first;
  for (const Item& item : found) {
    while (!stack.empty() && stack.back() > item.indent) stack.pop_back();
    if (stack.empty() || stack.back() < item.indent) stack.push_back(item.indent);
    depths.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(stack.size() - 1, 3)));
    ordered_at.push_back(item.numbered);
    if (i + 1 == item.after) {
      items.push_back(run_lists.of(item.text));
    } else {
      std::string text(item.text);
      for (std::size_t k = i + 1; k < item.after; ++k) {
        text += ' ';
        text += trim(lines[k]);
      }
      items.push_back(run_lists.of(text));
    }
    i = item.after;
  }
  bool nested = false;
  for (const auto depth : depths) nested = nested || depth != 0;
  if (!nested) {
    depths.clear();
    ordered_at.clear();
  }
  return {MdBlock{MdBlock::ListItems{ordered, start, std::move(items), std::move(depths),
                                     std::move(ordered_at)}},
          i};
}

}  // namespace

std::vector<MdBlock> parse_blocks(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return BlockParser(text).run();
  std::string without_cr;
  without_cr.reserve(text.size());
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t cr = std::min(text.find('\r', from), text.size());
    without_cr.append(text.substr(from, cr - from));
    from = cr + 1;
  }
  return BlockParser(without_cr).run();
}

static_assert(sizeof(RunList::Piece) == 12);

namespace {

// Where the inline rules put their runs for a run list: as places in its text.
class Pieces {
 public:
  Pieces(std::string_view text, std::vector<RunList::Piece>& pieces) : text_(text), pieces_(pieces) {}

  void styled(std::string_view text, bool bold, bool italic) {
    add(RunList::Piece::Kind::Text, text, style_of(bold, italic));
  }
  void address(std::string_view address, bool bold, bool italic) {
    add(RunList::Piece::Kind::Address, address, style_of(bold, italic));
  }
  // Kept from the start of the text to the end of the target: the text ends at its first "]", the target starts
  // after the "](" that follows.
  void link(std::string_view text, std::string_view target) {
    pieces_.push_back({place(text.data()), place(target.data() + target.size()), RunList::Piece::Kind::Link, 0});
  }
  void code(std::string_view text) { add(RunList::Piece::Kind::Text, text, kCode); }
  void expect_marks(std::string_view) {}  // a piece is small: the list grows as it goes
  // The spaces before a bullet, which its run gives back with the bullet.
  void bullet(std::string_view spaces) { add(RunList::Piece::Kind::Bullet, spaces, 0); }
  void heading(std::string_view text) { add(RunList::Piece::Kind::Text, text, kBold); }

 private:
  std::uint32_t place(const char* at) const { return static_cast<std::uint32_t>(at - text_.data()); }
  void add(RunList::Piece::Kind kind, std::string_view text, std::uint8_t style) {
    pieces_.push_back({place(text.data()), place(text.data() + text.size()), kind, style});
  }

  std::string_view text_;
  std::vector<RunList::Piece>& pieces_;
};

}  // namespace

RunList::RunList(std::string text) : text_(std::move(text)) {
  if (text_.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("markdown text too long");
  const std::string_view whole(text_);
  Pieces pieces(whole, pieces_);
  for (std::size_t from = 0; from <= whole.size();) {
    const std::size_t end = std::min(whole.find('\n', from), whole.size());
    const std::string_view line = slice(whole, from, end);
    if (from > 0) ++line_breaks_;
    from = end + 1;
    if (const auto heading = shapes::heading(line)) {
      pieces.heading(heading->text);
    } else if (const auto bullet = shapes::bullet(line)) {
      pieces.bullet(line.substr(0, std::min(line.find_first_not_of(' '), line.size())));
      append_inline(pieces, *bullet);
    } else {
      append_inline(pieces, line);
    }
  }
}

std::vector<MdRun> RunList::records() const {
  std::vector<MdRun> out(size());
  Walk walk(*this);
  for (MdRun& run : out) walk.next(run);  // next() sets every field anew
  return out;
}

bool RunList::Walk::next(MdRun& run) {
  const std::string_view text(list_.text_);
  const bool pieces_left = piece_ < list_.pieces_.size();
  // The line breaks before the next piece, each found once: the next line feed is kept until it is given.
  const std::size_t until = pieces_left ? list_.pieces_[piece_].from : text.size();
  if (!feed_known_ || feed_ < searched_) {
    feed_ = std::min(text.find('\n', searched_), text.size());
    feed_known_ = true;
  }
  if (feed_ < until) {
    searched_ = feed_ + 1;
    run.text.assign("\n");
    run.bold = run.italic = run.code = false;
    run.link.reset();
    return true;
  }
  if (!pieces_left) return false;
  const Piece& piece = list_.pieces_[piece_++];
  searched_ = piece.from;
  list_.make(piece, run);
  return true;
}

void RunList::make(const Piece& piece, MdRun& run) const {
  const std::string_view text = slice(text_, piece.from, piece.to);
  run.bold = (piece.style & kBold) != 0;
  run.italic = (piece.style & kItalic) != 0;
  run.code = (piece.style & kCode) != 0;
  run.link.reset();
  switch (piece.kind) {
    case Piece::Kind::Text: run.text.assign(text); break;
    case Piece::Kind::Address:
      run.text.assign(text);
      run.link = address_link(text);
      break;
    case Piece::Kind::Link: {
      const std::size_t close = text.find(']');
      run.text.assign(text.substr(0, close));
      run.link = std::string(text.substr(close + 2));
      break;
    }
    case Piece::Kind::Bullet:
      run.text.assign(text);
      run.text += "\u2022 ";
      break;
  }
}

std::vector<MdRun> parse_runs(std::string_view text) { return RunList(std::string(text)).records(); }

}  // namespace vesk::kit::markdown

namespace vesk::kit {

std::vector<MdBlock> markdown_blocks(const std::string& text) { return markdown::parse_blocks(text); }
std::vector<MdRun> markdown_inline(const std::string& line) { return markdown::inline_runs(line); }
markdown::RunList markdown_runs(std::string text) { return markdown::RunList(std::move(text)); }

ffi::Encoded<std::vector<MdRun>> markdown_runs_written(std::string text) {
  ffi::Writer w;
  ffi::Codec<markdown::RunList>::write(w, markdown::RunList(std::move(text)));
  return ffi::Encoded<std::vector<MdRun>>(std::move(w));
}

}  // namespace vesk::kit

namespace vesk::kit::ffi {

void Codec<markdown::RunList>::write(Writer& w, const markdown::RunList& runs) {
  w.put_length(runs.size());
  markdown::RunList::Walk walk(runs);
  MdRun run;
  while (walk.next(run)) Codec<MdRun>::write(w, run);
}

}  // namespace vesk::kit::ffi
