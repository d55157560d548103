// Work that outside input chooses, at the sizes the tests leave out, each beside its ordinary input in the same run
// (the ratio is what counts): keyed sets fed colliding keys, the transcript renderer on blank and one-letter lines,
// a general JSON value, and the regex interpreter where a required letter comes in the other case.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/text/regex.h"
#include "src/model/chat_log.h"
#include "src/signing/sign_requests.h"
#include "src/terminal/render/palette.h"
#include "src/terminal/render/renderer.h"

namespace {

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string random_id(std::mt19937_64& draw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '-');
  for (std::size_t i = 0; i < id.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) id[i] = kHex[draw() % 16];
  return id;
}

// Sign links in 1 and 4 MiB, every id distinct: the set behind the scan hashes them under the per-process key, so
// the time per byte holds from one size to the other.
void BM_SignLinkIds(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::mt19937_64 draw(7);
  std::string text;
  while (text.size() < bytes) text += "zizizirirav://sign/" + random_id(draw) + " ";
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::sign_requests::ids(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SignLinkIds)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// A chat log of many long ids; the ids' hash is keyed, so no choice of ids shares a bucket.
void BM_ChatLogIds(benchmark::State& state) {
  std::mt19937_64 draw(9);
  std::vector<std::string> ids;
  for (int i = 0; i < state.range(0); ++i) ids.push_back(std::string(212, 'x') + random_id(draw));
  for (auto _ : state) {
    kestrin::ChatLog log;
    for (const auto& id : ids) log.add(kestrin::ChatMessage{id, "from_session", "hi", 1});
    benchmark::DoNotOptimize(log.newest_at());
  }
}
BENCHMARK(BM_ChatLogIds)->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);

// terminal_render on 1 MiB of ordinary agent lines, of line feeds and of one-letter lines.
void BM_RenderLines(benchmark::State& state) {
  static const char* const kPieces[] = {
      "  src/terminal/render/filter.cpp: the filter reads each line once and keeps the program's colours\n", "\n",
      "a\n"};
  const std::string raw = repeated(kPieces[state.range(0)], std::size_t{1} << 20);
  const auto palette = kestrin::terminal_render::palette_dark();
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::terminal_render::render_snapshot(raw, palette));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_RenderLines)->ArgName("ordinary_feeds_letters")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A general JSON value of 4 MiB: longer numbers (read), small ones and nested empty lists (refused before any is
// built).
void BM_JsonValue(benchmark::State& state) {
  static const char* const kItems[] = {"1234567890", "0", "[[[[]]]]"};
  const std::string text = "[" + repeated(std::string(kItems[state.range(0)]) + ",", std::size_t{4} << 20) + "0]";
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(vesk::kit::json::parse(text));
    } catch (const std::exception&) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonValue)->ArgName("long_small_nested")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The interpreter's walk for "[xz][yY]" over 1 MiB where only the other case follows the first place (arg 1),
// against text where both cases are spread alike (arg 0).
void BM_InterpretedLastLetter(benchmark::State& state) {
  namespace regex = vesk::kit::regex;
  const auto p = regex::Pattern::compile("[xz][yY]", "bench regex");
  const std::string subject = state.range(0) ? "y" + repeated("x Y ", std::size_t{1} << 20)
                                             : repeated("x y x Y ", std::size_t{1} << 20);
  regex::set_machine_code_for_tests(false);
  for (auto _ : state) {
    regex::Walk walk(p, subject);
    std::size_t n = 0;
    while (walk.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  regex::set_machine_code_for_tests(true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.size()));
}
BENCHMARK(BM_InterpretedLastLetter)->ArgName("other_case_only")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
