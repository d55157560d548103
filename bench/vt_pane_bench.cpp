// The emulator pane against bare libvterm on the same output: `ls -lR --color=always` captured with
// `script`, and a generated 256-colour full-screen redraw, fed to a 200 x 50 grid in 16 KiB chunks.
// The baseline is a bare libvterm screen of the same size with no-op damage and scrollback callbacks
// (the one place outside ghostty-vt/ that includes vterm.h: it measures libvterm itself).
// Compare bytes_per_second of BM_PaneFeed and BM_BareVtermFeed for the same data set.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vterm.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "src/terminal/vt_pane.h"

namespace {

constexpr uint16_t kCols = 200;
constexpr uint16_t kRows = 50;
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kTarget = 4u * 1024u * 1024u;

std::string listing() {
  const auto path = std::filesystem::temp_directory_path() / "kestrin-vt-bench-ls.txt";
  const std::string command = "script -q -c 'ls -lR --color=always /usr/share /usr/lib 2>/dev/null | head -c " +
                              std::to_string(kTarget) + "' " + path.string() + " > /dev/null";
  std::string out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(path);
  return out;
}

std::string redraw() {
  std::string out;
  for (unsigned frame = 0; out.size() < kTarget; ++frame) {
    out += "\x1b[H";
    for (unsigned y = 0; y < kRows; ++y) {
      for (unsigned x = 0; x < kCols; ++x) {
        out += "\x1b[38;5;" + std::to_string((x + y + frame) % 256) + ";48;5;" + std::to_string((x * 7 + frame) % 256) +
               "m" + static_cast<char>('!' + (x + y * 3 + frame) % 90);
      }
    }
  }
  return out;
}

const std::string& data(int which) {
  static const std::string ls = listing();
  static const std::string colours = redraw();
  return which == 0 ? ls : colours;
}

void feed_pane(benchmark::State& state) {
  const std::string& bytes = data(static_cast<int>(state.range(0)));
  if (bytes.empty()) {
    state.SkipWithError("no data");
    return;
  }
  auto pane = kestrin::VtPane::create(kCols, kRows);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      pane->feed_bytes({p + at, std::min(kChunk, bytes.size() - at)}, false);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

int no_damage(VTermRect, void*) { return 1; }
int no_push(int, const VTermScreenCell*, void*) { return 1; }
int no_pop(int, VTermScreenCell*, void*) { return 0; }

void feed_bare_vterm(benchmark::State& state) {
  const std::string& bytes = data(static_cast<int>(state.range(0)));
  if (bytes.empty()) {
    state.SkipWithError("no data");
    return;
  }
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermScreenCallbacks callbacks{};
  callbacks.damage = no_damage;
  callbacks.sb_pushline = no_push;
  callbacks.sb_popline = no_pop;
  vterm_screen_set_callbacks(screen, &callbacks, nullptr);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      vterm_input_write(vt, bytes.data() + at, std::min(kChunk, bytes.size() - at));
    }
    char sink[4096];
    while (vterm_output_read(vt, sink, sizeof sink) > 0) {
    }
  }
  vterm_free(vt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(feed_pane)->Name("BM_PaneFeed")->Arg(0)->Arg(1)->ArgName("ls_then_colours")->Unit(benchmark::kMillisecond);
BENCHMARK(feed_bare_vterm)->Name("BM_BareVtermFeed")->Arg(0)->Arg(1)->ArgName("ls_then_colours")
    ->Unit(benchmark::kMillisecond);


kestrin::VtPane& filled_pane() {
  static auto pane = [] {
    auto p = kestrin::VtPane::create(kCols, kRows);
    const std::string& bytes = data(1);
    p->feed_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), std::min<std::size_t>(bytes.size(), 400000)},
                  false);
    return p;
  }();
  return *pane;
}

void BM_FrameAfterOneLine(benchmark::State& state) {
  auto& pane = filled_pane();
  pane.frame(true);
  unsigned n = 0;
  for (auto _ : state) {
    const std::string line = "\x1b[20;1H\x1b[2Kchanged line " + std::to_string(++n);
    pane.feed_bytes({reinterpret_cast<const uint8_t*>(line.data()), line.size()}, false);
    benchmark::DoNotOptimize(pane.frame(false));
  }
}
BENCHMARK(BM_FrameAfterOneLine)->Unit(benchmark::kMicrosecond);

void BM_FrameFull(benchmark::State& state) {
  auto& pane = filled_pane();
  for (auto _ : state) benchmark::DoNotOptimize(pane.frame(true));
}
BENCHMARK(BM_FrameFull)->Unit(benchmark::kMicrosecond);

// Heap held by a pane with a full scrollback of 200-column lines (counter heap_bytes).
void BM_FullScrollbackMemory(benchmark::State& state) {
  std::string line;
  for (unsigned x = 0; x < kCols - 1; ++x) line += static_cast<char>('a' + x % 26);
  line += "\r\n";
  std::string all;
  for (int i = 0; i < 10100; ++i) all += line;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto pane = kestrin::VtPane::create(kCols, kRows);
    pane->feed_bytes({reinterpret_cast<const uint8_t*>(all.data()), all.size()}, false);
    state.counters["heap_bytes"] = static_cast<double>(mallinfo2().uordblks - before);
  }
}
BENCHMARK(BM_FullScrollbackMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
