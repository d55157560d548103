// The emulator pane against bare libvterm on the same output, fed in 16 KiB chunks.
//
// BM_PaneVsBareVterm: the three kinds of ordinary output (a generated 256-colour redraw of the whole grid,
// `ls -lR --color=always` captured with `script`, and a generated full-screen program's repaint: cursor moves,
// a few SGRs a row, erase to the end of the line, a status line) at 80 x 24 and 200 x 50. Each iteration feeds
// the same bytes to a pane and to a bare libvterm screen of the same size with no-op damage and scrollback
// callbacks (the one place outside ghostty-vt/ that includes vterm.h: it measures libvterm itself), in turn,
// the order swapped every iteration. Counter `bare_over_pane`: libvterm's time over the pane's in the same run
// (1.0: the pane adds nothing to libvterm's own cost; more: it costs less). Run with --benchmark_repetitions
// and read the medians.
//
// BM_PaneFeed, BM_BareVtermFeed and BM_EngineFeed measure each alone on the ls and colour data at 200 x 50;
// BM_EngineFeed is the pane's emulator written without a budget, so BM_PaneFeed against it is what the budget
// costs.
//
// BM_Hostile: one write of 1 or 4 MiB of one kind of output that costs libvterm more than text does
// (line feeds, DECALN, ED 2, RIS, each with a character after it, REP after a filled screen and on wide
// grids, REP of a 4-byte character, ESC 7, long titles and colour OSCs, combining marks, line feeds inside
// sequences and side margins, RI, IND in newline mode, SU and IL one line at a time), at 80 x 24, the
// largest grid, 1000 x 24, 400 x 50 and 1000 x 2, beside plain text (lines of 55 characters) of the same
// size in the same run. Counters: seconds_per_MiB (the write alone; the
// pane is made outside the timing) and peak_MiB_per_MiB (the process's peak resident memory during the
// write above what it held before, per MiB written). Compare each class's seconds_per_MiB with plain's
// at the same grid and size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/terminal/vt_engine.h"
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

std::string redraw(unsigned cols, unsigned rows, std::size_t target = kTarget) {
  std::string out;
  for (unsigned frame = 0; out.size() < target; ++frame) {
    out += "\x1b[H";
    for (unsigned y = 0; y < rows; ++y) {
      for (unsigned x = 0; x < cols; ++x) {
        out += "\x1b[38;5;" + std::to_string((x + y + frame) % 256) + ";48;5;" + std::to_string((x * 7 + frame) % 256) +
               "m" + static_cast<char>('!' + (x + y * 3 + frame) % 90);
      }
    }
  }
  return out;
}

// A full-screen program redrawing its screen as an editor does on every scroll: the alternate screen, the
// cursor hidden, each row placed and written as a line number and a few coloured words, erased to its end,
// a status line in reverse video, the cursor put back and shown.
std::string repaint(unsigned cols, unsigned rows, std::size_t target) {
  static constexpr const char* kWords[] = {"if",     "(",    "count", ">",      "limit", ")",    "return",
                                           "value;", "auto", "next",  "=",      "walk.", "step", "(line);",
                                           "for",    "{",    "}",     "const",  "std::", "size_t"};
  static constexpr const char* kColours[] = {"\x1b[1;34m", "\x1b[0m", "\x1b[32m", "\x1b[0m", "\x1b[33m", "\x1b[0m"};
  std::string out = "\x1b[?1049h";
  for (unsigned frame = 0; out.size() < target; ++frame) {
    out += "\x1b[?25l";
    for (unsigned y = 0; y + 1 < rows; ++y) {
      out += "\x1b[" + std::to_string(y + 1) + ";1H\x1b[38;5;243m" + std::to_string(frame + y + 1) + "\x1b[0m ";
      std::size_t used = 8;
      for (unsigned w = 0; used + 8 < cols * 3 / 4; ++w) {
        const char* word = kWords[(frame + y * 5 + w) % std::size(kWords)];
        out += kColours[(y + w) % std::size(kColours)];
        out += word;
        out += ' ';
        used += std::char_traits<char>::length(word) + 1;
      }
      out += "\x1b[0m\x1b[K";
    }
    out += "\x1b[" + std::to_string(rows) + ";1H\x1b[7m NORMAL  src/walk.cpp  line " + std::to_string(frame) +
           "\x1b[K\x1b[0m\x1b[" + std::to_string(frame % (rows - 1) + 1) + ";9H\x1b[?25h";
  }
  return out;
}

const std::string& data(int which) {
  static const std::string ls = listing();
  static const std::string colours = redraw(kCols, kRows);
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

// The pane's emulator written without a budget, as every write was before the pane carried output out a
// budget under its lock at a time: BM_PaneFeed against it is what the budget costs.
void feed_engine(benchmark::State& state) {
  const std::string& bytes = data(static_cast<int>(state.range(0)));
  if (bytes.empty()) {
    state.SkipWithError("no data");
    return;
  }
  auto engine = kestrin::vt_pane::Engine::create(kCols, kRows);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      engine->terminal().write({p + at, std::min(kChunk, bytes.size() - at)});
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
BENCHMARK(feed_engine)->Name("BM_EngineFeed")->Arg(0)->Arg(1)->ArgName("ls_then_colours")->Unit(benchmark::kMillisecond);


// ---------------------------------------------------------------- the pane beside bare libvterm

// A bare libvterm screen as a program embedding it sets one up: UTF-8, the alternate screen, and callbacks that
// do nothing with damage and scrollback.
class BareVterm {
 public:
  BareVterm(uint16_t cols, uint16_t rows) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    VTermScreen* screen = vterm_obtain_screen(vt_);
    callbacks_.damage = no_damage;
    callbacks_.sb_pushline = no_push;
    callbacks_.sb_popline = no_pop;
    vterm_screen_set_callbacks(screen, &callbacks_, nullptr);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~BareVterm() { vterm_free(vt_); }
  BareVterm(const BareVterm&) = delete;
  BareVterm& operator=(const BareVterm&) = delete;

  void feed(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      vterm_input_write(vt_, bytes.data() + at, std::min(kChunk, bytes.size() - at));
    }
    char sink[4096];
    while (vterm_output_read(vt_, sink, sizeof sink) > 0) {
    }
  }

 private:
  VTerm* vt_;
  VTermScreenCallbacks callbacks_{};
};

void feed_in_chunks(kestrin::VtPane& pane, std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    pane.feed_bytes({p + at, std::min(kChunk, bytes.size() - at)}, false);
  }
}

// Each kind of output is fed in about 1 MiB an iteration.
constexpr std::size_t kOrdinaryBytes = 1u << 20;
constexpr std::array<std::pair<uint16_t, uint16_t>, 2> kOrdinaryGrids = {{{80, 24}, {200, 50}}};
const char* const kOrdinaryNames[] = {"colour_redraw", "ls_lR", "full_screen_repaint"};

const std::string& ordinary_output(int kind, int grid) {
  static const std::array<std::array<std::string, 2>, 3> all = [] {
    std::array<std::array<std::string, 2>, 3> out;
    for (std::size_t g = 0; g < kOrdinaryGrids.size(); ++g) {
      const auto [cols, rows] = kOrdinaryGrids[g];
      out[0][g] = redraw(cols, rows, kOrdinaryBytes);
      const std::string& ls = data(0);
      out[1][g] = ls.substr(0, ls.rfind('\n', kOrdinaryBytes) + 1);
      out[2][g] = repaint(cols, rows, kOrdinaryBytes);
    }
    return out;
  }();
  return all[static_cast<std::size_t>(kind)][static_cast<std::size_t>(grid)];
}

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arguments: the kind of output (kOrdinaryNames) and the grid (kOrdinaryGrids).
void BM_PaneVsBareVterm(benchmark::State& state) {
  const std::string& bytes = ordinary_output(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto [cols, rows] = kOrdinaryGrids[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(std::string(kOrdinaryNames[state.range(0)]) + " " + std::to_string(cols) + "x" +
                 std::to_string(rows));
  if (bytes.empty()) {
    state.SkipWithError("no data");
    return;
  }
  auto pane = kestrin::VtPane::create(cols, rows);
  BareVterm bare(cols, rows);
  double pane_seconds = 0, bare_seconds = 0;
  bool pane_first = true;
  for (auto _ : state) {
    if (pane_first) pane_seconds += seconds_of([&] { feed_in_chunks(*pane, bytes); });
    bare_seconds += seconds_of([&] { bare.feed(bytes); });
    if (!pane_first) pane_seconds += seconds_of([&] { feed_in_chunks(*pane, bytes); });
    pane_first = !pane_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["bare_over_pane"] = bare_seconds / pane_seconds;
  state.counters["pane_MiB_per_s"] = mib * n / pane_seconds;
  state.counters["bare_MiB_per_s"] = mib * n / bare_seconds;
}
BENCHMARK(BM_PaneVsBareVterm)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"output", "grid"})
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

// ---------------------------------------------------------------- hostile output

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

struct Hostile {
  const char* name;
  std::string (*make)(std::size_t bytes);
};

const std::array<Hostile, 26> kHostile = {{
    {"plain", [](std::size_t n) { return repeated(std::string(55, 'p') + "\n", n); }},
    {"line_feeds", [](std::size_t n) { return repeated("\n", n); }},
    {"cr_lf", [](std::size_t n) { return repeated("\r\n", n); }},
    {"decaln", [](std::size_t n) { return repeated("\x1b#8", n); }},
    {"ed2", [](std::size_t n) { return repeated("\x1b[2J", n); }},
    {"ris", [](std::size_t n) { return repeated("\x1b" "c", n); }},
    {"rep_after_fill", [](std::size_t n) { return "x\x1b[999999999b" + repeated("\x1b[79b", n); }},
    {"rep_4byte", [](std::size_t n) { return repeated("\xf0\x90\x80\x80\x1b[1999b", n); }},
    {"esc7", [](std::size_t n) { return repeated("\x1b" "7", n); }},
    {"title", [](std::size_t n) { return "\x1b]2;" + std::string(n, 'A') + "\x07"; }},
    {"colour_osc", [](std::size_t n) { return "\x1b]11;" + std::string(n, 'A') + "\x07"; }},
    {"short_titles", [](std::size_t n) { return repeated("\x1b]0;" + std::string(200, 't') + "\x07", n); }},
    {"marks", [](std::size_t n) { return repeated("e\xcc\x81", n); }},
    {"mark_run", [](std::size_t n) { return "a" + repeated("\xcc\x81", n); }},
    {"decaln_x", [](std::size_t n) { return repeated("\x1b#8x", n); }},
    {"ed2_x", [](std::size_t n) { return repeated("\x1b[2Jx", n); }},
    {"ris_x", [](std::size_t n) { return repeated("\x1b" "cx", n); }},
    {"esc_feeds_7", [](std::size_t n) { return repeated("\x1b" + std::string(20, '\n') + "7", n); }},
    {"csi_feeds_m", [](std::size_t n) { return repeated("\x1b[" + std::string(20, '\n') + "m", n); }},
    {"side_margin_feeds", [](std::size_t n) { return "\x1b[?69h\x1b[1;2s" + repeated("\n", n); }},
    {"ri_top", [](std::size_t n) { return "\x1b[H" + repeated("\x1bM", n); }},
    {"ind_newline_mode", [](std::size_t n) { return "\x1b[20h" + repeated("\x1b" "D", n); }},
    {"su_each", [](std::size_t n) { return repeated("\x1b[S", n); }},
    {"il_each", [](std::size_t n) { return repeated("\x1b[L", n); }},
    {"rep_wide_grid", [](std::size_t n) { return "x" + repeated("\x1b[1999b", n); }},
    {"short_lines", [](std::size_t n) { return repeated("a\n", n); }},
}};

// The grids each class runs on: columns and rows.
constexpr std::array<std::pair<uint16_t, uint16_t>, 5> kGrids = {
    {{80, 24}, {kestrin::vt_pane::kMaxGridSide, kestrin::vt_pane::kMaxGridSide}, {1000, 24}, {400, 50}, {1000, 2}}};

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// Arguments: the class, the grid (kGrids: 80 x 24, the largest, 1000 x 24, 400 x 50, 1000 x 2), MiB.
void BM_Hostile(benchmark::State& state) {
  const Hostile& kind = kHostile[static_cast<std::size_t>(state.range(0))];
  const auto [cols, rows] = kGrids[static_cast<std::size_t>(state.range(1))];
  const auto mib = static_cast<std::size_t>(state.range(2));
  const std::string bytes = kind.make(mib << 20);
  double seconds = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pane = kestrin::VtPane::create(cols, rows);
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
    const std::size_t before = status_kib("VmRSS");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    pane->feed_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    peak = std::max(peak, static_cast<double>(status_kib("VmHWM")) - static_cast<double>(before));
    pane = {};
    state.ResumeTiming();
  }
  state.SetLabel(std::string(kind.name) + " " + std::to_string(cols) + "x" + std::to_string(rows) + " " +
                 std::to_string(mib) + "MiB");
  state.counters["seconds_per_MiB"] = seconds / static_cast<double>(state.iterations()) / static_cast<double>(mib);
  state.counters["peak_MiB_per_MiB"] = peak / 1024.0 / static_cast<double>(mib);
}
BENCHMARK(BM_Hostile)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int64_t>(kHostile.size()) - 1, 1),
                   benchmark::CreateDenseRange(0, static_cast<int64_t>(kGrids.size()) - 1, 1), {1, 4}})
    ->ArgNames({"class", "grid", "MiB"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
