// The worst inputs of the chat text rules, each beside ordinary prose of the same size, and the
// prose beside libcmark: each must finish in bounded time.
#include <benchmark/benchmark.h>

#include <cmark.h>

#include <cstdlib>
#include <string>

#include "include/vesk_client_kit.h"
#include "kit/ffi/buffer.h"
#include "kit/text/markdown.h"
#include "kit/text/wordmarks.h"
#include "src/model/link_preview.h"

namespace {

constexpr std::size_t kMarkdownBytes = 100 * 1024;

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// Ordinary chat prose: the yardstick every hostile input of the same size is read beside.
std::string prose() {
  return repeated("Deployed the fix to **staging** and ran the checks; see `make test` and "
                  "https://a.test/runs/42 for the log. Next:\n- review the *diff*\n- merge it\n\n",
                  kMarkdownBytes);
}

// Each input is one line unless its unit holds line feeds.
std::string markdown_input(int which) {
  switch (which) {
    case 0: return std::string(kMarkdownBytes, '*');                    // one run of stars
    case 1: return repeated("* ** *** **** ***** ", kMarkdownBytes);    // runs of every length
    case 2: return repeated("**a", kMarkdownBytes);                      // bold openers
    case 3: return repeated("**a ", kMarkdownBytes) + "**a";             // ...the last one unclosed
    case 4: return repeated(" *a", kMarkdownBytes);                      // italics that never close
    case 5: return repeated(" _a", kMarkdownBytes);
    case 6: return repeated("**a *b _c `d [e](f **g\n", kMarkdownBytes);  // many short lines
    case 7: return repeated("- ***\n", kMarkdownBytes);                 // rules and lists
    case 8: return std::string(kMarkdownBytes, '`');                    // runs of every opener
    case 9: return std::string(kMarkdownBytes, '[');
    case 10: return std::string(kMarkdownBytes, '(');
    case 11: return std::string(kMarkdownBytes, '<');
    case 12: return repeated("[a](", kMarkdownBytes);                    // unclosed link targets
    default: return prose();
  }
}

const char* const kMarkdownNames[] = {"star_run", "star_runs", "bold_openers", "unclosed_bold",
                                      "unclosed_star_italic", "unclosed_underscore_italic",
                                      "mixed_lines", "rule_lines", "backtick_run", "bracket_run",
                                      "paren_run", "angle_run", "unclosed_links", "prose"};
constexpr int kProse = 13;

void BM_MarkdownBlocks(benchmark::State& state) {
  const std::string text = markdown_input(static_cast<int>(state.range(0)));
  state.SetLabel(kMarkdownNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::markdown::parse_blocks(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownBlocks)->DenseRange(0, kProse)->Unit(benchmark::kMillisecond);

void BM_MarkdownRuns(benchmark::State& state) {
  const std::string text = markdown_input(static_cast<int>(state.range(0)));
  state.SetLabel(kMarkdownNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::markdown::parse_runs(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownRuns)->DenseRange(0, kProse)->Unit(benchmark::kMillisecond);

// The runs as a shell has them: through the export, the argument buffer made and the result freed each call.
void BM_MarkdownRunsExported(benchmark::State& state) {
  const std::string text = markdown_input(static_cast<int>(state.range(0)));
  state.SetLabel(kMarkdownNames[state.range(0)]);
  for (auto _ : state) {
    KestrinCallStatus status{};
    const KestrinBuffer runs =
        kestrin_ffi_vesk_client_kit_fn_func_markdown_runs(vesk::kit::ffi::buffer_from_text(text), &status);
    benchmark::DoNotOptimize(runs.data);
    vesk::kit::ffi::free_buffer(runs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownRunsExported)->DenseRange(0, kProse)->Unit(benchmark::kMillisecond);

// The yardstick for ordinary prose: blocks and runs together beside libcmark rendering the same
// text to HTML.
void BM_MarkdownProseBlocksAndRuns(benchmark::State& state) {
  const std::string text = prose();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::kit::markdown::parse_blocks(text));
    benchmark::DoNotOptimize(vesk::kit::markdown::parse_runs(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownProseBlocksAndRuns)->Unit(benchmark::kMillisecond);

void BM_CmarkProse(benchmark::State& state) {
  const std::string text = prose();
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CmarkProse)->Unit(benchmark::kMillisecond);

void BM_WordmarkHits(benchmark::State& state) {
  const std::string text = repeated("vesk-vesk\tKestrin pall wick.x DunmereO ", kMarkdownBytes);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::kit::wordmarks::find(text));
}
BENCHMARK(BM_WordmarkHits)->Unit(benchmark::kMillisecond);

// A page without "</head>": 200,000 characters flooded with "<meta " without
// ">" (then 100,000 more that are never read); the second form closes the
// last tag, so the engine cannot rule the flood out by looking for ">".
std::string meta_flood(bool closed_at_end) {
  std::string head = repeated("<meta ", 200'000 - 1) .substr(0, 200'000 - 1);
  head += closed_at_end ? ">" : " ";
  return head + std::string(100'000, 'x');
}

void BM_LinkPreviewMetaFlood(benchmark::State& state) {
  const std::string html = meta_flood(state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "closed_at_end" : "never_closed");
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::link_preview::parse("https://a.test/", html));
}
BENCHMARK(BM_LinkPreviewMetaFlood)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_LinkPreviewAttributeFlood(benchmark::State& state) {
  const std::string html = "<meta " + repeated("a= ", 199'990) + ">";
  for (auto _ : state) benchmark::DoNotOptimize(kestrin::link_preview::parse("https://a.test/", html));
}
BENCHMARK(BM_LinkPreviewAttributeFlood)->Unit(benchmark::kMillisecond);

}  // namespace
