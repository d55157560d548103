#include "src/terminal/render/renderer.h"

#include <algorithm>
#include <span>
#include <tuple>

#include "kit/ffi/codec.h"
#include "kit/ffi/fault.h"
#include "src/terminal/render/classify.h"
#include "src/terminal/render/filter.h"
#include "src/terminal/render/geometry.h"
#include "src/terminal/render/palette.h"
#include "src/terminal/render/prose.h"
#include "src/terminal/render/technical.h"
#include "src/terminal/render/text.h"

namespace kestrin {

namespace terminal_render {

namespace {

using vesk::kit::ffi::Codec;
using vesk::kit::ffi::Writer;

TermBlock render_block(std::span<const std::string> lines, std::span<const std::optional<LineStyle>> styles,
                       bool prose, Highlighter& highlighter, const TerminalPalette& palette) {
  if (prose) return TermBlock::Prose{render_prose(lines, highlighter, palette, styles)};
  return TermBlock::Technical{render_technical(lines, highlighter, palette, styles)};
}

// The raw blocks of a snapshot; zero bytes give none.
std::vector<RawBlock> blocks_of(std::string_view raw, const TerminalPalette& palette) {
  if (raw.empty()) return {};
  Filtered filtered = filter_styled(raw, palette);
  return classify_blocks(std::move(filtered.lines), std::move(filtered.styles));
}

struct BlockLines {
  std::span<const std::string> lines;
  std::span<const std::optional<LineStyle>> styles;  // may be shorter than lines
  bool prose;
};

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
    const std::span<const std::string> lines = filtered_.lines;
    const std::span<const std::optional<LineStyle>> styles = filtered_.styles;
    const std::size_t from = starts_[b].line;
    const std::size_t to = b + 1 < starts_.size() ? starts_[b + 1].line : lines.size();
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
void write_technical(Writer& out, std::span<const std::string> lines, std::span<const std::optional<LineStyle>> styles,
                     Highlighter& highlighter, const TerminalPalette& palette) {
  static_assert(std::tuple_size_v<decltype(TermBlock::Technical::fields())> == 1, "a technical block is its lines");
  out.put_int(vesk::kit::ffi::variant_number<TermBlock, TermBlock::Technical>());
  LineWriter writer(out);
  render_technical(lines, highlighter, palette, styles, writer);
  writer.finish();
}

}  // namespace

TermBlock render_block(const RawBlock& block, Highlighter& highlighter, const TerminalPalette& palette) {
  return render_block(block.lines, block.styles, block.prose, highlighter, palette);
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
    broken_ = true;
    throw;
  }
}

std::vector<TerminalRenderer::Entry> TerminalRenderer::render_ids(std::string_view raw) {
  Blocks fresh;
  std::vector<Entry> out;
  uint32_t count = 0;
  for (terminal_render::RawBlock& block : terminal_render::blocks_of(raw, palette_)) {
    if (const auto it = fresh.find(block); it != fresh.end()) {
      out.push_back(it->second);
      continue;
    }
    if (auto node = blocks_.extract(block)) {
      out.push_back(node.mapped());
      fresh.insert(std::move(node));
      continue;
    }
    auto rendered = std::make_shared<const TermBlock>(terminal_render::render_block(block, highlighter_, palette_));
    Entry entry{next_id_++, std::move(rendered)};
    out.push_back(entry);
    fresh.emplace(std::move(block), std::move(entry));
    ++count;
  }
  blocks_ = std::move(fresh);
  last_rendered_ = count;
  return out;
}

std::vector<TermBlock> TerminalRenderer::render(std::string raw) {
  const std::vector<Entry> entries = locked([&] { return render_ids(raw); });
  std::vector<TermBlock> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(*e.block);
  return out;
}

TermFrame TerminalRenderer::render_frame(std::string raw) {
  // One lock from the memo pass to the update of the handed ids, so that two
  // frames never interleave between them.
  return locked([&] {
    const std::vector<Entry> entries = render_ids(raw);
    TermFrame frame;
    frame.ids.reserve(entries.size());
    std::unordered_set<uint64_t> seen;
    for (const Entry& e : entries) {
      frame.ids.push_back(e.id);
      if (seen.insert(e.id).second && !handed_.contains(e.id)) frame.fresh.push_back(TermFreshBlock{e.id, *e.block});
    }
    handed_ = std::move(seen);
    return frame;
  });
}

void TerminalRenderer::reset_frames() {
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
  return render_written(raw, palette ? *palette : palette_dark());
}

std::optional<LineGeometry> terminal_line_geometry(TermLine line, uint32_t cols, CellMetrics metrics,
                                                   uint32_t default_fg) {
  const auto* text = std::get_if<TermLine::Text>(&line.value);
  if (!text) return std::nullopt;
  return terminal_render::line_geometry(text->spans, text->color, text->row_background, cols, metrics, default_fg);
}

std::vector<CellRect> terminal_block_rects(std::string glyph) {
  const auto c = terminal_render::first_char(glyph);
  return c ? terminal_render::block_rects(*c) : std::vector<CellRect>{};
}

uint32_t terminal_hanging_indent(std::vector<Span> spans) { return terminal_render::hanging_indent(spans); }

TerminalPalette terminal_palette_dark() { return terminal_render::palette_dark(); }
TerminalPalette terminal_palette_light() { return terminal_render::palette_light(); }

}  // namespace kestrin
