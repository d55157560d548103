/*
 * Renders terminal snapshots into blocks, as objects or directly as encoded bytes. SnapshotBlocks
 * filters the raw text and splits it into prose and technical blocks, which the free functions
 * render afresh on each call. TerminalRenderer instead keeps the rendered blocks of the latest
 * snapshot by key, each with an id, so that a frame carries in full only blocks the frame before
 * did not have. The memo, the id counter and the set of handed ids belong together and are used
 * under one lock.
 */
#include "src/terminal/render/renderer.h"

#include <malloc.h>

#include <algorithm>
#include <span>
#include <tuple>

#include "kit/ffi/codec.h"
#include "kit/ffi/fault.h"
#include "kit/process/lasting.h"
#include "src/terminal/render/classify.h"
#include "src/terminal/render/filter.h"
#include "src/terminal/render/geometry.h"
#include "src/terminal/render/memo_key.h"
#include "src/terminal/render/palette.h"
#include "src/terminal/render/prose.h"
#include "src/terminal/render/technical.h"
#include "src/terminal/render/text.h"

namespace kestrin {

namespace terminal_render {

namespace {

using vesk::kit::ffi::Codec;
using vesk::kit::ffi::Writer;

TermBlock render_block(std::span<const std::string_view> lines, std::span<const std::optional<LineStyle>> styles,
                       bool prose, Highlighter& highlighter, const TerminalPalette& palette) {
  if (prose) return TermBlock::Prose{render_prose(lines, highlighter, palette, styles)};
  return TermBlock::Technical{render_technical(lines, highlighter, palette, styles)};
}

// Views into a SnapshotBlocks, valid only while that object lives.
struct BlockLines {
  std::span<const std::string_view> lines;
  std::span<const std::optional<LineStyle>> styles;  // may be shorter than lines
  bool prose;
};

}  // namespace

void give_back(std::size_t input_bytes) {
  // Freed memory can stay in the process's heap; malloc_trim hands it back to the system. It takes
  // time, so small inputs skip it.
  if (input_bytes >= kGiveBackAfterBytes) ::malloc_trim(0);
}

namespace {

// A snapshot's blocks, each read in place from the filtered lines: without a memo no block needs a list of its own.
class SnapshotBlocks {
 public:
  SnapshotBlocks(std::string_view raw, const TerminalPalette& palette) {
    if (raw.empty()) return;  // zero bytes give no block
    filtered_ = filter_styled(raw, palette);
    starts_ = block_starts(filtered_.lines);
  }

  std::size_t size() const { return starts_.size(); }

  BlockLines operator[](std::size_t b) const {
    const std::span<const std::string_view> lines = filtered_.lines;
    const std::span<const std::optional<LineStyle>> styles = filtered_.styles;
    const std::size_t from = starts_[b].line;
    // A block ends where the next one starts, and the last at the end of the lines: starts 0 and 4
    // in 10 lines give [0, 4) and [4, 10).
    const std::size_t to = b + 1 < starts_.size() ? starts_[b + 1].line : lines.size();
    // The style list may end inside or before the block. With 6 styles, block [4, 10) gets entries
    // 4 and 5, while block [7, 10) gets none; the test against `from` keeps subspan from starting
    // past the end of the list.
    const std::size_t styled_to = std::min(to, styles.size());
    return {lines.subspan(from, to - from), from < styled_to ? styles.subspan(from, styled_to - from) : styles.first(0),
            starts_[b].prose};
  }

 private:
  Filtered filtered_;
  std::vector<BlockStart> starts_;
};

// Writes each line of a technical block as it is settled, and their count before them once it is known.
class LineWriter final : public LineSink {
 public:
  // The position is taken before the placeholder is written, so finish can put the real count
  // there. Without a call to finish after the last line, the count stays 0.
  explicit LineWriter(Writer& out) : out_(out), count_at_(out.length()) { out_.put_length(0); }
  void put(TermLine line) override {
    Codec<TermLine>::write(out_, line);
    ++count_;
  }
  void finish() { out_.put_length_at(count_at_, count_); }

 private:
  Writer& out_;
  const std::size_t count_at_;
  std::size_t count_ = 0;
};

// A technical block written as TermBlock::Technical is, line by line: a block of many lines is never held whole.
void write_technical(Writer& out, std::span<const std::string_view> lines, std::span<const std::optional<LineStyle>> styles,
                     Highlighter& highlighter, const TerminalPalette& palette) {
  // The variant number, a count and the lines are the whole encoding only while the lines are the
  // sole field. Another field would have to be written here as well, so adding one stops the
  // build.
  static_assert(std::tuple_size_v<decltype(TermBlock::Technical::fields())> == 1, "a technical block is its lines");
  out.put_int(vesk::kit::ffi::variant_number<TermBlock, TermBlock::Technical>());
  LineWriter writer(out);
  render_technical(lines, highlighter, palette, styles, writer);
  writer.finish();
}

const TermLine& blank_line() {
  static const TermLine& blank = *vesk::kit::make_lasting<TermLine>(TermLine::Text{});
  return blank;
}

// Keeps a technical block's lines but its plain blank lines, which it counts where they stand.
class KeepingSink final : public LineSink {
 public:
  void put(TermLine line) override {
    // Only a line equal to the default one is counted as blank; an empty line with a background or
    // any other field set is kept whole.
    if (line != blank_line()) {
      lines_.push_back(std::move(line));
    } else if (!blanks_.empty() && blanks_.back().first == lines_.size()) {
      ++blanks_.back().second;
    } else {
      // The first number is how many kept lines stand before the blanks, the second how many
      // blanks follow there. A, blank, blank, B, blank is stored as A, B with (1, 2) and (2, 1).
      blanks_.emplace_back(lines_.size(), 1);
    }
  }
  KeptBlock take() { return KeptBlock(TermBlock::Technical{std::move(lines_)}, std::move(blanks_)); }

 private:
  std::vector<TermLine> lines_;
  std::vector<std::pair<std::size_t, std::size_t>> blanks_;
};

// Prose is kept as rendered; only technical blocks go through the sink that folds blank lines.
KeptBlock keep_block(const BlockLines& block, Highlighter& highlighter, const TerminalPalette& palette) {
  if (block.prose) return KeptBlock(TermBlock::Prose{render_prose(block.lines, highlighter, palette, block.styles)});
  KeepingSink sink;
  render_technical(block.lines, highlighter, palette, block.styles, sink);
  return sink.take();
}

}  // namespace

template <class Put>
void KeptBlock::for_each_line(const std::vector<TermLine>& kept, Put&& put) const {
  // Puts the lines back in their first order, relying on blanks_ being sorted by position, as
  // KeepingSink builds it. The loop goes one step past the last kept line so that blanks at the
  // end come out too: A, B with (1, 2) and (2, 1) gives A, blank, blank, B, blank.
  auto blanks = blanks_.begin();
  for (std::size_t i = 0; i <= kept.size(); ++i) {
    for (; blanks != blanks_.end() && blanks->first == i; ++blanks) {
      for (std::size_t n = 0; n < blanks->second; ++n) put(blank_line());
    }
    if (i < kept.size()) put(kept[i]);
  }
}

TermBlock KeptBlock::block() const {
  const auto* technical = std::get_if<TermBlock::Technical>(&block_.value);
  // With no blanks folded, the held block is already complete and is copied as it is.
  if (technical == nullptr || blanks_.empty()) return block_;
  std::size_t count = technical->lines.size();
  for (const auto& blanks : blanks_) count += blanks.second;
  TermBlock::Technical out;
  out.lines.reserve(count);
  for_each_line(technical->lines, [&](const TermLine& line) { out.lines.push_back(line); });
  return out;
}

void KeptBlock::write(Writer& out) const {
  const auto* technical = std::get_if<TermBlock::Technical>(&block_.value);
  if (technical == nullptr || blanks_.empty()) return Codec<TermBlock>::write(out, block_);
  static_assert(std::tuple_size_v<decltype(TermBlock::Technical::fields())> == 1, "a technical block is its lines");
  out.put_int(vesk::kit::ffi::variant_number<TermBlock, TermBlock::Technical>());
  // The count must include the folded blanks, as they are written out one by one below. It is
  // known beforehand here, so no placeholder is needed.
  std::size_t count = technical->lines.size();
  for (const auto& blanks : blanks_) count += blanks.second;
  out.put_length(count);
  for_each_line(technical->lines, [&](const TermLine& line) { Codec<TermLine>::write(out, line); });
}

TermBlock render_block(const RawBlock& block, Highlighter& highlighter, const TerminalPalette& palette) {
  const std::vector<std::string_view> lines(block.lines.begin(), block.lines.end());
  return render_block(lines, block.styles, block.prose, highlighter, palette);
}

std::vector<TermBlock> render(std::string_view raw, const TerminalPalette& palette) {
  Highlighter highlighter(palette);
  const SnapshotBlocks blocks(raw, palette);
  std::vector<TermBlock> out;
  out.reserve(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const BlockLines block = blocks[b];
    out.push_back(render_block(block.lines, block.styles, block.prose, highlighter, palette));
  }
  return out;
}

vesk::kit::ffi::Encoded<std::vector<TermBlock>> render_written(std::string_view raw, const TerminalPalette& palette) {
  Highlighter highlighter(palette);
  const SnapshotBlocks blocks(raw, palette);
  Writer out;
  // The bytes must be those that encoding render's result would give: the block count, then each
  // block. Writing as it goes holds at most one rendered prose block at a time, and technical
  // blocks leave line by line.
  out.put_length(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const BlockLines block = blocks[b];
    if (block.prose) {
      Codec<TermBlock>::write(out, TermBlock::Prose{render_prose(block.lines, highlighter, palette, block.styles)});
    } else {
      write_technical(out, block.lines, block.styles, highlighter, palette);
    }
  }
  return vesk::kit::ffi::Encoded<std::vector<TermBlock>>(std::move(out));
}

}  // namespace terminal_render

// The highlighter is given the member, as the parameter has been moved from by then. Members are
// built in the order of their declaration, so palette_ must be declared before highlighter_.
TerminalRenderer::TerminalRenderer(TerminalPalette palette)
    : palette_(std::move(palette)), highlighter_(palette_) {}

vesk::kit::ffi::Ref<TerminalRenderer> TerminalRenderer::create(std::optional<TerminalPalette> palette) {
  return vesk::kit::ffi::make_ref<TerminalRenderer>(palette ? std::move(*palette) : terminal_render::palette_dark());
}

// Runs `f` under the memo's lock. A call that fails part-way leaves the memo
// unusable: every later call fails rather than read a half-updated memo.
template <class F>
auto TerminalRenderer::locked(F&& f) {
  std::lock_guard lock(mu_);
  if (broken_) throw vesk::kit::ffi::Fault("renderer memo");
  try {
    return f();
  } catch (...) {
    // Set on any exception, whatever threw it, because the memo, the handed ids or the count may
    // be only partly updated by then.
    broken_ = true;
    throw;
  }
}

// Takes no lock itself, so callers must run it inside locked. Each block of the snapshot is moved
// from the old memo to a new one or rendered into it, and what is left in the old one goes at the
// swap. The memo thus holds the latest snapshot's blocks only, and a block that vanishes for one
// snapshot comes back under a new id.
std::vector<TerminalRenderer::Entry> TerminalRenderer::render_ids(std::string_view raw) {
  const terminal_render::SnapshotBlocks blocks(raw, palette_);
  Blocks fresh;
  std::vector<Entry> out;
  out.reserve(blocks.size());
  uint32_t count = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const terminal_render::BlockLines block = blocks[b];
    std::string key = terminal_render::block_key(block.prose, block.lines, block.styles);
    // Must come before the look into blocks_: a block that repeats within the snapshot has already
    // been moved out of there, and would otherwise be rendered again under a second id.
    if (const auto it = fresh.find(key); it != fresh.end()) {
      out.push_back(it->second);
      continue;
    }
    if (auto node = blocks_.extract(key)) {
      // Read before the node is moved into the new memo. Moving the node carries its key and block
      // across without copying them.
      out.push_back(node.mapped());
      fresh.insert(std::move(node));
      continue;
    }
    Entry entry{next_id_++, std::make_shared<const terminal_render::KeptBlock>(
                                terminal_render::keep_block(block, highlighter_, palette_))};
    out.push_back(entry);
    fresh.emplace(std::move(key), std::move(entry));
    ++count;
  }
  blocks_ = std::move(fresh);
  // Counts the blocks rendered in this pass, leaving out those reused or repeated.
  last_rendered_ = count;
  return out;
}

TerminalRenderer::Frame TerminalRenderer::next_frame(std::string_view raw) {
  const std::vector<Entry> entries = render_ids(raw);
  Frame frame;
  frame.ids.reserve(entries.size());
  std::unordered_set<uint64_t> seen;
  for (const Entry& e : entries) {
    frame.ids.push_back(e.id);
    // ids lists repeats, while fresh takes a block once. After a frame with ids 1 and 2, a
    // snapshot giving 2, 3, 3 has those three ids but only block 3 as fresh. The test is against
    // the ids handed over, not the memo, since a call to render may have put a block there that no
    // frame has carried.
    if (seen.insert(e.id).second && !handed_.contains(e.id)) frame.fresh.push_back(e);
  }
  // Replaced rather than added to, so it holds the ids of the latest frame alone.
  handed_ = std::move(seen);
  return frame;
}

std::vector<TermBlock> TerminalRenderer::render(std::string raw) {
  // Only the memo pass needs the lock. The entries share ownership of blocks that do not change,
  // so they stay valid even if another call replaces the memo while they are copied out.
  const std::vector<Entry> entries = locked([&] { return render_ids(raw); });
  std::vector<TermBlock> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.block->block());
  return out;
}

vesk::kit::ffi::Encoded<std::vector<TermBlock>> TerminalRenderer::render_written(std::string raw) {
  vesk::kit::ffi::Writer out;
  {
    // The scope frees the entry list before give_back runs, so that its memory can be returned
    // too.
    const std::vector<Entry> entries = locked([&] { return render_ids(raw); });
    out.put_length(entries.size());
    for (const Entry& e : entries) e.block->write(out);
  }
  terminal_render::give_back(raw.size());
  return vesk::kit::ffi::Encoded<std::vector<TermBlock>>(std::move(out));
}

// One lock from the memo pass to the update of the handed ids and the frame made, so that two frames never
// interleave between them, and a frame that fails part-way leaves the memo unusable.
TermFrame TerminalRenderer::render_frame(std::string raw) {
  return locked([&] {
    Frame next = next_frame(raw);
    TermFrame frame;
    frame.ids = std::move(next.ids);
    frame.fresh.reserve(next.fresh.size());
    for (const Entry& e : next.fresh) frame.fresh.push_back(TermFreshBlock{e.id, e.block->block()});
    return frame;
  });
}

vesk::kit::ffi::Encoded<TermFrame> TerminalRenderer::render_frame_written(std::string raw) {
  // The fields are written by hand below in their declared order; a field added to either type
  // stops the build until it is written here as well.
  static_assert(std::tuple_size_v<decltype(TermFrame::fields())> == 2, "a frame is its ids, then its fresh blocks");
  static_assert(std::tuple_size_v<decltype(TermFreshBlock::fields())> == 2, "a fresh block is its id, then itself");
  return locked([&] {
    const Frame next = next_frame(raw);
    vesk::kit::ffi::Writer out;
    vesk::kit::ffi::Codec<std::vector<uint64_t>>::write(out, next.ids);
    out.put_length(next.fresh.size());
    for (const Entry& e : next.fresh) {
      vesk::kit::ffi::Codec<uint64_t>::write(out, e.id);
      e.block->write(out);
    }
    return vesk::kit::ffi::Encoded<TermFrame>(std::move(out));
  });
}

void TerminalRenderer::reset_frames() {
  // The next frame then carries all its blocks in full. The memo stays, so blocks still in it keep
  // their ids and are not rendered again.
  locked([&] { handed_.clear(); });
}

uint32_t TerminalRenderer::last_rendered() {
  return locked([&] { return last_rendered_; });
}

std::vector<TermBlock> terminal_render::render_snapshot(std::string raw, std::optional<TerminalPalette> palette) {
  return render(raw, palette ? *palette : palette_dark());
}

vesk::kit::ffi::Encoded<std::vector<TermBlock>> terminal_render::render_snapshot_written(
    std::string raw, std::optional<TerminalPalette> palette) {
  auto written = render_written(raw, palette ? *palette : palette_dark());
  terminal_render::give_back(raw.size());
  return written;
}

std::optional<LineGeometry> terminal_line_geometry(TermLine line, uint32_t cols, CellMetrics metrics,
                                                   uint32_t default_fg) {
  const auto* text = std::get_if<TermLine::Text>(&line.value);
  // Geometry exists for text lines only; the other kinds give none.
  if (!text) return std::nullopt;
  return terminal_render::line_geometry(text->spans, text->color, text->row_background, cols, metrics, default_fg);
}

std::vector<CellRect> terminal_block_rects(std::string glyph) {
  // Only the first character of the glyph counts, and an empty string gives no rectangles.
  const auto c = terminal_render::first_char(glyph);
  return c ? terminal_render::block_rects(*c) : std::vector<CellRect>{};
}

uint32_t terminal_hanging_indent(std::vector<Span> spans) { return terminal_render::hanging_indent(spans); }

TerminalPalette terminal_palette_dark() { return terminal_render::palette_dark(); }
TerminalPalette terminal_palette_light() { return terminal_render::palette_light(); }

}  // namespace kestrin
