// terminal_render over many blank or one-letter lines: an empty line builds no heap object at all, a one-letter line
// (a block of its own) only its span list on the way, and at its peak a call holds within 40 bytes per byte read or
// four times what it returns, whichever is larger, as for ordinary lines. Through the exports (the free function
// under either palette, and the memoised renderer's render and render_frame) what it returns is the written blocks,
// which are never held as records on the way, and the memo keeps a run of blank lines as a count; through the C++
// pipeline and the memoised renderer's C++ call, the records.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "src/terminal/render/palette.h"
#include "src/terminal/render/renderer.h"
#include "tests/guards/allocation_count.h"
#include "tests/support/ffi_support.h"

namespace {

constexpr std::size_t kInput = 256 * 1024;

std::string repeated(const std::string& line) {
  std::string out;
  while (out.size() < kInput) out += line;
  return out;
}

// The bytes the records hold: each block's and line's slot and the heap of its spans.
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

// One way in to the pipeline: renders `raw` and gives the size of what it returns, in bytes.
struct Mode {
  const char* name;
  std::function<std::size_t(const std::string& raw)> render;
};

// The export as a shell calls it: the argument and result buffers are the shell's (calloc'd, not counted).
std::size_t through_export(const std::string& raw, const std::optional<kestrin::TerminalPalette>& palette) {
  KestrinCallStatus status = kestrin_test::fresh_status();
  const KestrinBuffer raw_buffer = kestrin_test::buffer_of(raw);
  const KestrinBuffer palette_buffer = kestrin_test::encoded(palette);
  const auto written = kestrin_test::bytes_of(
      kestrin_ffi_kestrin_core_fn_func_terminal_render(raw_buffer, palette_buffer, &status));
  EXPECT_EQ(status.code, 0);
  return written.size();
}

KestrinBuffer render_method(void* renderer, KestrinBuffer raw, KestrinCallStatus* status) {
  return kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render(renderer, raw, status);
}
KestrinBuffer render_frame_method(void* renderer, KestrinBuffer raw, KestrinCallStatus* status) {
  return kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render_frame(renderer, raw, status);
}

// The memoised renderer's exports, on a renderer made for the call: the call consumes the only handle, so the
// renderer and its memo go as it ends, and count as held until then.
std::size_t through_renderer(const std::string& raw,
                             KestrinBuffer (*method)(void*, KestrinBuffer, KestrinCallStatus*)) {
  KestrinCallStatus status = kestrin_test::fresh_status();
  void* renderer = kestrin_ffi_kestrin_core_fn_constructor_terminalrenderer_new(
      kestrin_test::encoded(std::optional<kestrin::TerminalPalette>()), &status);
  EXPECT_EQ(status.code, 0);
  const auto written = kestrin_test::bytes_of(method(renderer, kestrin_test::buffer_of(raw), &status));
  EXPECT_EQ(status.code, 0);
  return written.size();
}

const Mode kModes[] = {
    {"export", [](const std::string& raw) { return through_export(raw, std::nullopt); }},
    {"export, light palette",
     [](const std::string& raw) { return through_export(raw, kestrin::terminal_render::palette_light()); }},
    {"records",
     [](const std::string& raw) {
       return record_bytes(kestrin::terminal_render::render(raw, kestrin::terminal_render::palette_dark()));
     }},
    {"memoised renderer",
     [](const std::string& raw) {
       kestrin::TerminalRenderer renderer(kestrin::terminal_render::palette_dark());
       return record_bytes(renderer.render(raw));
     }},
    {"renderer export", [](const std::string& raw) { return through_renderer(raw, &render_method); }},
    {"renderer frame export", [](const std::string& raw) { return through_renderer(raw, &render_frame_method); }},
};

TEST(RenderLines, BlankAndShortLinesBuildNothingPerLineOnTheWay) {
  const struct {
    const char* name;
    std::string line;
    // Besides the few lists that grow with the text: through the exports, and to records (the memoised renderer
    // also copies the records it hands over).
    double most_allocations_per_line_written;
    double most_allocations_per_line_records;
  } rows[] = {
      {"line feeds", "\n", 0.0, 0.0},
      // Each such line opens a block of its own: its span list is made on the way (the memo renders the block once
      // and reuses it); as records the block's list of lines and the line's span are kept.
      {"one-letter lines", "a\n", 1.0, 3.0},
      {"ordinary lines", "  src/terminal/render/filter.cpp: the filter reads each line once and keeps colours\n", 64.0,
       64.0},
  };
  for (const auto& row : rows) {
    const std::string raw = repeated(row.line);
    const std::size_t lines = raw.size() / row.line.size();
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(row.name) + " through " + mode.name);
      const bool written = std::string_view(mode.name).find("export") != std::string_view::npos;
      kestrin_test::mark_held_bytes_on_this_thread();
      const std::size_t before = kestrin_test::allocations_on_this_thread();
      const std::size_t returned = mode.render(raw);
      const std::size_t allocations = kestrin_test::allocations_on_this_thread() - before;
      const std::size_t most = kestrin_test::most_held_bytes_since_mark();
      const double per_line = written ? row.most_allocations_per_line_written : row.most_allocations_per_line_records;
      EXPECT_LE(static_cast<double>(allocations), per_line * static_cast<double>(lines) + 200);
      EXPECT_LE(most, std::max(40 * raw.size(), 4 * returned));
      std::printf("%-18s %-22s %6.2f allocations per line, %6.1f bytes held per byte read, returns %6.1f per byte\n",
                  row.name, mode.name, static_cast<double>(allocations) / static_cast<double>(lines),
                  static_cast<double>(most) / static_cast<double>(raw.size()),
                  static_cast<double>(returned) / static_cast<double>(raw.size()));
    }
  }
}

}  // namespace
