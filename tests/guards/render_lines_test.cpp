// terminal_render over many blank or one-letter lines: an empty line builds no heap object at all, a one-letter line
// (a block of its own) only its block's and span's lists and its raw block's, and at its peak it holds within 40 bytes per byte
// read or four times the records it returns, whichever is larger, as for ordinary lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>

#include "src/terminal/render/palette.h"
#include "src/terminal/render/renderer.h"
#include "tests/guards/allocation_count.h"

namespace {

constexpr std::size_t kInput = 256 * 1024;

std::string repeated(const std::string& line) {
  std::string out;
  while (out.size() < kInput) out += line;
  return out;
}

// The bytes the records hold: each line's slot and the heap of its spans.
std::size_t record_bytes(const std::vector<kestrin::TermBlock>& blocks) {
  std::size_t bytes = blocks.size() * sizeof(kestrin::TermBlock);
  for (const auto& block : blocks) {
    const auto* technical = std::get_if<kestrin::TermBlock::Technical>(&block.value);
    if (technical == nullptr) continue;
    bytes += technical->lines.size() * sizeof(kestrin::TermLine);
    for (const auto& line : technical->lines) {
      if (const auto* text = std::get_if<kestrin::TermLine::Text>(&line.value))
        bytes += text->spans.size() * sizeof(kestrin::Span);
    }
  }
  return bytes;
}

TEST(RenderLines, BlankAndShortLinesBuildNothingPerLineOnTheWay) {
  const struct {
    const char* name;
    std::string line;
    double most_allocations_per_line;  // besides the few lists that grow with the text
  } rows[] = {
      {"line feeds", "\n", 0.0},
      // Each such line opens a block of its own: the block's list of lines and the line's span are in the records,
      // the raw block's one list of lines on the way.
      {"one-letter lines", "a\n", 3.0},
      {"ordinary lines", "  src/terminal/render/filter.cpp: the filter reads each line once and keeps colours\n", 64.0},
  };
  const auto palette = kestrin::terminal_render::palette_dark();
  for (const auto& row : rows) {
    const std::string raw = repeated(row.line);
    const std::size_t lines = raw.size() / row.line.size();
    kestrin_test::mark_held_bytes_on_this_thread();
    const std::size_t before = kestrin_test::allocations_on_this_thread();
    const auto blocks = kestrin::terminal_render::render_snapshot(raw, palette);
    const std::size_t allocations = kestrin_test::allocations_on_this_thread() - before;
    const std::size_t most = kestrin_test::most_held_bytes_since_mark();
    const std::size_t records = record_bytes(blocks);
    EXPECT_LE(static_cast<double>(allocations), row.most_allocations_per_line * static_cast<double>(lines) + 200)
        << row.name;
    EXPECT_LE(most, std::max(40 * raw.size(), 4 * records)) << row.name;
    std::printf("%-18s %6.2f allocations per line, %6.1f bytes held per byte read, records %6.1f per byte\n", row.name,
                static_cast<double>(allocations) / static_cast<double>(lines),
                static_cast<double>(most) / static_cast<double>(raw.size()),
                static_cast<double>(records) / static_cast<double>(raw.size()));
  }
}

}  // namespace
