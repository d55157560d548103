// A coding agent's terminal snapshot through the transcript renderer: filter, classify, highlight
// and render. Beyond "no crash": the memoised renderer gives what the pipeline gives, the exports
// (the memoised renderer's too) write the bytes of those blocks, and a second frame of the same
// snapshot keeps every id and hands over nothing new.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_input.h"
#include "src/terminal/render/renderer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(kestrin_fuzz::text_of(data, size));
  const auto palette = kestrin::terminal_palette_dark();
  const auto blocks = kestrin::terminal_render::render(raw, palette);
  {
    vesk::kit::ffi::OwnedBuffer written(kestrin::terminal_render::render_written(raw, palette).take());
    vesk::kit::ffi::OwnedBuffer records(vesk::kit::ffi::encode(blocks));
    if (!std::ranges::equal(written.bytes(), records.bytes())) kestrin_fuzz::broken("the export wrote other blocks");
  }
  kestrin::TerminalRenderer renderer(palette);
  if (renderer.render(raw) != blocks) kestrin_fuzz::broken("the memo changed a snapshot's blocks");
  kestrin::TerminalRenderer writing(palette);  // the same calls, written as the exports hand them over
  {
    vesk::kit::ffi::OwnedBuffer written(writing.render_written(raw).take());
    vesk::kit::ffi::OwnedBuffer records(vesk::kit::ffi::encode(blocks));
    if (!std::ranges::equal(written.bytes(), records.bytes())) kestrin_fuzz::broken("the memo wrote other blocks");
  }
  const auto first = renderer.render_frame(raw);
  const auto second = renderer.render_frame(raw);
  if (second.ids != first.ids || !second.fresh.empty()) kestrin_fuzz::broken("a repeated frame changed");
  for (const auto* frame : {&first, &second}) {
    vesk::kit::ffi::OwnedBuffer written(writing.render_frame_written(raw).take());
    vesk::kit::ffi::OwnedBuffer records(vesk::kit::ffi::encode(*frame));
    if (!std::ranges::equal(written.bytes(), records.bytes())) kestrin_fuzz::broken("the memo wrote another frame");
  }
  for (const auto& block : blocks) {
    if (const auto* technical = std::get_if<kestrin::TermBlock::Technical>(&block.value)) {
      for (const auto& line : technical->lines) {
        kestrin::terminal_line_geometry(line, 1 + static_cast<std::uint32_t>(size % 120), {8.0f, 16.0f, 12.0f},
                                        0xFFFFFFu);
      }
    }
  }
  return 0;
}
