// The transcript renderer's entry points: the whole pipeline over one snapshot
// (filter, classify, render each block), and TerminalRenderer, whose memo lets
// a stream of snapshots reuse the blocks that did not change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/ffi/codec.h"
#include "kit/ffi/object.h"
#include "kit/keyed_hash.h"
#include "src/terminal/render/highlight.h"
#include "src/terminal/render/lines.h"
#include "src/terminal/render/memo_key.h"
#include "src/terminal/render/terminal_render.api.h"

namespace kestrin {

namespace terminal_render {
TermBlock render_block(const RawBlock& block, Highlighter& highlighter, const TerminalPalette& palette);
std::vector<TermBlock> render(std::string_view raw, const TerminalPalette& palette);
// The same blocks written as the export hands them over, each technical line as soon as it is settled: a snapshot
// of many short lines is never held as records, which take ten times its bytes.
vesk::kit::ffi::Encoded<std::vector<TermBlock>> render_written(std::string_view raw, const TerminalPalette& palette);
// A snapshot of at least this many bytes leaves the allocator keeping the pages its rendering freed (the heap grew
// past the point glibc trims back by itself): give_back returns them to the system after such a call, so that the
// process holds no more than it did before it.
inline constexpr std::size_t kGiveBackAfterBytes = std::size_t{1} << 20;
void give_back(std::size_t input_bytes);
// The pipeline without a memo; no palette means the dark one.
std::vector<TermBlock> render_snapshot(std::string raw, std::optional<TerminalPalette> palette);
// The export terminal_render: render_snapshot, written.
vesk::kit::ffi::Encoded<std::vector<TermBlock>> render_snapshot_written(std::string raw,
                                                                        std::optional<TerminalPalette> palette);

// A rendered block as the memo keeps it: a technical block's plain blank lines are counted where they stand, not
// listed, so that a run of many of them holds no record each.
class KeptBlock {
 public:
  explicit KeptBlock(TermBlock::Prose prose) : block_(std::move(prose)) {}
  KeptBlock(TermBlock::Technical lines_but_blanks, std::vector<std::pair<std::size_t, std::size_t>> blanks)
      : block_(std::move(lines_but_blanks)), blanks_(std::move(blanks)) {}

  TermBlock block() const;
  void write(vesk::kit::ffi::Writer& out) const;

 private:
  template <class Put>
  void for_each_line(const std::vector<TermLine>& kept, Put&& put) const;

  TermBlock block_;
  std::vector<std::pair<std::size_t, std::size_t>> blanks_;  // {before which kept line, how many blank lines}
};
}  // namespace terminal_render

class TerminalRenderer : public vesk::kit::ffi::Object {
 public:
  explicit TerminalRenderer(TerminalPalette palette);
  static vesk::kit::ffi::Ref<TerminalRenderer> create(std::optional<TerminalPalette> palette);

  std::vector<TermBlock> render(std::string raw);
  TermFrame render_frame(std::string raw);
  // The same, written as the exports hand them over: no block is copied to records on the way.
  vesk::kit::ffi::Encoded<std::vector<TermBlock>> render_written(std::string raw);
  vesk::kit::ffi::Encoded<TermFrame> render_frame_written(std::string raw);
  void reset_frames();
  uint32_t last_rendered();

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<const terminal_render::KeptBlock> block;
  };
  using Blocks = vesk::kit::KeyedMap<std::string, Entry>;  // by terminal_render::block_key
  struct Frame {
    std::vector<uint64_t> ids;
    std::vector<Entry> fresh;
  };

  // The memo pass: every block of the snapshot with its id. Runs under the lock.
  std::vector<Entry> render_ids(std::string_view raw);
  // Every block's id, and the blocks the previous frame did not hand over, which now count as handed. Runs under
  // the lock.
  Frame next_frame(std::string_view raw);
  template <class F>
  auto locked(F&& f);

  std::mutex mu_;
  bool broken_ = false;
  TerminalPalette palette_;
  terminal_render::Highlighter highlighter_;
  Blocks blocks_;
  std::unordered_set<uint64_t> handed_;
  uint64_t next_id_ = 1;
  uint32_t last_rendered_ = 0;
};

std::optional<LineGeometry> terminal_line_geometry(TermLine line, uint32_t cols, CellMetrics metrics,
                                                   uint32_t default_fg);
std::vector<CellRect> terminal_block_rects(std::string glyph);
uint32_t terminal_hanging_indent(std::vector<Span> spans);
TerminalPalette terminal_palette_dark();
TerminalPalette terminal_palette_light();

}  // namespace kestrin
