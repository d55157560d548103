// The transcript renderer on a 100 KB agent snapshot: cold, through the memo
// (unchanged and with the spinner changed), the ANSI parser, and hostile
// snapshots beside the plain one; the highlighter on one long line against the same text in short lines.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "include/kestrin_core.h"
#include "kit/ffi/buffer.h"
#include "src/terminal/ansi.h"
#include "src/terminal/render/highlight.h"
#include "src/terminal/render/palette.h"
#include "src/terminal/render/renderer.h"

namespace {

constexpr std::size_t kSnapshotBytes = 100 * 1024;

std::string screen() {
  std::ifstream in(std::string(KESTRIN_SOURCE_DIR) + "/tests/data/agent_screen.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The screen repeated up to 100 KB, each copy's messages numbered so that
// its blocks differ, with the spinner line last.
std::string snapshot(int spinner_seconds) {
  const std::string unit = screen();
  std::string out;
  for (int copy = 0; out.size() < kSnapshotBytes; ++copy) {
    std::string part = unit;
    const auto at = part.find("look at the build");
    part.insert(at, std::to_string(copy) + " ");
    out += part;
  }
  return out + "\u273B Working\u2026 (" + std::to_string(spinner_seconds) + "s)\n";
}

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

std::string hostile(int which) {
  const std::string esc = "\x1B";
  switch (which) {
    case 0: return snapshot(1);
    case 1: return repeated(esc + "]0;x", kSnapshotBytes);                                   // OSC without BEL
    case 2: return repeated(esc + "Px", kSnapshotBytes);                                     // DCS without ST
    case 3: return "#" + std::string(50'000, ' ') + "\u2028";                               // HEADER backtracking
    case 4: return "\u276F" + std::string(50'000, ' ') + "a\u2028";                          // R_MENU backtracking
    case 5: return repeated("**a `b ", kSnapshotBytes);                                      // unclosed bold and code
    default: return repeated(esc + "[1;3" + "1mx", kSnapshotBytes);                          // an SGR per character
  }
}

const char* const kHostileNames[] = {"plain", "osc_unterminated", "dcs_unterminated", "header_flood",
                                     "menu_flood", "unclosed_marks", "sgr_per_char"};

void BM_TerminalRenderCold(benchmark::State& state) {
  const std::string raw = hostile(static_cast<int>(state.range(0)));
  state.SetLabel(kHostileNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::terminal_render::render_snapshot(raw, std::nullopt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_TerminalRenderCold)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_RenderFrameUnchanged(benchmark::State& state) {
  const std::string raw = snapshot(1);
  auto renderer = kestrin::TerminalRenderer::create(std::nullopt);
  renderer->render_frame(raw);
  for (auto _ : state) benchmark::DoNotOptimize(renderer->render_frame(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_RenderFrameUnchanged)->Unit(benchmark::kMillisecond);

void BM_RenderFrameSpinner(benchmark::State& state) {
  const std::string frames[2] = {snapshot(1), snapshot(2)};
  auto renderer = kestrin::TerminalRenderer::create(std::nullopt);
  renderer->render_frame(frames[0]);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(renderer->render_frame(frames[++i % 2]));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames[0].size()));
}
BENCHMARK(BM_RenderFrameSpinner)->Unit(benchmark::kMillisecond);

// The same frames through the renderer's C export, as a shell asks for them: the result is written bytes.
void BM_RenderFrameExport(benchmark::State& state) {
  const bool cold = state.range(0) == 2;  // a new renderer for every frame
  const std::string frames[2] = {snapshot(1), snapshot(state.range(0) == 1 ? 2 : 1)};
  state.SetLabel(cold ? "cold" : state.range(0) == 0 ? "unchanged" : "spinner");
  KestrinCallStatus status{};
  const auto make = [&] {
    const KestrinBuffer no_palette = vesk::kit::ffi::buffer_from_text(std::string(1, '\0'));  // absent
    return kestrin_ffi_kestrin_core_fn_constructor_terminalrenderer_new(no_palette, &status);
  };
  void* renderer = make();
  const auto frame = [&](const std::string& raw) {
    void* self = kestrin_ffi_kestrin_core_fn_clone_terminalrenderer(renderer, &status);  // the call consumes it
    vesk::kit::ffi::free_buffer(kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render_frame(
        self, vesk::kit::ffi::buffer_from_text(raw), &status));
  };
  frame(frames[0]);
  std::size_t i = 0;
  for (auto _ : state) {
    if (cold) {
      kestrin_ffi_kestrin_core_fn_free_terminalrenderer(renderer, &status);
      renderer = make();
    }
    frame(frames[++i % 2]);
  }
  kestrin_ffi_kestrin_core_fn_free_terminalrenderer(renderer, &status);
  if (status.code != 0) state.SkipWithError("the export failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames[0].size()));
}
BENCHMARK(BM_RenderFrameExport)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_AnsiParse(benchmark::State& state) {
  const std::string raw = hostile(static_cast<int>(state.range(0)));
  state.SetLabel(kHostileNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::ansi_parse(raw, std::nullopt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_AnsiParse)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// A megabyte of "done " (a highlight every five bytes) as one line, and the same text in 100-byte lines: the
// first should take what the second takes.
void BM_HighlightOneLongLine(benchmark::State& state) {
  std::string line;
  while (line.size() < (1 << 20)) line += "done ";
  std::vector<std::string> lines;
  if (state.range(0) == 0) {
    lines.push_back(line);
  } else {
    for (std::size_t at = 0; at < line.size(); at += 100) lines.push_back(line.substr(at, 100));
  }
  state.SetLabel(state.range(0) == 0 ? "one 1 MiB line" : "100-byte lines");
  kestrin::terminal_render::Highlighter h(kestrin::terminal_render::palette_dark());
  for (auto _ : state)
    for (const std::string& l : lines) benchmark::DoNotOptimize(h.highlight(l));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_HighlightOneLongLine)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
