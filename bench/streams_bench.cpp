// Pane assembly: one patch that changes the last line of a 100 KB pane, with its MD5 check, against the least any
// patch must do in the same run: one copy of the resulting text and one MD5 over it (goal: at most 2x).
#include <benchmark/benchmark.h>

#include <string>

#include "src/streams/pane_assembler.h"

namespace {

using kestrin::streams::md5_hex;
using kestrin::streams::PaneAssembler;

constexpr int kLines = 1250;  // 1,250 lines of 80 bytes: 100 KB

std::string pane_text() {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    if (i > 0) text.push_back('\n');
    text.append(79, static_cast<char>('a' + i % 26));
    text.push_back('|');
  }
  return text;
}

// The pane with its last line replaced by `line`.
std::string patched(const std::string& pane, const std::string& line) {
  return pane.substr(0, pane.rfind('\n') + 1) + line;
}

void BM_PanePatchOneLine(benchmark::State& state) {
  const std::string pane = pane_text();
  const std::string lines[2] = {std::string(80, 'X'), std::string(80, 'Y')};
  const std::string hashes[2] = {md5_hex(patched(pane, lines[0])), md5_hex(patched(pane, lines[1]))};
  PaneAssembler assembler;
  assembler.full(pane);
  int i = 0;
  for (auto _ : state) {
    auto result = assembler.patch(0, kLines - 1, 1, lines[i], hashes[i]);
    benchmark::DoNotOptimize(result);
    i ^= 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pane.size()));
}
BENCHMARK(BM_PanePatchOneLine);

void BM_CopyAndMd5Baseline(benchmark::State& state) {
  const std::string pane = patched(pane_text(), std::string(80, 'X'));
  std::string copy;
  copy.reserve(pane.size());
  for (auto _ : state) {
    copy.assign(pane);
    auto hash = md5_hex(copy);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pane.size()));
}
BENCHMARK(BM_CopyAndMd5Baseline);

}  // namespace
